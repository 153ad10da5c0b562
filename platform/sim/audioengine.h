// The machine's audio engine: WASAPI shared-mode streams on the audio endpoints, driven by a
// real-time clock per endpoint.
//
// A render endpoint's engine runs while one of its streams is started. It ticks once per engine
// period (the endpoint's default device period, or the shortest period a stream asked IAudioClient3
// for), stretched by the endpoint's clock rate; a tick that comes late (a busy machine) plays one
// period and the next goes on the schedule, the missed periods lost to the endpoint rather than
// taken from the streams back to back. Each tick consumes up to one period of the frames every
// started stream wrote, each stream on its own (padding drains at the mix rate; a stream that has
// not written enough underruns alone), sets each stream's event, and mixes
// what it took: the streams are summed in the endpoint's mix format, the endpoint's master volume
// (as a linear factor) and mute applied, and the sum clipped to 16 bits (see endpointmixer.h). That
// mix is what the endpoint plays: it is recorded per endpoint and seen by the output taps. An
// endpoint on a driver filter hands the mix to the driver (see lumekodriver.h) as 48000 Hz stereo
// 16-bit PCM; the driver has the volume of its endpoints in its own hands, so there the engine
// applies none. The driver loops a render twin (Microphone, Stream) back to its capture endpoint:
// every started capture stream there gets what the twin played.
//
// A capture stream ticks once per period of its own: it produces one packet from the endpoint's
// capture source if a test set one, else, on a driver's capture endpoint, one period of what the
// driver looped back (more when it has fallen behind; nothing when nothing was played).
//
// What every render stream writes is also recorded with its time, silent buffers as zeros, for tests
// in the same process (setRecordLimitSeconds(0) turns the records off, as a running program does):
// the newest seconds of each stream, of the newest kRecordedStreams streams.
//
// An endpoint that leaves the active state invalidates its streams: every later call fails with
// AUDCLNT_E_DEVICE_INVALIDATED and each stream's event is set once more, so a loop waiting on it
// wakes up (EndpointAudio::signalOnInvalidate).
//
// Injection: "IAudioClient::<Method>", "IAudioClient3::<Method>", "IAudioRenderClient::<Method>" and
// "IAudioCaptureClient::<Method>", with the endpoint ID as subject. The query for IAudioClient3 checks
// "IAudioClient::QueryInterface" with the subjects endpoint ID and "IAudioClient3".
#pragma once

#include "../winplatform.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>
#include <QVector>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace sim {

class Machine;
struct AudioStream;
struct RenderBus;

// What a test sets for a capture endpoint: what each period's packet holds.
struct CaptureSource {
    enum Kind {
        None,        // no packets
        Tone,        // a sine of `frequency` Hz at `amplitude` (0 to 1) on every channel
        Ramp,        // sample values counting up from 0 (wrapping at 16 bits), for exact checks
        Silence,     // zeros
        SilentFlag,  // packets flagged AUDCLNT_BUFFERFLAGS_SILENT
    };
    Kind kind = None;
    double frequency = 440.0;
    double amplitude = 0.25;
};

// A packet a test queues on a capture endpoint. Empty data: zeros.
struct CapturePacket {
    UINT32 frames = 0;
    DWORD flags = 0;
    QByteArray data;
};

// One ReleaseBuffer of a render stream.
struct RenderedBlock {
    int64_t timeUs = 0;  // since the machine started
    UINT32 frames = 0;
    bool silent = false;
    QByteArray data;  // in the stream's format; zeros when silent
};

// One engine period of what a render endpoint played: the mix of its streams after the endpoint's
// volume, 16-bit PCM at the endpoint's mix rate and channel count.
struct PlayedBlock {
    int64_t timeUs = 0;  // since the machine started
    UINT32 frames = 0;
    int channels = 0;
    DWORD sampleRate = 0;
    QByteArray data;
};

struct RenderStreamInfo {
    int id = 0;
    QString endpointId;
    WORD formatTag = 0;
    WORD channels = 0;
    DWORD sampleRate = 0;
    WORD bitsPerSample = 0;
    WORD blockAlign = 0;
    bool started = false;
    bool invalidated = false;
};

class AudioEngine {
public:
    explicit AudioEngine(Machine &machine);
    ~AudioEngine();
    AudioEngine(const AudioEngine &) = delete;
    AudioEngine &operator=(const AudioEngine &) = delete;

    // Hands out IAudioClient (with IAudioClient2 and IAudioClient3) through IMMDevice::Activate.
    void registerActivator();

