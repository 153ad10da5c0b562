#include "endpointvolumemonitor.h"

#include "audioendpointvolumecallback.h"

EndpointVolumeMonitor::EndpointVolumeMonitor(const QString &deviceID, int dataFlow, IMMDevice *device,
                                             IAudioEndpointVolume *endpointVolume,
                                             AudioEndpointVolumeCallback *callback)
    : deviceID(deviceID), dataFlow(dataFlow), device(device), endpointVolume(endpointVolume), callback(callback)
{
}

EndpointVolumeMonitor::~EndpointVolumeMonitor()
{
    if (device)
        device->Release();
    if (endpointVolume) {
        if (callback)
            endpointVolume->UnregisterControlChangeNotify(callback);
        endpointVolume->Release();
    }
    // The callback deletes itself with its last reference.
    if (callback)
        callback->Release();
}
