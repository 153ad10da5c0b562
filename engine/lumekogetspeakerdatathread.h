// The reader thread of one open virtual render channel: pulls the PCM that applications play into
// the channel straight from the driver filter and hands every block, by queued calls, to the
// channel's players. It keeps the gain of each player, as the channel's output device pushes it.
#pragma once

#include "lumekochannels.h"
#include "winplatform.h"
#include "playeroutput.h"

#include <QMutex>
#include <QPointer>
#include <QThread>
#include <atomic>

class WASAPIAudioPlayer;

class lumekoGetSpeakerDataThread : public QThread {
    Q_OBJECT
public:
    explicit lumekoGetSpeakerDataThread(QObject *parent = nullptr);
    ~lumekoGetSpeakerDataThread() override;

    bool isStopped() const { return m_stop; }
    void setStopped(bool stop) { m_stop = stop; }
    void setHoldPlayback(bool hold) { m_hold = hold; }
    void setControlMode(int mode) { m_controlMode = mode; }
    void setDriverHandle(HANDLE handle) { m_handle = handle; }
    void setDeviceType(lumekoDeviceType type) { m_deviceType = type; }

    void addPersonalSynthesizer(bool add);
    void addStreamingSynthesizer(bool add);

    void setAudioOutputPlayer(QPointer<WASAPIAudioPlayer> player);
    void setPersonalSynthesizerPlayer(QPointer<WASAPIAudioPlayer> player);
    void setStreamingSynthesizerPlayer(QPointer<WASAPIAudioPlayer> player);

    void setAudioOutputMute(bool mute);
    void setAudioOutputVolume(double volume);
    void setPersonalSynthesizerMute(bool mute);
    void setPersonalSynthesizerVolume(double volume);
    void setStreamingSynthesizerMute(bool mute);
    void setStreamingSynthesizerVolume(double volume);
    void setStreamEndpointMute(bool mute);
    void setStreamEndpointVolume(double volume);

protected:
    void run() override;

private:
    void pushStreamingLocked();
    bool streamingOnStreamEndpointLocked();

    std::atomic<bool> m_stop{true};
    std::atomic<bool> m_hold{false};
    std::atomic<int> m_controlMode{0};
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    std::atomic<int> m_deviceType{0};

    // Guards the outputs and the Stream endpoint's level, and every push of a gain. The outputs'
    // gains are the volumes that the device pushes, its game/chat mix factor already applied.
    QMutex m_playerMutex;
    PlayerOutput m_audioOutput;
    PlayerOutput m_personal{true};
    PlayerOutput m_streaming{false};
    double m_streamEndpointVolume = 1.0;
    bool m_streamEndpointMute = false;
};
