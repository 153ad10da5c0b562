#include "audiosessionnotifications.h"

AudioSessionNotifications::AudioSessionNotifications(QObject *parent) : QObject(parent) {}

AudioSessionNotifications::~AudioSessionNotifications() = default;

HRESULT STDMETHODCALLTYPE AudioSessionNotifications::QueryInterface(REFIID riid, void **ppvInterface)
{
    if (!ppvInterface)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAudioSessionNotification)) {
        AddRef();
        *ppvInterface = static_cast<IAudioSessionNotification *>(this);
        return S_OK;
    }
    *ppvInterface = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE AudioSessionNotifications::AddRef()
{
    return ++m_refCount;
}

ULONG STDMETHODCALLTYPE AudioSessionNotifications::Release()
{
    const ULONG count = --m_refCount;
    if (count == 0)
        delete this;
    return count;
}

HRESULT STDMETHODCALLTYPE AudioSessionNotifications::OnSessionCreated(IAudioSessionControl *NewSession)
{
    if (NewSession)
        emit sigSessionCreated();
    return S_OK;
}