    // --- Render records ----------------------------------------------------------------------
    // Streams created on the endpoint (or on any), oldest first.
    QVector<RenderStreamInfo> renderStreams(const QString &endpointId = {}) const;
    // The newest render stream of the endpoint, or 0.
    int latestRenderStream(const QString &endpointId) const;
    QVector<RenderedBlock> renderedBlocks(int streamId) const;
    // Everything the stream wrote, concatenated; without the silent buffers unless asked.
    QByteArray renderedAudio(int streamId, bool withSilence = false) const;
    // Streams whose records are kept; an older stream's record goes when a new one starts.
    static constexpr int kRecordedStreams = 256;
    // Records kept per stream and per endpoint, in seconds of audio; older blocks are dropped.
    // 0: no records.
    void setRecordLimitSeconds(int seconds);
    void clearRecords();

    // --- What the endpoints played ---------------------------------------------------------------
    QVector<PlayedBlock> playedBlocks(const QString &endpointId) const;
    // Everything the endpoint played, concatenated.
    QByteArray playedAudio(const QString &endpointId) const;
    // Sees every block an endpoint plays, on the engine's thread with its lock held: keep it short.
    // Once removeOutputTap has returned, the tap is not called again.
    using OutputTap = std::function<void(const QString &endpointId, const PlayedBlock &block)>;
    int addOutputTap(OutputTap tap);
    void removeOutputTap(int id);

    // --- Capture -----------------------------------------------------------------------------
    void setCaptureSource(const QString &endpointId, const CaptureSource &source);
    // Queues the packets on every initialised capture stream of the endpoint, then sets each one's
    // event once. Returns how many streams got them.
    int pushCapturePackets(const QString &endpointId, const QVector<CapturePacket> &packets);
    int captureStreamCount(const QString &endpointId, bool startedOnly = true) const;
    // The format (WAVEFORMATEX bytes, with the extensible part) of each initialised stream of the
    // endpoint, oldest first.
    QVector<QByteArray> streamFormats(const QString &endpointId) const;

    // The driver receives what render streams on endpoints with a filter consumed.
    using Loopback = std::function<void(const QString &filter, const QByteArray &pcm48kStereo16)>;
    void setLoopback(Loopback loopback);

    // Sees every block a render stream releases (silent ones as zeros), on the engine's thread with
    // its lock held: keep it short.
    using RenderTap = std::function<void(const RenderStreamInfo &stream, const BYTE *data, UINT32 frames)>;
    void setRenderTap(RenderTap tap);

    // Called on the engine's thread while a pass reads the endpoints' volumes, with the engine's
    // lock let go: a test holds a pass there, as a machine that runs the engine's thread late does.
    using VolumeReadHook = std::function<void()>;
    void setVolumeReadHook(VolumeReadHook hook);

    // Called by the endpoints when an endpoint leaves the active state, or goes.
    void endpointLeftActive(const QString &endpointId);
    // Invalidates every stream and clears the records and capture sources.
    void clear();

    int liveObjects() const { return m_live.load(); }

    // --- Used by the COM objects -------------------------------------------------------------
    std::shared_ptr<AudioStream> createStream(const QString &endpointId, EDataFlow flow);
    void streamStarted(const std::shared_ptr<AudioStream> &stream);
    void recordRender(AudioStream &stream, UINT32 frames, bool silent, const BYTE *data);
    // A render stream is listed from its initialisation on (the engine's lock is held).
    void addRecordLocked(AudioStream &stream);
    std::atomic<int> &live() { return m_live; }
    std::mutex &mutex() { return m_mutex; }
    Machine &machine() { return m_machine; }
    int64_t nowUs() const;

private:
    void run();
    void tickLocked(AudioStream &stream);
    void busTickLocked(RenderBus &bus, bool &running);
    void refreshVolumes(std::unique_lock<std::mutex> &lock, double now);

    Machine &m_machine;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    QVector<std::shared_ptr<AudioStream>> m_streams;
    struct Record {
        RenderStreamInfo info;
        QVector<RenderedBlock> blocks;
        int64_t frames = 0;  // frames in blocks
    };
    QHash<int, std::shared_ptr<Record>> m_records;
    QVector<int> m_recordOrder;
    QHash<QString, std::shared_ptr<RenderBus>> m_buses;
    struct PlayedRecord {
        QVector<PlayedBlock> blocks;
        int64_t frames = 0;
    };
    QHash<QString, std::shared_ptr<PlayedRecord>> m_played;
    QMap<int, OutputTap> m_outputTaps;
    int m_nextTap = 1;
    QHash<QString, CaptureSource> m_sources;
    Loopback m_loopback;
    RenderTap m_tap;
    VolumeReadHook m_volumeReadHook;
    int m_recordSeconds = 120;
    int m_nextId = 1;
    bool m_stop = false;
    std::atomic<int> m_live{0};
    std::thread m_thread;

    friend struct AudioStream;
};

} // namespace sim
