// The new-session sink of one endpoint's session manager: Windows calls it on its own threads and
// it signals each new session at once.
#pragma once

#include "comsink.h"
#include "winplatform.h"

#include <QObject>

class AudioSessionNotifications : public QObject, public ComSink<IAudioSessionNotification> {
    Q_OBJECT

public:
    explicit AudioSessionNotifications(QObject *parent = nullptr);
    ~AudioSessionNotifications() override;

    HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl *NewSession) override;

signals:
    void sigSessionCreated();
};
