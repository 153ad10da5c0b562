#include "setdefaultendpoint.h"

HRESULT setDefaultEndpoint(LPCWSTR devID)
{
    IPolicyConfig *policy = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfig,
                                  reinterpret_cast<void **>(&policy));
    if (SUCCEEDED(hr) && policy) {
        hr = policy->SetDefaultEndpoint(devID, eConsole);
        policy->Release();
        return hr;
    }
    IPolicyConfigVista *older = nullptr;
    hr = CoCreateInstance(CLSID_PolicyConfigVista, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfigVista,
                          reinterpret_cast<void **>(&older));
    if (SUCCEEDED(hr) && older) {
        hr = older->SetDefaultEndpoint(devID, eConsole);
        older->Release();
    }
    return hr;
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
