// Plays a stream of 16-bit PCM blocks on one render endpoint through an event-driven WASAPI
// shared-mode client. Blocks arrive as queued calls of play() on the player's own thread; a render
// thread moves them from a byte queue into the endpoint buffer, applying the gain. The queue is
// capped in time: the oldest bytes go first.
#pragma once

#include "winplatform.h"
#include "comptr.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>

class AudioResampler;
class QThread;

class WASAPIAudioPlayer : public QObject {
    Q_OBJECT
public:
    explicit WASAPIAudioPlayer(QObject *parent = nullptr);
    ~WASAPIAudioPlayer() override;

    QString getDeviceID();
    QString getDeviceName();
    void setDeviceType(int type) { m_deviceType = type; }
    // Takes effect when the render thread next starts.
    void setMaximumAudioDataDuration(int milliseconds) { m_maximumDurationMs = milliseconds; }

public slots:
    void openDevice(QString deviceID, QString deviceName);
    void closeDevice();
    void setVolume(float fVolume);
    void play(QByteArray frame, int sampleRate, int channels);

private:
    void renderLoop(int deviceType, QString deviceName);
    void logFormat(const char *title);
    void releaseAll();
    // Opening from the enumerator to the started client; the failed step's log text, or null.
    const char *startClient(const QString &deviceID, HRESULT &hr, QString &detail);

    QThread *m_objectThread = nullptr;
    bool m_comInitialized = false;

    ComPtr<IMMDeviceEnumerator> m_enumerator;
    ComPtr<IMMDevice> m_device;
    ComPtr<IAudioClient> m_audioClient;
    ComPtr<IAudioRenderClient> m_renderClient;
    WAVEFORMATEX *m_format = nullptr;

    QMutex m_deviceMutex;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_playing{false};
    QString m_deviceID;
    QString m_deviceName;
    int m_channels = 2;
    int m_sampleRate = 48000;
    int m_bitsPerSample = 16;
    std::atomic<int> m_maximumDurationMs{0};
    QPointer<QThread> m_renderThread;
    HANDLE m_bufferEvent = nullptr;
    HANDLE m_quitEvent = nullptr;
    std::atomic<float> m_volume{1.0f};

    QMutex m_queueMutex;
    QByteArray m_queue;
    // While the render loop runs: its queue limit in bytes (0: none), the name it logs with, and
    // whether play() has logged a cut since the loop last took from the queue.
    int m_queueLimit = 0;
    QString m_renderName;
    bool m_queueCutLogged = false;
    bool m_resamplerNeedsBuilding = false;
    QPointer<AudioResampler> m_resampler;
    std::atomic<int> m_deviceType{0};
};
