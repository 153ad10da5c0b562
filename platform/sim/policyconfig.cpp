/*
 * Implements the current policy-configuration COM object by forwarding every vtable slot to the
 * shared AudioEndpoints::Impl. Each call is tagged with the form "current", its method name and
 * its slot number. Filler slots 3 to 12 go to policyUnexpected. SetDefaultEndpoint and
 * SetEndpointVisibility go to policySetDefault and policySetVisibility. The object registers in
 * the Impl's liveObjects through its ComObject base.
 */
#include "policyconfig.h"

namespace sim {

PolicyConfig::PolicyConfig(AudioEndpoints::Impl &endpoints)
    : ComObject(endpoints.liveObjects), m_endpoints(endpoints)
{
}

// Only IUnknown and IPolicyConfig resolve, both to the IPolicyConfig base; every other IID yields
// null.
void *PolicyConfig::interfaceFor(REFIID riid)
{
    if (riid == IID_IUnknown || riid == IID_IPolicyConfig)
        return static_cast<IPolicyConfig *>(this);
    return nullptr;
}

// The numbers are vtable slots: IUnknown occupies 0 to 2, so the first filler is slot 3.
HRESULT PolicyConfig::Unused3()
{
    return m_endpoints.policyUnexpected("current", "IPolicyConfig::Unused3", 3);
}

HRESULT PolicyConfig::Unused4()
{
    return m_endpoints.policyUnexpected("current", "IPolicyConfig::Unused4", 4);
}

HRESULT PolicyConfig::Unused5()
{
    return m_endpoints.policyUnexpected("current", "IPolicyConfig::Unused5", 5);
}

HRESULT PolicyConfig::Unused6()
{
    return m_endpoints.policyUnexpected("current", "IPolicyConfig::Unused6", 6);
}

HRESULT PolicyConfig::Unused7()
{
    return m_endpoints.policyUnexpected("current", "IPolicyConfig::Unused7", 7);
}

HRESULT PolicyConfig::Unused8()
{
    return m_endpoints.policyUnexpected("current", "IPolicyConfig::Unused8", 8);
}

HRESULT PolicyConfig::Unused9()
{
    return m_endpoints.policyUnexpected("current", "IPolicyConfig::Unused9", 9);
}

HRESULT PolicyConfig::Unused10()
{
    return m_endpoints.policyUnexpected("current", "IPolicyConfig::Unused10", 10);
}

HRESULT PolicyConfig::Unused11()
{
    return m_endpoints.policyUnexpected("current", "IPolicyConfig::Unused11", 11);
}

HRESULT PolicyConfig::Unused12()
{
    return m_endpoints.policyUnexpected("current", "IPolicyConfig::Unused12", 12);
}

// Slot 13 here, one above the older form, because this interface has one more filler slot before
// it.
HRESULT PolicyConfig::SetDefaultEndpoint(PCWSTR wszDeviceId, ERole eRole)
{
    return m_endpoints.policySetDefault("current", "IPolicyConfig::SetDefaultEndpoint", 13, wszDeviceId, eRole);
}

HRESULT PolicyConfig::SetEndpointVisibility(PCWSTR wszDeviceId, INT isVisible)
{
    return m_endpoints.policySetVisibility("current", "IPolicyConfig::SetEndpointVisibility", 14, wszDeviceId,
                                           isVisible);
}

} // namespace sim
