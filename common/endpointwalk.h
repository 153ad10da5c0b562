// The one walk over a flow's endpoints: the enumeration, each device and its ID; and the one reading
// of a device's ID. What a caller logs
// about a failed enumeration, an empty one or a device it could not get stays the caller's.
#pragma once

#include "comptr.h"
#include "winplatform.h"

#include <QString>

// The endpoint ID of a device; empty when the device does not give it.
inline QString endpointIdOf(IMMDevice *device)
{
    LPWSTR text = nullptr;
    QString id;
    if (device && SUCCEEDED(device->GetId(&text)) && text)
        id = QString::fromWCharArray(text);
    CoTaskMemFree(text);
    return id;
}

struct NoItemFailure {
    void operator()(UINT) const {}
};

// Enumerates the endpoints of `flow` in the states of `stateMask` and calls visit(device, id) for
// each one in enumeration order until visit returns false; `id` is empty when the device gives
// none. itemFailed(index) is called for each endpoint Windows does not hand out. Answers the number
// of endpoints (0 also when they cannot be counted), or -1 when the enumeration fails.
template <class Visit, class ItemFailed = NoItemFailure>
int walkEndpoints(IMMDeviceEnumerator *enumerator, EDataFlow flow, DWORD stateMask, Visit &&visit,
                  ItemFailed &&itemFailed = ItemFailed())
{
    ComPtr<IMMDeviceCollection> collection;
    if (FAILED(enumerator->EnumAudioEndpoints(flow, stateMask, collection.out())) || !collection)
        return -1;
    UINT count = 0;
    if (FAILED(collection->GetCount(&count)))
        count = 0;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        if (FAILED(collection->Item(i, device.out())) || !device) {
            itemFailed(i);
            continue;
        }
        if (!visit(device.get(), endpointIdOf(device.get())))
            break;
    }
    return static_cast<int>(count);
}
