// PropertyStore: an endpoint's properties as IMMDevice::OpenPropertyStore hands them out. It reads
// the endpoint's current values on every call; programs cannot write them.
#pragma once

#include "audioendpoints_p.h"
#include "comobject.h"

namespace sim {

class PropertyStore final : public ComObject<PropertyStore, IPropertyStore> {
public:
    PropertyStore(AudioEndpoints::Impl &endpoints, EndpointPtr endpoint, DWORD access);
    void *interfaceFor(REFIID riid);

    HRESULT STDMETHODCALLTYPE GetCount(DWORD *cProps) override;
    HRESULT STDMETHODCALLTYPE GetAt(DWORD iProp, PROPERTYKEY *pkey) override;
    // Text values come as VT_LPWSTR (CoTaskMemAlloc; PropVariantClear frees them); an empty or
    // unknown value as VT_EMPTY with S_OK. Injection subjects: the endpoint ID and the key as
    // "{fmtid},pid"; an injected code, success or failure, comes back with VT_EMPTY.
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT *pv) override;
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT propvar) override;
    HRESULT STDMETHODCALLTYPE Commit() override;

private:
    AudioEndpoints::Impl &m_endpoints;
    const EndpointPtr m_endpoint;
    const DWORD m_access;
};

} // namespace sim
