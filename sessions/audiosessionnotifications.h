// The new-session sink of one endpoint's session manager: Windows calls it on its own threads and
// it signals each new session at once.
#pragma once

#include "../platform/winplatform.h"

#include <QObject>
#include <atomic>

class AudioSessionNotifications : public QObject, public IAudioSessionNotification {
    Q_OBJECT

public:
    explicit AudioSessionNotifications(QObject *parent = nullptr);
    ~AudioSessionNotifications() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvInterface) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl *NewSession) override;

signals:
    void sigSessionCreated();

private:
    std::atomic<ULONG> m_refCount{1};
};
