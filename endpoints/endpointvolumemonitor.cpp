#include "endpointvolumemonitor.h"

#include <utility>

EndpointVolumeMonitor::EndpointVolumeMonitor(const QString &deviceID, int dataFlow, ComPtr<IMMDevice> device,
                                             ComPtr<IAudioEndpointVolume> endpointVolume,
                                             ComPtr<AudioEndpointVolumeCallback> callback)
    : deviceID(deviceID), dataFlow(dataFlow), device(std::move(device)), endpointVolume(std::move(endpointVolume)),
      callback(std::move(callback))
{
}

EndpointVolumeMonitor::~EndpointVolumeMonitor()
{
    device.reset();
    if (endpointVolume) {
        if (callback)
            endpointVolume->UnregisterControlChangeNotify(callback.get());
        endpointVolume.reset();
    }
    // The callback deletes itself with its last reference.
    callback.reset();
}
