// PolicyConfigVista: the older form of the policy-configuration object, set-default-endpoint in
// slot 12 and set-endpoint-visibility in slot 13.
// Every call it serves is recorded as a PolicyCall; the filler slots answer E_NOTIMPL and are
// recorded as unexpected.
#pragma once

#include "audioendpoints_p.h"
#include "comobject.h"

namespace sim {

class PolicyConfigVista final : public ComObject<PolicyConfigVista, IPolicyConfigVista> {
public:
    explicit PolicyConfigVista(AudioEndpoints::Impl &endpoints);
    void *interfaceFor(REFIID riid);

    HRESULT STDMETHODCALLTYPE Unused3() override;
    HRESULT STDMETHODCALLTYPE Unused4() override;
    HRESULT STDMETHODCALLTYPE Unused5() override;
    HRESULT STDMETHODCALLTYPE Unused6() override;
    HRESULT STDMETHODCALLTYPE Unused7() override;
    HRESULT STDMETHODCALLTYPE Unused8() override;
    HRESULT STDMETHODCALLTYPE Unused9() override;
    HRESULT STDMETHODCALLTYPE Unused10() override;
    HRESULT STDMETHODCALLTYPE Unused11() override;
    // The endpoint must be active (E_INVALIDARG); unknown IDs give E_NOTFOUND.
    HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(PCWSTR wszDeviceId, ERole eRole) override;
    // 0 hides the endpoint (disabled), anything else shows it; unknown IDs give E_NOTFOUND.
    HRESULT STDMETHODCALLTYPE SetEndpointVisibility(PCWSTR wszDeviceId, INT isVisible) override;

private:
    AudioEndpoints::Impl &m_endpoints;
};

} // namespace sim
