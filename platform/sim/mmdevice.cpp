#include "mmdevice.h"

#include "machine.h"
#include "propertystore.h"

namespace sim {

MMDevice::MMDevice(AudioEndpoints::Impl &endpoints, EndpointPtr endpoint)
    : ComObject(endpoints.liveObjects), m_endpoints(endpoints), m_endpoint(std::move(endpoint))
{
}

void *MMDevice::interfaceFor(REFIID riid)
{
    if (riid == IID_IUnknown || riid == IID_IMMDevice)
        return static_cast<IMMDevice *>(this);
    if (riid == IID_IMMEndpoint)
        return static_cast<IMMEndpoint *>(this);
    return nullptr;
}

HRESULT MMDevice::Activate(REFIID iid, DWORD, PROPVARIANT *, void **ppInterface)
{
    Machine &m = m_endpoints.machine();
    const QString name = m_endpoints.interfaceName(iid);
    HRESULT hr = S_OK;
    if (!ppInterface) {
        hr = E_POINTER;
    } else {
        *ppInterface = nullptr;
        if (auto f = m.injector().check("IMMDevice::Activate", QStringList{m_endpoint->id, name}))
            hr = f->result;
        else
            hr = m_endpoints.activate(m_endpoint, iid, ppInterface);
    }
    m.trace().record("IMMDevice::Activate", m_endpoint->id + QLatin1Char(' ') + name, hr);
    return hr;
}

HRESULT MMDevice::OpenPropertyStore(DWORD stgmAccess, IPropertyStore **ppProperties)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    if (!ppProperties) {
        hr = E_POINTER;
    } else {
        *ppProperties = nullptr;
        if (auto f = m.injector().check("IMMDevice::OpenPropertyStore", m_endpoint->id))
            hr = f->result;
        else if (stgmAccess != STGM_READ && stgmAccess != STGM_WRITE && stgmAccess != STGM_READWRITE)
            hr = E_INVALIDARG;
        else
            *ppProperties = new PropertyStore(m_endpoints, m_endpoint, stgmAccess);
    }
    m.trace().record("IMMDevice::OpenPropertyStore", m_endpoint->id + QStringLiteral(" 0x%1").arg(stgmAccess, 0, 16),
                     hr);
    return hr;
}

HRESULT MMDevice::GetId(LPWSTR *ppstrId)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    if (!ppstrId) {
        hr = E_POINTER;
    } else {
        *ppstrId = nullptr;
        if (auto f = m.injector().check("IMMDevice::GetId", m_endpoint->id)) {
            hr = f->result;
        } else {
            const std::wstring id = m_endpoint->id.toStdWString();
            auto *text = static_cast<LPWSTR>(CoTaskMemAlloc((id.size() + 1) * sizeof(WCHAR)));
            if (!text) {
                hr = E_OUTOFMEMORY;
            } else {
                std::memcpy(text, id.c_str(), (id.size() + 1) * sizeof(WCHAR));
                *ppstrId = text;
            }
        }
    }
    m.trace().record("IMMDevice::GetId", m_endpoint->id, hr);
    return hr;
}

HRESULT MMDevice::GetState(DWORD *pdwState)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    if (!pdwState)
        hr = E_POINTER;
    else if (auto f = m.injector().check("IMMDevice::GetState", m_endpoint->id))
        hr = f->result;
    else
        *pdwState = m_endpoints.stateOf(m_endpoint);
    m.trace().record("IMMDevice::GetState", m_endpoint->id, hr);
    return hr;
}

HRESULT MMDevice::GetDataFlow(EDataFlow *pDataFlow)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    if (!pDataFlow)
        hr = E_POINTER;
    else if (auto f = m.injector().check("IMMEndpoint::GetDataFlow", m_endpoint->id))
        hr = f->result;
    else
        *pDataFlow = m_endpoint->flow;
    m.trace().record("IMMEndpoint::GetDataFlow", m_endpoint->id, hr);
    return hr;
}

} // namespace sim
