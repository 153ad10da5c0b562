// Captures the chosen microphone through an event-driven WASAPI shared-mode capture client and hands
// every packet, by queued calls, to up to three players: the microphone feed (both modes), and in
// streamer mode the personal and streaming players while they are added and not muted.
#pragma once

#include "winplatform.h"
#include "comptr.h"
#include "playeroutput.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>

class QThread;
class WASAPIAudioPlayer;

class WASAPIMicrophoneCapturer : public QObject {
    Q_OBJECT
public:
    explicit WASAPIMicrophoneCapturer(QObject *parent = nullptr);
    ~WASAPIMicrophoneCapturer() override;

    void switchDevice(QString deviceID, QString deviceName, int channels);
    void onDeviceUnavailable(QString deviceID);
    QString getDeviceID();
    void setMaximumPacketCount(int count) { m_packetLimit = count; }

    void setControlMode(int mode, bool holdPlayback);
    void finishSetControlMode();
    void addPersonalSynthesizer(bool add);
    void addStreamingSynthesizer(bool add);
    void setAudioOutputPlayer(QPointer<WASAPIAudioPlayer> player);
    void setPersonalSynthesizerPlayer(QPointer<WASAPIAudioPlayer> player);
    void setStreamingSynthesizerPlayer(QPointer<WASAPIAudioPlayer> player);
    void setAudioOutputMute(bool mute);
    void setAudioOutputVolume(uint volume);
    void setPersonalSynthesizerMute(bool mute);
    void setPersonalSynthesizerVolume(uint volume);
    void setStreamingSynthesizerMute(bool mute);
    void setStreamingSynthesizerVolume(uint volume);
    void setStreamEndpointMute(bool mute);
    void setStreamEndpointVolume(int volume);

public slots:
    void startCapture();
    void stopCapture();
    void onGetInputData(QByteArray audioData, int sampleRate, int channels);

private:
    void captureLoop(QString deviceID, QString deviceName, HANDLE captureEvent, HANDLE quitEvent);
    // The capture thread's work between entering and leaving COM; whatever it obtains is released
    // when it returns. True when the loop made a pass and ended otherwise than through the quit event.
    bool captureFrom(const QString &deviceID, const QString &name, HANDLE captureEvent, HANDLE quitEvent);
    // The loop of a started client; true when it made a pass and ended otherwise than through the quit event.
    bool readLoop(IAudioCaptureClient *capture, const QString &name, const WAVEFORMATEX &format, HANDLE captureEvent,
                  HANDLE quitEvent);
    // One pass's packets: the failed step's log text, or null.
    const char *takePackets(IAudioCaptureClient *capture, int blockAlign, QList<QByteArray> &packets, HRESULT &hr);
    bool streamingOnStreamEndpointLocked();
    void pushStreamingLocked();

    QThread *m_objectThread = nullptr;
    QMutex m_stateMutex;
    std::atomic<bool> m_capturing{false};
    QString m_deviceID;
    QString m_deviceName;
    std::atomic<int> m_channels{2};
    std::atomic<int> m_sampleRate{48000};
    std::atomic<int> m_packetLimit{0};
    QPointer<QThread> m_captureThread;
    HANDLE m_captureEvent = nullptr;
    HANDLE m_quitEvent = nullptr;
    std::atomic<bool> m_hold{false};
    std::atomic<int> m_controlMode{0};

    // Guards the outputs and the Stream endpoint's level, and every push of a gain. The gains are
    // stored after the volume curve.
    QMutex m_playersMutex;
    PlayerOutput m_feed;
    PlayerOutput m_personal{false};
    PlayerOutput m_streaming{false};
    double m_streamEndpointGain = 1.0;
    bool m_streamEndpointMute = false;
};
