// Reports every master-volume or mute change of one endpoint, telling the changes made with the
// owner's own event context from those made by other programs or by Windows.
#pragma once

#include "comsink.h"
#include "winplatform.h"

#include <QMetaType>
#include <QObject>
#include <QString>

Q_DECLARE_METATYPE(GUID)

class AudioEndpointVolumeCallback : public QObject, public ComSink<IAudioEndpointVolumeCallback> {
    Q_OBJECT
public:
    AudioEndpointVolumeCallback(const GUID &eventContext, const QString &deviceID, QObject *parent = nullptr);
    ~AudioEndpointVolumeCallback() override;

    // IAudioEndpointVolumeCallback
    HRESULT STDMETHODCALLTYPE OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA pNotify) override;

signals:
    // fMasterVolume is the percentage plus one half; receivers truncate it.
    void sigDeviceControlChanged(QString sDeviceID, BOOL bMuted, float fMasterVolume, GUID eventContext);
    void sigDeviceStateChanged(QString sDeviceID, BOOL bMuted, float fMasterVolume, GUID eventContext);

private:
    GUID m_eventContext;
    QString deviceID;
};
