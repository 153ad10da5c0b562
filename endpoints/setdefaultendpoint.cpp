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
