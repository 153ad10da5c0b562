// MMDeviceEnumerator: the programs' way into the machine's audio endpoints.
#pragma once

#include "audioendpoints_p.h"
#include "comobject.h"

namespace sim {

class MMDeviceEnumerator final : public ComObject<MMDeviceEnumerator, IMMDeviceEnumerator> {
public:
    explicit MMDeviceEnumerator(AudioEndpoints::Impl &endpoints);
    void *interfaceFor(REFIID riid);

    // An injected success code makes EnumAudioEndpoints hand out an empty collection with it.
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask,
                                                 IMMDeviceCollection **ppDevices) override;
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice **ppEndpoint) override;
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR pwstrId, IMMDevice **ppDevice) override;
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient *pClient) override;
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient *pClient) override;

private:
    AudioEndpoints::Impl &m_endpoints;
};

} // namespace sim
