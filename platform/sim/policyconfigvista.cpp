/*
 * Implements the older policy-configuration COM object by forwarding each slot to the shared
 * AudioEndpoints::Impl, tagged "older" with its method name and slot number. It has one filler
 * slot fewer than PolicyConfig (3 to 11), so the two working calls sit one slot lower.
 */
#include "policyconfigvista.h"

namespace sim {

PolicyConfigVista::PolicyConfigVista(AudioEndpoints::Impl &endpoints)
    : ComObject(endpoints.liveObjects), m_endpoints(endpoints)
{
}

// Only IUnknown and IPolicyConfigVista resolve, both to the IPolicyConfigVista base; every other
// IID yields null.
void *PolicyConfigVista::interfaceFor(REFIID riid)
{
    if (riid == IID_IUnknown || riid == IID_IPolicyConfigVista)
        return static_cast<IPolicyConfigVista *>(this);
    return nullptr;
}

// Slot numbers count from 3 because IUnknown takes slots 0 to 2.
HRESULT PolicyConfigVista::Unused3()
{
    return m_endpoints.policyUnexpected("older", "IPolicyConfigVista::Unused3", 3);
}

HRESULT PolicyConfigVista::Unused4()
{
    return m_endpoints.policyUnexpected("older", "IPolicyConfigVista::Unused4", 4);
}

HRESULT PolicyConfigVista::Unused5()
{
    return m_endpoints.policyUnexpected("older", "IPolicyConfigVista::Unused5", 5);
}

HRESULT PolicyConfigVista::Unused6()
{
    return m_endpoints.policyUnexpected("older", "IPolicyConfigVista::Unused6", 6);
}

HRESULT PolicyConfigVista::Unused7()
{
    return m_endpoints.policyUnexpected("older", "IPolicyConfigVista::Unused7", 7);
}

HRESULT PolicyConfigVista::Unused8()
{
    return m_endpoints.policyUnexpected("older", "IPolicyConfigVista::Unused8", 8);
}

HRESULT PolicyConfigVista::Unused9()
{
    return m_endpoints.policyUnexpected("older", "IPolicyConfigVista::Unused9", 9);
}

HRESULT PolicyConfigVista::Unused10()
{
    return m_endpoints.policyUnexpected("older", "IPolicyConfigVista::Unused10", 10);
}

HRESULT PolicyConfigVista::Unused11()
{
    return m_endpoints.policyUnexpected("older", "IPolicyConfigVista::Unused11", 11);
}

// The same Impl handler as the current form, told the slot and form so its record tells them
// apart.
HRESULT PolicyConfigVista::SetDefaultEndpoint(PCWSTR wszDeviceId, ERole eRole)
{
    return m_endpoints.policySetDefault("older", "IPolicyConfigVista::SetDefaultEndpoint", 12, wszDeviceId, eRole);
}

HRESULT PolicyConfigVista::SetEndpointVisibility(PCWSTR wszDeviceId, INT isVisible)
{
    return m_endpoints.policySetVisibility("older", "IPolicyConfigVista::SetEndpointVisibility", 13, wszDeviceId,
                                           isVisible);
}

} // namespace sim
