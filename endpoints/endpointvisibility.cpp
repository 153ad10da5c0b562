#include "endpointvisibility.h"

#include "policyconfigcall.h"

HRESULT setEndpointVisibility(LPCWSTR devID, bool visible)
{
    const INT show = visible ? 1 : 0;
    return callPolicyConfig([devID, show](auto *policy) { return policy->SetEndpointVisibility(devID, show); });
}
