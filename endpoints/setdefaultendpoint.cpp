#include "setdefaultendpoint.h"

#include "policyconfigcall.h"

HRESULT setDefaultEndpoint(LPCWSTR devID)
{
    return callPolicyConfig([devID](auto *policy) { return policy->SetDefaultEndpoint(devID, eConsole); });
}

bool setDefaultEndpointUnlessCurrent(IMMDeviceEnumerator *enumerator, EDataFlow flow, const QString &endpointId)
{
    if (endpointId.isEmpty() || !enumerator)
        return false;
    IMMDevice *device = nullptr;
    if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, eConsole, &device)) || !device)
        return false;
    LPWSTR current = nullptr;
    const HRESULT hr = device->GetId(&current);
    device->Release();
    if (FAILED(hr) || !current)
        return false;
    const bool same = QString::fromWCharArray(current) == endpointId;
    CoTaskMemFree(current);
    if (same)
        return false;
    const std::wstring id = endpointId.toStdWString();
    setDefaultEndpoint(id.c_str());
    return true;
}
