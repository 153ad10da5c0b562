#include "endpointvisibility.h"

HRESULT setEndpointVisibility(LPCWSTR devID, bool visible)
{
    const INT show = visible ? 1 : 0;
    IPolicyConfig *policy = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfig,
                                  reinterpret_cast<void **>(&policy));
    if (SUCCEEDED(hr) && policy) {
        hr = policy->SetEndpointVisibility(devID, show);
        policy->Release();
        return hr;
    }
    IPolicyConfigVista *older = nullptr;
    hr = CoCreateInstance(CLSID_PolicyConfigVista, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfigVista,
                          reinterpret_cast<void **>(&older));
    if (SUCCEEDED(hr) && older) {
        hr = older->SetEndpointVisibility(devID, show);
        older->Release();
    }
    return hr;
}
