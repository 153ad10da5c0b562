#include "audioendpointvolumecallback.h"

#include <cstring>

AudioEndpointVolumeCallback::AudioEndpointVolumeCallback(const GUID &eventContext, const QString &deviceID,
                                                         QObject *parent)
    : QObject(parent), m_eventContext(eventContext), deviceID(deviceID)
{
    qRegisterMetaType<GUID>("GUID");
}

AudioEndpointVolumeCallback::~AudioEndpointVolumeCallback() = default;

HRESULT STDMETHODCALLTYPE AudioEndpointVolumeCallback::QueryInterface(REFIID riid, void **ppvInterface)
{
    if (!ppvInterface)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAudioEndpointVolumeCallback)) {
        *ppvInterface = static_cast<IAudioEndpointVolumeCallback *>(this);
        AddRef();
        return S_OK;
    }
    *ppvInterface = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE AudioEndpointVolumeCallback::AddRef()
{
    return static_cast<ULONG>(++m_refCount);
}

ULONG STDMETHODCALLTYPE AudioEndpointVolumeCallback::Release()
{
    const LONG count = --m_refCount;
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}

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
