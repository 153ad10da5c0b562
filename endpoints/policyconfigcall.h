// One call on the policy-configuration object: through its current form, or through the older one
// where the current form cannot be created. The object is created for the call and released after it.
#pragma once

#include "winplatform.h"
#include "comptr.h"

// `call` takes the interface pointer (either form; both name the call alike) and returns its HRESULT.
// The result is the call's, or that of the failed creation of the older form.
template <typename Call>
HRESULT callPolicyConfig(Call call)
{
    ComPtr<IPolicyConfig> policy;
    HRESULT hr = CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfig,
                                  policy.outVoid());
    if (SUCCEEDED(hr) && policy)
        return call(policy.get());
    ComPtr<IPolicyConfigVista> older;
    hr = CoCreateInstance(CLSID_PolicyConfigVista, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfigVista,
                          older.outVoid());
    if (SUCCEEDED(hr) && older)
        hr = call(older.get());
    return hr;
}
