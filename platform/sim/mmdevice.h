// MMDevice: one endpoint as the programs hold it (IMMDevice, and IMMEndpoint for its data flow).
#pragma once

#include "audioendpoints_p.h"
#include "comobject.h"

namespace sim {

class MMDevice final : public ComObject<MMDevice, IMMDevice, IMMEndpoint> {
public:
    MMDevice(AudioEndpoints::Impl &endpoints, EndpointPtr endpoint);
    void *interfaceFor(REFIID riid);

    // Injection subjects: the endpoint ID and the interface's name (see AudioEndpoints::addActivator).
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD dwClsCtx, PROPVARIANT *pActivationParams,
                                       void **ppInterface) override;
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD stgmAccess, IPropertyStore **ppProperties) override;
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR *ppstrId) override;
    HRESULT STDMETHODCALLTYPE GetState(DWORD *pdwState) override;
    HRESULT STDMETHODCALLTYPE GetDataFlow(EDataFlow *pDataFlow) override;

private:
    AudioEndpoints::Impl &m_endpoints;
    const EndpointPtr m_endpoint;
};

} // namespace sim
