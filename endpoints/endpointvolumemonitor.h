// One monitored endpoint: its device, its endpoint volume and the volume callback registered on it.
// Destroying the record drops all three.
#pragma once

#include "../platform/winplatform.h"

#include <QString>

class AudioEndpointVolumeCallback;

class EndpointVolumeMonitor {
public:
    EndpointVolumeMonitor(const QString &deviceID, int dataFlow, IMMDevice *device,
                          IAudioEndpointVolume *endpointVolume, AudioEndpointVolumeCallback *callback);
    ~EndpointVolumeMonitor();
    EndpointVolumeMonitor(const EndpointVolumeMonitor &) = delete;
    EndpointVolumeMonitor &operator=(const EndpointVolumeMonitor &) = delete;

    QString deviceID;
    int dataFlow = 0;  // 0 render, 1 capture
    IMMDevice *device = nullptr;
    IAudioEndpointVolume *endpointVolume = nullptr;
    AudioEndpointVolumeCallback *callback = nullptr;
};
