// One monitored endpoint: its device, its endpoint volume and the volume callback registered on it.
// The record holds one reference on each; destroying it drops all three, in a fixed order.
#pragma once

#include "winplatform.h"
#include "audioendpointvolumecallback.h"
#include "comptr.h"

#include <QString>

class EndpointVolumeMonitor {
public:
    EndpointVolumeMonitor(const QString &deviceID, int dataFlow, ComPtr<IMMDevice> device,
                          ComPtr<IAudioEndpointVolume> endpointVolume, ComPtr<AudioEndpointVolumeCallback> callback);
    ~EndpointVolumeMonitor();
    EndpointVolumeMonitor(const EndpointVolumeMonitor &) = delete;
    EndpointVolumeMonitor &operator=(const EndpointVolumeMonitor &) = delete;

    QString deviceID;
    int dataFlow = 0;  // 0 render, 1 capture
    ComPtr<IMMDevice> device;
    ComPtr<IAudioEndpointVolume> endpointVolume;
    ComPtr<AudioEndpointVolumeCallback> callback;
};
