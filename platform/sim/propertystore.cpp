#include "propertystore.h"

#include "machine.h"

namespace sim {

PropertyStore::PropertyStore(AudioEndpoints::Impl &endpoints, EndpointPtr endpoint, DWORD access)
    : ComObject(endpoints.liveObjects), m_endpoints(endpoints), m_endpoint(std::move(endpoint)), m_access(access)
{
}

void *PropertyStore::interfaceFor(REFIID riid)
{
    if (riid == IID_IUnknown || riid == IID_IPropertyStore)
        return static_cast<IPropertyStore *>(this);
    return nullptr;
}

HRESULT PropertyStore::GetCount(DWORD *cProps)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    if (!cProps)
        hr = E_POINTER;
    else if (auto f = m.injector().check("IPropertyStore::GetCount", m_endpoint->id))
        hr = f->result;
    else
        *cProps = static_cast<DWORD>(m_endpoints.propertyKeysOf(m_endpoint).size());
    m.trace().record("IPropertyStore::GetCount", m_endpoint->id, hr);
    return hr;
}

HRESULT PropertyStore::GetAt(DWORD iProp, PROPERTYKEY *pkey)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    if (!pkey) {
        hr = E_POINTER;
    } else if (auto f = m.injector().check("IPropertyStore::GetAt", m_endpoint->id)) {
        hr = f->result;
    } else {
        const QStringList keys = m_endpoints.propertyKeysOf(m_endpoint);
        if (iProp >= static_cast<DWORD>(keys.size())) {
            hr = E_INVALIDARG;
        } else {
            const QString &text = keys[static_cast<int>(iProp)];
            const int comma = text.lastIndexOf(QLatin1Char(','));
            pkey->fmtid = guidFromString(text.left(comma));
            pkey->pid = text.mid(comma + 1).toUInt();
        }
    }
    m.trace().record("IPropertyStore::GetAt", m_endpoint->id + QLatin1Char(' ') + QString::number(iProp), hr);
    return hr;
}

HRESULT PropertyStore::GetValue(REFPROPERTYKEY key, PROPVARIANT *pv)
{
    Machine &m = m_endpoints.machine();
    const QString keyText = propertyKeyText(key);
    HRESULT hr = S_OK;
    if (!pv) {
        hr = E_POINTER;
    } else {
        PropVariantInit(pv);
        if (auto f = m.injector().check("IPropertyStore::GetValue", QStringList{m_endpoint->id, keyText})) {
            hr = f->result;
        } else {
            const std::wstring text = m_endpoints.propertyOf(m_endpoint, keyText).toStdWString();
            if (!text.empty()) {
                auto *copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
                if (!copy) {
                    hr = E_OUTOFMEMORY;
                } else {
                    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
                    pv->vt = VT_LPWSTR;
                    pv->pwszVal = copy;
                }
            }
        }
    }
    m.trace().record("IPropertyStore::GetValue", m_endpoint->id + QLatin1Char(' ') + keyText, hr);
    return hr;
}

HRESULT PropertyStore::SetValue(REFPROPERTYKEY key, REFPROPVARIANT)
{
    // Endpoint properties are Windows' own; a user program's store refuses writes.
    m_endpoints.machine().trace().record("IPropertyStore::SetValue",
                                         m_endpoint->id + QLatin1Char(' ') + propertyKeyText(key), STG_E_ACCESSDENIED);
    return STG_E_ACCESSDENIED;
}

HRESULT PropertyStore::Commit()
{
    const HRESULT hr = m_access == STGM_READ ? STG_E_ACCESSDENIED : S_OK;
    m_endpoints.machine().trace().record("IPropertyStore::Commit", m_endpoint->id, hr);
    return hr;
}

} // namespace sim
