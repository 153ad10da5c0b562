#include "mmdevicecollection.h"

#include "machine.h"
#include "mmdevice.h"

namespace sim {

MMDeviceCollection::MMDeviceCollection(AudioEndpoints::Impl &endpoints, QVector<EndpointPtr> items)
    : ComObject(endpoints.liveObjects), m_endpoints(endpoints), m_items(std::move(items))
{
}

void *MMDeviceCollection::interfaceFor(REFIID riid)
{
    if (riid == IID_IUnknown || riid == IID_IMMDeviceCollection)
        return static_cast<IMMDeviceCollection *>(this);
    return nullptr;
}

HRESULT MMDeviceCollection::GetCount(UINT *pcDevices)
{
    Machine &m = m_endpoints.machine();
    HRESULT hr = S_OK;
    if (!pcDevices)
        hr = E_POINTER;
    else if (auto f = m.injector().check("IMMDeviceCollection::GetCount"))
        hr = f->result;
    else
        *pcDevices = static_cast<UINT>(m_items.size());
    m.trace().record("IMMDeviceCollection::GetCount", QString::number(m_items.size()), hr);
    return hr;
}

HRESULT MMDeviceCollection::Item(UINT nDevice, IMMDevice **ppDevice)
{
    Machine &m = m_endpoints.machine();
    const bool inRange = nDevice < static_cast<UINT>(m_items.size());
    const QString id = inRange ? m_items[static_cast<int>(nDevice)]->id : QString();
    HRESULT hr = S_OK;
    if (!ppDevice) {
        hr = E_POINTER;
    } else {
        *ppDevice = nullptr;
        if (auto f = m.injector().check("IMMDeviceCollection::Item", QStringList{id, QString::number(nDevice)}))
            hr = f->result;
        else if (!inRange)
            hr = E_INVALIDARG;
        else
            *ppDevice = new MMDevice(m_endpoints, m_items[static_cast<int>(nDevice)]);
    }
    m.trace().record("IMMDeviceCollection::Item", QString::number(nDevice) + QLatin1Char(' ') + id, hr);
    return hr;
}

} // namespace sim
