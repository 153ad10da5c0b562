// MMDeviceCollection: the endpoints an enumeration found, as they were at the time of the call.
#pragma once

#include "audioendpoints_p.h"
#include "comobject.h"

namespace sim {

class MMDeviceCollection final : public ComObject<MMDeviceCollection, IMMDeviceCollection> {
public:
    MMDeviceCollection(AudioEndpoints::Impl &endpoints, QVector<EndpointPtr> items);
    void *interfaceFor(REFIID riid);

    HRESULT STDMETHODCALLTYPE GetCount(UINT *pcDevices) override;
    // Injection subjects: the item's endpoint ID and its index.
    HRESULT STDMETHODCALLTYPE Item(UINT nDevice, IMMDevice **ppDevice) override;

private:
    AudioEndpoints::Impl &m_endpoints;
    const QVector<EndpointPtr> m_items;
};

} // namespace sim
