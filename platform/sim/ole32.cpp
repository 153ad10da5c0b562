// COM functions of the simulated machine.
#include "machine.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

using sim::Machine;

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD dwCoInit)
{
    Machine &m = Machine::instance();
    HRESULT hr;
    if (auto f = m.injector().check("CoInitializeEx"))
        hr = f->result;
    else
        hr = m.com().initialize(dwCoInit);
    m.trace().record("CoInitializeEx", QStringLiteral("0x%1").arg(dwCoInit, 0, 16), hr);
    return hr;
}

HRESULT WINAPI CoInitialize(LPVOID reserved)
{
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void WINAPI CoUninitialize()
{
    Machine &m = Machine::instance();
    m.com().uninitialize();
    m.trace().record("CoUninitialize", QString(), 0);
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID *ppv)
{
    Machine &m = Machine::instance();
    const QString clsid = sim::guidToString(rclsid);
    HRESULT hr;
    if (auto f = m.injector().check("CoCreateInstance", clsid)) {
        if (ppv)
            *ppv = nullptr;
        hr = f->result;
        if (f->lastError)
            SetLastError(f->lastError);
    } else if (pUnkOuter) {
        if (ppv)
            *ppv = nullptr;
        hr = CLASS_E_NOAGGREGATION;
    } else {
        hr = m.com().createInstance(rclsid, dwClsContext, riid, ppv);
    }
    m.trace().record("CoCreateInstance", clsid + QLatin1Char(' ') + sim::guidToString(riid), hr);
    return hr;
}

HRESULT WINAPI CoCreateGuid(GUID *pguid)
{
    Machine &m = Machine::instance();
    if (!pguid)
        return E_INVALIDARG;
    HRESULT hr = S_OK;
    if (auto f = m.injector().check("CoCreateGuid"))
        hr = f->result;
    else
        *pguid = m.com().nextGuid();
    m.trace().record("CoCreateGuid", SUCCEEDED(hr) ? sim::guidToString(*pguid) : QString(), hr);
    return hr;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb)
{
    Machine &m = Machine::instance();
    if (m.injector().check("CoTaskMemAlloc"))
        return nullptr;
    return m.com().allocate(cb);
}

void WINAPI CoTaskMemFree(LPVOID pv)
{
    Machine::instance().com().release(pv);
}

HRESULT WINAPI PropVariantClear(PROPVARIANT *pvar)
{
    if (!pvar)
        return E_INVALIDARG;
    switch (pvar->vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I4:
    case VT_BOOL:
    case VT_UI4:
        break;
    case VT_LPSTR:
        CoTaskMemFree(pvar->pszVal);
        break;
    case VT_LPWSTR:
        CoTaskMemFree(pvar->pwszVal);
        break;
    case VT_CLSID:
        CoTaskMemFree(pvar->puuid);
        break;
    case VT_BLOB:
        CoTaskMemFree(pvar->blob.pBlobData);
        break;
    default:
        return E_INVALIDARG;  // a type this machine never hands out
    }
    PropVariantInit(pvar);
    return S_OK;
}
