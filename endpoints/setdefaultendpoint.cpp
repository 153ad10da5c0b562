#include "setdefaultendpoint.h"

#include "comptr.h"
#include "policyconfigcall.h"

HRESULT setDefaultEndpoint(LPCWSTR devID, ERole role)
{
    return callPolicyConfig([devID, role](auto *policy) { return policy->SetDefaultEndpoint(devID, role); });
}

bool setDefaultEndpointUnlessCurrent(IMMDeviceEnumerator *enumerator, EDataFlow flow, const QString &endpointId,
                                     ERole role)
{
    if (endpointId.isEmpty() || !enumerator)
        return false;
    ComPtr<IMMDevice> device;
    if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, role, device.out())) || !device)
        return false;
    LPWSTR current = nullptr;
    const HRESULT hr = device->GetId(&current);
    device.reset();
    if (FAILED(hr) || !current)
        return false;
    const bool same = QString::fromWCharArray(current) == endpointId;
    CoTaskMemFree(current);
    if (same)
        return false;
    const std::wstring id = endpointId.toStdWString();
    setDefaultEndpoint(id.c_str(), role);
    return true;
}
