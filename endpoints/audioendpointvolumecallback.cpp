#include "audioendpointvolumecallback.h"

#include <cstring>

AudioEndpointVolumeCallback::AudioEndpointVolumeCallback(const GUID &eventContext, const QString &deviceID,
                                                         QObject *parent)
    : QObject(parent), ComSink(IID_IAudioEndpointVolumeCallback), m_eventContext(eventContext), deviceID(deviceID)
{
    qRegisterMetaType<GUID>("GUID");
}

AudioEndpointVolumeCallback::~AudioEndpointVolumeCallback() = default;

HRESULT STDMETHODCALLTYPE AudioEndpointVolumeCallback::OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA pNotify)
{
    if (!pNotify)
        return E_INVALIDARG;

    // The percentage plus one half, so that truncation rounds to the nearest integer: the product in
    // single precision, the half added in double precision.
    const float product = pNotify->fMasterVolume * 100;
    const float volume = static_cast<float>(product + 0.5);

    if (std::memcmp(&pNotify->guidEventContext, &m_eventContext, sizeof(GUID)) == 0)
        emit sigDeviceStateChanged(deviceID, pNotify->bMuted, volume, pNotify->guidEventContext);
    else
        emit sigDeviceControlChanged(deviceID, pNotify->bMuted, volume, pNotify->guidEventContext);
    return S_OK;
}
