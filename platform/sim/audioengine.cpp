/*
 * Simulates the shared-mode audio engine behind the endpoints. An activator registered with the
 * endpoints creates an AudioClient per activation; each owns an AudioStream that the engine also
 * lists, and the render and capture service objects work on that same stream. Every stream change
 * goes through call or serviceCall: injector first, then the engine mutex, a refusal for
 * invalidated streams, and a trace. A background thread (run) wakes at the earliest due tick,
 * mixes the written frames of each endpoint's started render streams into a RenderBus, applies
 * volume, records and taps the mix, and passes driver endpoints' audio to matching capture
 * streams; it then ticks started capture streams to queue packets. What clients wrote and what
 * endpoints played is kept up to a limit in seconds for inspection.
 */
#include "audioengine.h"

#include "comobject.h"
#include "comruntime.h"
#include "endpointmixer.h"
#include "event.h"
#include "machine.h"
#include "threadname.h"

#include <QtMath>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>

// The interface IDs that QueryInterface, GetService and the activator compare against.
const IID IID_IAudioClient = {0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
const IID IID_IAudioClient2 = {0x726778CD, 0xF60A, 0x4EDA, {0x82, 0xDE, 0xE4, 0x76, 0x10, 0xCD, 0x78, 0xAA}};
const IID IID_IAudioClient3 = {0x7ED4EE07, 0x8E67, 0x4CD4, {0x8C, 0x1A, 0x2B, 0x7A, 0x59, 0x87, 0xAD, 0x42}};
const IID IID_IAudioRenderClient = {0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};
const IID IID_IAudioCaptureClient = {0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};
// The two SubFormat GUIDs that sampleKind compares and mixFormatBytes writes for
// WAVE_FORMAT_EXTENSIBLE formats.
const GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {0x00000003, 0x0000, 0x0010,
                                              {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
// Fixed at static initialization: nowUs counts microseconds from it, and run's wait_until adds
// those microseconds back onto it to get a clock time.
const Clock::time_point kEpoch = Clock::now();

// Channel mask used when the endpoint's audio sets none: 1 and 2 channels use the named speaker
// bits, 4, 6 and 8 use fixed masks, and any other count gets 0.
DWORD usualMask(int channels)
{
    switch (channels) {
    case 1:
        return SPEAKER_FRONT_CENTER;
    case 2:
        return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    case 4:
        return 0x33;
    case 6:
        return 0x3F;
    case 8:
        return 0x63F;
    default:
        return 0;
    }
}

// The sample kind of a format: 1 integer PCM, 3 float, 0 anything else.
int sampleKind(const WAVEFORMATEX &f)
{
    // Plain PCM and float tags return the tag itself, which is the same value as the kind codes 1
    // and 3.
    if (f.wFormatTag == WAVE_FORMAT_PCM || f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT)
        return f.wFormatTag;
    // The extension fields are read only when cbSize covers them; a shorter extensible header gets
    // kind 0, which never equals the mix format's kind, so sameFormat and accepted both refuse it.
    if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= 22) {
        const auto &x = reinterpret_cast<const WAVEFORMATEXTENSIBLE &>(f);
        if (x.SubFormat == KSDATAFORMAT_SUBTYPE_PCM)
            return WAVE_FORMAT_PCM;
        if (x.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
            return WAVE_FORMAT_IEEE_FLOAT;
    }
    return 0;
}

// Built in a zero-filled buffer, so fields it does not set stay 0. Example: extensible, 2
// channels, 48000 Hz, 32-bit float gives block align 8, 384000 bytes per second, cbSize 22, the
// front left and right mask and the float SubFormat.
QByteArray mixFormatBytes(const EndpointAudio &a)
{
    QByteArray bytes(a.extensible ? int(sizeof(WAVEFORMATEXTENSIBLE)) : int(sizeof(WAVEFORMATEX)), '\0');
    auto *x = reinterpret_cast<WAVEFORMATEXTENSIBLE *>(bytes.data());
    WAVEFORMATEX &f = x->Format;
    f.wFormatTag = a.extensible ? WAVE_FORMAT_EXTENSIBLE : (a.floatingPoint ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
    f.nChannels = static_cast<WORD>(a.channels);
    f.nSamplesPerSec = a.sampleRate;
    f.wBitsPerSample = a.bitsPerSample;
    f.nBlockAlign = static_cast<WORD>(a.channels * a.bitsPerSample / 8);
    f.nAvgBytesPerSec = f.nBlockAlign * a.sampleRate;
    f.cbSize = a.extensible ? 22 : 0;
    if (a.extensible) {
        x->Samples.wValidBitsPerSample = a.bitsPerSample;
        x->dwChannelMask = a.channelMask ? a.channelMask : usualMask(a.channels);
        x->SubFormat = a.floatingPoint ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    }
    return bytes;
}

// Compares only sample kind, channels, rate and bit depth, so a plain float header matches an
// extensible float one with the same numbers, whatever their block align or channel mask.
bool sameFormat(const WAVEFORMATEX &a, const WAVEFORMATEX &b)
{
    return sampleKind(a) == sampleKind(b) && a.nChannels == b.nChannels && a.nSamplesPerSec == b.nSamplesPerSec &&
           a.wBitsPerSample == b.wBitsPerSample;
}

// The copy covers the header and, only for extensible formats, the cbSize extra bytes; any other
// tag keeps just the base WAVEFORMATEX whatever its cbSize.
QByteArray formatBytes(const WAVEFORMATEX &f)
{
    const int size = int(sizeof(WAVEFORMATEX)) + (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? f.cbSize : 0);
    return QByteArray(reinterpret_cast<const char *>(&f), size);
}

// Converts 100-ns units to frames, rounded to nearest by adding half of 10^7, in 64 bits so the
// product cannot overflow. Example: 100000 (10 ms) at 44100 Hz gives (4410000000 + 5000000) / 10^7
// = 441.
UINT32 framesOf(REFERENCE_TIME hns, DWORD rate)
{
    return static_cast<UINT32>((static_cast<int64_t>(hns) * rate + 5000000) / 10000000);
}

} // namespace

// State of one client stream, shared by its AudioClient, the client's service objects and the
// engine's list; once listed it is read and changed under the engine mutex.
struct AudioStream {
    int id = 0;
    QString endpointId;
    EDataFlow flow = eRender;
    EndpointAudio audio;
    bool initialized = false;
    bool started = false;
    bool invalidated = false;
    // The exact format bytes the client passed at initialization, reported by streamFormats.
    QByteArray format;
    WORD blockAlign = 0;
    WORD channels = 0;
    WORD bits = 0;
    DWORD rate = 0;
    int kind = 0;
    DWORD flags = 0;
    UINT32 bufferFrames = 0;
    UINT32 periodFrames = 0;
    double periodUs = 10000;  // the engine period the stream was set up with, in its endpoint's clock
    double tickUs = 10000;    // the same in real time
    // Next capture tick in nowUs microseconds; render streams are timed by their bus instead.
    double nextTickUs = 0;
    // Render: frames written but not yet mixed. ReleaseBuffer adds to it and to fifo together, and
    // busTickLocked removes the same count from both, so fifo holds padding times blockAlign
    // bytes.
    UINT32 padding = 0;
    std::shared_ptr<Event> event;
    // Render.
    QByteArray buffer;
    // Frames asked for by the last GetBuffer; ReleaseBuffer may release at most this many.
    UINT32 requested = 0;
    // True between GetBuffer and ReleaseBuffer; a second GetBuffer or a Reset is refused
    // meanwhile.
    bool bufferOut = false;
    QByteArray fifo;  // written frames the engine has not consumed yet
    // Capture.
    std::deque<CapturePacket> packets;
    // True while the front packet is handed out and not released; the overrun trim and Reset leave
    // the queue alone meanwhile.
    bool packetOut = false;
    // A copy of the front packet's data; its pointer is what the client reads until ReleaseBuffer.
    QByteArray handed;
    // Frames produced by capture ticks so far; it is the device position GetBuffer reports and the
    // phase of generated test signals.
    uint64_t sourceFrame = 0;
    // What the driver loops back from the render twin, as 48000 Hz stereo 16-bit, not yet captured.
    QByteArray loopback;
    // Conversion state passed to convertPcm on every conversion of the loopback.
    double loopbackPosition = 0;
    // Fraction of a 48000 Hz frame owed from earlier ticks, carried so that rates which do not
    // divide evenly take the right amount over time.
    double loopbackOwed = 0;

    // The kind, bit depth, channels and rate that the mixer and converter take.
    PcmFormat pcmFormat() const { return {kind, bits, channels, rate}; }
};

// The mix of one render endpoint and its clock; exists while a render stream of it is started.
struct RenderBus {
    // The mixer's period starts at the period of the stream that created the bus.
    RenderBus(const QString &endpointId, const EndpointAudio &a, double periodUs)
        : mixer(endpointId, a.channels, a.sampleRate, periodUs), audio(a)
    {
    }
    // Real-time period of the bus: the mixer period divided by clockRate, with a non-positive rate
    // taken as 1. Example: 10000 µs at clockRate 2.0 ticks every 5000 µs.
    double tickUs() const { return mixer.periodUs() / (audio.clockRate > 0 ? audio.clockRate : 1.0); }
    // A driver's endpoint has its volume in the driver (the controller applies it); on any other
    // endpoint the engine applies the master volume and mute.
    bool engineVolume() const { return audio.filter.isEmpty(); }

    EndpointMixer mixer;
    EndpointAudio audio;
    double nextTickUs = 0;
    // Last volume and mute that refreshVolumes read for this endpoint; used only when engineVolume
    // is true.
    float volume = 1.0f;
    bool muted = false;
};

namespace {

// Fills frames of the stream's format with a test signal, starting at absolute frame `first`, so
// consecutive packets continue the waveform. Silence, SilentFlag and formats other than 16-bit
// integer and 32-bit float stay all zeros. Ramp writes a running sample counter, first*channels +
// i*channels + c, wrapping at int16; for stereo frame 5 that is 10 left and 11 right, with float
// dividing it by 32768. Tone is amplitude times sin(2π f n / rate), with rate 0 taken as 1.
void fillSource(const AudioStream &s, const CaptureSource &source, QByteArray &data, UINT32 frames, uint64_t first)
{
    data = QByteArray(int(frames * s.blockAlign), '\0');
    if (source.kind == CaptureSource::Silence || source.kind == CaptureSource::SilentFlag || s.blockAlign == 0)
        return;
    for (UINT32 i = 0; i < frames; ++i) {
        const uint64_t n = first + i;
        for (int c = 0; c < s.channels; ++c) {
            double v = 0;
            if (source.kind == CaptureSource::Tone)
                v = source.amplitude * std::sin(2 * M_PI * source.frequency * double(n) / double(qMax<DWORD>(s.rate, 1)));
            char *p = data.data() + i * s.blockAlign;
            if (s.kind == WAVE_FORMAT_PCM && s.bits == 16) {
                const int16_t x = source.kind == CaptureSource::Ramp ? static_cast<int16_t>(n * s.channels + c)
                                                                     : static_cast<int16_t>(v * 32767.0);
                std::memcpy(p + c * 2, &x, 2);
            } else if (s.kind == WAVE_FORMAT_IEEE_FLOAT && s.bits == 32) {
                const float x = source.kind == CaptureSource::Ramp ? float(int16_t(n * s.channels + c)) / 32768.0f
                                                                   : float(v);
                std::memcpy(p + c * 4, &x, 4);
            }
        }
    }
}

// ---- COM objects -------------------------------------------------------------------------

class AudioClient;

// Render service object. It adds a reference to its owning AudioClient for its whole life, so the
// client, and with it the stream's place in the engine, lasts while the service object does.
class RenderClient final : public ComObject<RenderClient, IAudioRenderClient> {
public:
    RenderClient(AudioEngine &engine, std::shared_ptr<AudioStream> stream, IUnknown *owner)
        : ComObject(engine.live()), m_engine(engine), m_stream(std::move(stream)), m_owner(owner)
    {
        m_owner->AddRef();
    }
    ~RenderClient() { m_owner->Release(); }
    void *interfaceFor(REFIID riid)
    {
        return riid == IID_IUnknown || riid == IID_IAudioRenderClient ? static_cast<IAudioRenderClient *>(this)
                                                                       : nullptr;
    }

    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 n, BYTE **ppData) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 n, DWORD flags) override;

private:
    AudioEngine &m_engine;
    std::shared_ptr<AudioStream> m_stream;
    IUnknown *m_owner;
};

// Capture service object; like RenderClient it holds the stream and a reference on its owning
// AudioClient.
class CaptureClient final : public ComObject<CaptureClient, IAudioCaptureClient> {
public:
    CaptureClient(AudioEngine &engine, std::shared_ptr<AudioStream> stream, IUnknown *owner)
        : ComObject(engine.live()), m_engine(engine), m_stream(std::move(stream)), m_owner(owner)
    {
        m_owner->AddRef();
    }
    ~CaptureClient() { m_owner->Release(); }
    void *interfaceFor(REFIID riid)
    {
        return riid == IID_IUnknown || riid == IID_IAudioCaptureClient ? static_cast<IAudioCaptureClient *>(this)
                                                                        : nullptr;
    }

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE **ppData, UINT32 *pFrames, DWORD *pFlags, UINT64 *pDevicePosition,
                                        UINT64 *pQpcPosition) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 n) override;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32 *pFrames) override;

private:
    AudioEngine &m_engine;
    std::shared_ptr<AudioStream> m_stream;
    IUnknown *m_owner;
};

// One client per activation; it serves IAudioClient, IAudioClient2 and IAudioClient3 from the same
// object and stream.
class AudioClient final : public ComObject<AudioClient, IAudioClient3> {
public:
    AudioClient(AudioEngine &engine, std::shared_ptr<AudioStream> stream)
        : ComObject(engine.live()), m_engine(engine), m_stream(std::move(stream))
    {
    }
    // Drops its stream reference first, so that the cleanup pass of streamStarted(nullptr) finds
    // the stream held by the engine list alone, takes it out of its bus's mixer and removes it
    // from the list.
    ~AudioClient()
    {
        m_stream.reset();
        m_engine.streamStarted(nullptr);
    }

    void *interfaceFor(REFIID riid)
    {
        if (riid == IID_IUnknown || riid == IID_IAudioClient)
            return static_cast<IAudioClient *>(this);
        // The newer interfaces are offered only when the endpoint's audio enables them, and an
        // injector entry keyed on the endpoint and "IAudioClient3" can refuse them; a refusal is
        // not traced here.
        if (riid == IID_IAudioClient2 || riid == IID_IAudioClient3) {
            if (!m_stream->audio.audioClient3)
                return nullptr;
            if (m_engine.machine().injector().check("IAudioClient::QueryInterface",
                                                     QStringList{m_stream->endpointId, QStringLiteral("IAudioClient3")}))
                return nullptr;
            return static_cast<IAudioClient3 *>(this);
        }
        return nullptr;
    }

    // Shared mode only; periodicity is ignored. The buffer holds max(duration, defaultPeriod) at
    // the format's rate and the period is defaultPeriod. Example: defaultPeriod 100000 and
    // duration 200000 at 48000 Hz give 960 buffer frames, 480 period frames and periodUs 10000.
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration,
                                         REFERENCE_TIME periodicity, const WAVEFORMATEX *format, LPCGUID) override
    {
        (void)periodicity;
        return call("IAudioClient::Initialize", [&](AudioStream &s) -> HRESULT {
            if (!format)
                return E_POINTER;
            if (s.initialized)
                return AUDCLNT_E_ALREADY_INITIALIZED;
            if (mode != AUDCLNT_SHAREMODE_SHARED)
                return AUDCLNT_E_UNSUPPORTED_FORMAT;
            if (!accepted(s, *format, flags))
                return AUDCLNT_E_UNSUPPORTED_FORMAT;
            setUp(s, *format, flags, framesOf(std::max(duration, s.audio.defaultPeriod), format->nSamplesPerSec),
                  framesOf(s.audio.defaultPeriod, format->nSamplesPerSec), double(s.audio.defaultPeriod) / 10.0);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32 *frames) override
    {
        return call("IAudioClient::GetBufferSize", [&](AudioStream &s) -> HRESULT {
            if (!frames)
                return E_POINTER;
            if (!s.initialized)
                return AUDCLNT_E_NOT_INITIALIZED;
            *frames = s.bufferFrames;
            return S_OK;
        });
    }
    // The real-time period in 100-ns units; 10000 µs reports 100000.
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME *latency) override
    {
        return call("IAudioClient::GetStreamLatency", [&](AudioStream &s) -> HRESULT {
            if (!latency)
                return E_POINTER;
            if (!s.initialized)
                return AUDCLNT_E_NOT_INITIALIZED;
            *latency = static_cast<REFERENCE_TIME>(s.tickUs * 10);
            return S_OK;
        });
    }
    // Render reports frames written but not yet mixed; capture sums every queued packet, a
    // handed-out one included.
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32 *frames) override
    {
        return call("IAudioClient::GetCurrentPadding", [&](AudioStream &s) -> HRESULT {
            if (!frames)
                return E_POINTER;
            if (!s.initialized)
                return AUDCLNT_E_NOT_INITIALIZED;
            if (s.flow == eRender) {
                *frames = s.padding;
            } else {
                UINT32 n = 0;
                for (const CapturePacket &p : s.packets)
                    n += p.frames;
                *frames = n;
            }
            return S_OK;
        });
    }
    // Only an exact sameFormat match with the mix format in shared mode is supported; no closest
    // format is ever offered. Initialize with AUTOCONVERTPCM accepts more than this reports.
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX *format,
                                                WAVEFORMATEX **closest) override
    {
        return call("IAudioClient::IsFormatSupported", [&](AudioStream &s) -> HRESULT {
            if (!format)
                return E_POINTER;
            if (closest)
                *closest = nullptr;
            const QByteArray mix = mixFormatBytes(s.audio);
            if (mode == AUDCLNT_SHAREMODE_SHARED &&
                sameFormat(*format, *reinterpret_cast<const WAVEFORMATEX *>(mix.constData())))
                return S_OK;
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        });
    }
    // The copy lives in memory from the machine's COM allocator; the engine keeps no pointer to
    // it.
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX **format) override
    {
        return call("IAudioClient::GetMixFormat", [&](AudioStream &s) -> HRESULT {
            if (!format)
                return E_POINTER;
            const QByteArray mix = mixFormatBytes(s.audio);
            void *memory = m_engine.machine().com().allocate(size_t(mix.size()));
            std::memcpy(memory, mix.constData(), size_t(mix.size()));
            *format = static_cast<WAVEFORMATEX *>(memory);
            return S_OK;
        });
    }
    // Either out pointer may be null; only both null gives E_POINTER.
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME *defaultPeriod, REFERENCE_TIME *minimumPeriod) override
    {
        return call("IAudioClient::GetDevicePeriod", [&](AudioStream &s) -> HRESULT {
            if (!defaultPeriod && !minimumPeriod)
                return E_POINTER;
            if (defaultPeriod)
                *defaultPeriod = s.audio.defaultPeriod;
            if (minimumPeriod)
                *minimumPeriod = s.audio.minimumPeriod;
            return S_OK;
        });
    }
    // The first capture tick falls one real period from now. streamStarted runs after call returns
    // because call holds the engine mutex, which streamStarted takes again and which is not
    // recursive.
    HRESULT STDMETHODCALLTYPE Start() override
    {
        const HRESULT hr = call("IAudioClient::Start", [&](AudioStream &s) -> HRESULT {
            if (!s.initialized)
                return AUDCLNT_E_NOT_INITIALIZED;
            if (s.started)
                return AUDCLNT_E_NOT_STOPPED;
            if ((s.flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) && !s.event)
                return AUDCLNT_E_EVENTHANDLE_NOT_SET;
            s.started = true;
            s.nextTickUs = double(m_engine.nowUs()) + s.tickUs;
            return S_OK;
        });
        if (SUCCEEDED(hr))
            m_engine.streamStarted(m_stream);
        return hr;
    }
    // Stopping only clears the flag; the bus notices on its next tick, and when no started stream
    // is left run removes the bus.
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        return call("IAudioClient::Stop", [&](AudioStream &s) -> HRESULT {
            if (!s.initialized)
                return AUDCLNT_E_NOT_INITIALIZED;
            if (!s.started)
                return S_FALSE;
            s.started = false;
            return S_OK;
        });
    }
    // Drops unmixed render frames and queued capture packets; sourceFrame and the loopback bytes
    // are kept.
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        return call("IAudioClient::Reset", [&](AudioStream &s) -> HRESULT {
            if (!s.initialized)
                return AUDCLNT_E_NOT_INITIALIZED;
            if (s.started)
                return AUDCLNT_E_NOT_STOPPED;
            if (s.bufferOut || s.packetOut)
                return AUDCLNT_E_BUFFER_OPERATION_PENDING;
            s.padding = 0;
            s.fifo.clear();
            s.packets.clear();
            return S_OK;
        });
    }
    // The handle is resolved before the engine lock is taken; an unknown handle or one of another
    // kind yields no event, which fails with E_INVALIDARG only after the initialization and flag
    // checks.
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE handle) override
    {
        std::shared_ptr<Event> event =
            m_engine.machine().handles().getAs<Event>(handle, KernelObject::Kind::Event);
        return call("IAudioClient::SetEventHandle", [&](AudioStream &s) -> HRESULT {
            if (!s.initialized)
                return AUDCLNT_E_NOT_INITIALIZED;
            if (!(s.flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK))
                return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
            if (!event)
                return E_INVALIDARG;
            s.event = event;
            return S_OK;
        });
    }
    // A service object of the stream's own flow is created with this client as owner; asking for
    // the other flow's interface gives E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void **ppv) override
    {
        return call("IAudioClient::GetService", [&](AudioStream &s) -> HRESULT {
            if (!ppv)
                return E_POINTER;
            *ppv = nullptr;
            if (!s.initialized)
                return AUDCLNT_E_NOT_INITIALIZED;
            if (s.flow == eRender && riid == IID_IAudioRenderClient) {
                *ppv = static_cast<IAudioRenderClient *>(new RenderClient(m_engine, m_stream, this));
                return S_OK;
            }
            if (s.flow == eCapture && riid == IID_IAudioCaptureClient) {
                *ppv = static_cast<IAudioCaptureClient *>(new CaptureClient(m_engine, m_stream, this));
                return S_OK;
            }
            return E_NOINTERFACE;
        });
    }
    // These three take no injector check, no lock and no trace.
    HRESULT STDMETHODCALLTYPE IsOffloadCapable(AUDIO_STREAM_CATEGORY, BOOL *capable) override
    {
        if (!capable)
            return E_POINTER;
        *capable = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetClientProperties(const AudioClientProperties *properties) override
    {
        return properties ? S_OK : E_POINTER;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSizeLimits(const WAVEFORMATEX *, BOOL, REFERENCE_TIME *,
                                                  REFERENCE_TIME *) override
    {
        return E_NOTIMPL;
    }
    // Needs no initialized stream: minimum and fundamental come from minimumPeriod, default and
    // maximum from defaultPeriod, at the format's rate. Example: 30000 and 100000 at 48000 Hz give
    // 144 and 480 frames.
    HRESULT STDMETHODCALLTYPE GetSharedModeEnginePeriod(const WAVEFORMATEX *format, UINT32 *defaultFrames,
                                                        UINT32 *fundamentalFrames, UINT32 *minFrames,
                                                        UINT32 *maxFrames) override
    {
        return call("IAudioClient3::GetSharedModeEnginePeriod", [&](AudioStream &s) -> HRESULT {
            if (!format || !defaultFrames || !fundamentalFrames || !minFrames || !maxFrames)
                return E_POINTER;
            const DWORD rate = format->nSamplesPerSec;
            *defaultFrames = framesOf(s.audio.defaultPeriod, rate);
            *fundamentalFrames = framesOf(s.audio.minimumPeriod, rate);
            *minFrames = framesOf(s.audio.minimumPeriod, rate);
            *maxFrames = framesOf(s.audio.defaultPeriod, rate);
            return S_OK;
        });
    }
    // The frame count uses the mix rate, not any client format.
    HRESULT STDMETHODCALLTYPE GetCurrentSharedModeEnginePeriod(WAVEFORMATEX **format, UINT32 *frames) override
    {
        return call("IAudioClient3::GetCurrentSharedModeEnginePeriod", [&](AudioStream &s) -> HRESULT {
            if (!format || !frames)
                return E_POINTER;
            const QByteArray mix = mixFormatBytes(s.audio);
            void *memory = m_engine.machine().com().allocate(size_t(mix.size()));
            std::memcpy(memory, mix.constData(), size_t(mix.size()));
            *format = static_cast<WAVEFORMATEX *>(memory);
            *frames = framesOf(s.audio.defaultPeriod, s.audio.sampleRate);
            return S_OK;
        });
    }
    // The format must equal the mix format unless the endpoint accepts any, and then passes
    // accepted with AUTOCONVERTPCM added, though the stored flags are the caller's. The period
    // must lie between the minimum and default periods in frames; the buffer is two periods.
    // Example: 240 frames at 48000 Hz gives periodUs 5000 and 480 buffer frames.
    HRESULT STDMETHODCALLTYPE InitializeSharedAudioStream(DWORD flags, UINT32 periodFrames,
                                                          const WAVEFORMATEX *format, LPCGUID) override
    {
        return call("IAudioClient3::InitializeSharedAudioStream", [&](AudioStream &s) -> HRESULT {
            if (!format)
                return E_POINTER;
            if (s.initialized)
                return AUDCLNT_E_ALREADY_INITIALIZED;
            const QByteArray mix = mixFormatBytes(s.audio);
            if (!s.audio.client3AcceptsAnyFormat &&
                !sameFormat(*format, *reinterpret_cast<const WAVEFORMATEX *>(mix.constData())))
                return AUDCLNT_E_UNSUPPORTED_FORMAT;
            if (!accepted(s, *format, flags | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM))
                return AUDCLNT_E_UNSUPPORTED_FORMAT;
            const DWORD rate = format->nSamplesPerSec;
            if (periodFrames < framesOf(s.audio.minimumPeriod, rate) ||
                periodFrames > framesOf(s.audio.defaultPeriod, rate))
                return E_INVALIDARG;
            setUp(s, *format, flags, periodFrames * 2, periodFrames,
                  rate ? 1e6 * double(periodFrames) / double(rate) : double(s.audio.defaultPeriod) / 10.0);
            return S_OK;
        });
    }

    // Runs a call under the engine's lock after the injector and the invalidation check; traces it.
    template <class F>
    HRESULT call(const char *function, F body);

private:
    // A mix-format match is always accepted; with AUTOCONVERTPCM, so is 16-bit integer or 32-bit
    // float with at least one channel, 8000 to 384000 Hz and consistent sizes. Example: 44100 Hz
    // mono 16-bit needs block align 2 and 88200 bytes per second.
    bool accepted(const AudioStream &s, const WAVEFORMATEX &f, DWORD flags) const
    {
        const QByteArray mix = mixFormatBytes(s.audio);
        if (sameFormat(f, *reinterpret_cast<const WAVEFORMATEX *>(mix.constData())))
            return true;
        if (!(flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM))
            return false;
        const int kind = sampleKind(f);
        const bool sized = (kind == WAVE_FORMAT_PCM && f.wBitsPerSample == 16) ||
                           (kind == WAVE_FORMAT_IEEE_FLOAT && f.wBitsPerSample == 32);
        return sized && f.nChannels >= 1 && f.nSamplesPerSec >= 8000 && f.nSamplesPerSec <= 384000 &&
               f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 && f.nAvgBytesPerSec == f.nBlockAlign * f.nSamplesPerSec;
    }
    // The buffer is zeroed at bufferFrames times blockAlign bytes; render streams get a record
    // now, so renderStreams lists them before they write anything.
    void setUp(AudioStream &s, const WAVEFORMATEX &f, DWORD flags, UINT32 bufferFrames, UINT32 periodFrames,
               double periodUs)
    {
        s.initialized = true;
        s.format = formatBytes(f);
        s.blockAlign = f.nBlockAlign;
        s.channels = f.nChannels;
        s.bits = f.wBitsPerSample;
        s.rate = f.nSamplesPerSec;
        s.kind = sampleKind(f);
        s.flags = flags;
        s.bufferFrames = bufferFrames;
        s.periodFrames = periodFrames;
        s.periodUs = periodUs;
        s.tickUs = periodUs / (s.audio.clockRate > 0 ? s.audio.clockRate : 1.0);
        s.buffer = QByteArray(int(bufferFrames * s.blockAlign), '\0');
        if (s.flow == eRender)
            m_engine.addRecordLocked(s);
    }

    AudioEngine &m_engine;
    std::shared_ptr<AudioStream> m_stream;
};

// An injected result skips the lock, the invalidation check and the body; the trace is recorded
// after the lock is let go.
template <class F>
HRESULT AudioClient::call(const char *function, F body)
{
    Machine &m = m_engine.machine();
    auto engine = [this]() -> AudioEngine & { return m_engine; };
    HRESULT hr;
    if (auto f = m.injector().check(function, m_stream->endpointId)) {
        hr = f->result;
    } else {
        std::lock_guard<std::mutex> lock(engine().mutex());
        hr = m_stream->invalidated ? AUDCLNT_E_DEVICE_INVALIDATED : body(*m_stream);
    }
    m.trace().record(function, m_stream->endpointId, hr);
    return hr;
}

// The same sequence as AudioClient::call, for the service objects, which reach the stream
// directly.
template <class F>
HRESULT serviceCall(AudioEngine &engine, AudioStream &stream, const char *function, F body)
{
    Machine &m = engine.machine();
    auto engineRef = [&engine]() -> AudioEngine & { return engine; };
    HRESULT hr;
    if (auto f = m.injector().check(function, stream.endpointId)) {
        hr = f->result;
    } else {
        std::lock_guard<std::mutex> lock(engineRef().mutex());
        hr = stream.invalidated ? AUDCLNT_E_DEVICE_INVALIDATED : body(stream);
    }
    m.trace().record(function, stream.endpointId, hr);
    return hr;
}

// Always hands out the start of the buffer, with up to bufferFrames minus padding frames. Example:
// 960 buffer frames with 500 pending allow 460. Since ReleaseBuffer never adds more than was free,
// padding never exceeds bufferFrames and the subtraction cannot wrap.
HRESULT RenderClient::GetBuffer(UINT32 n, BYTE **ppData)
{
    return serviceCall(m_engine, *m_stream, "IAudioRenderClient::GetBuffer", [&](AudioStream &s) -> HRESULT {
        if (!ppData)
            return E_POINTER;
        *ppData = nullptr;
        if (s.bufferOut)
            return AUDCLNT_E_OUT_OF_ORDER;
        if (n > s.bufferFrames - s.padding)
            return AUDCLNT_E_BUFFER_TOO_LARGE;
        s.bufferOut = true;
        s.requested = n;
        *ppData = reinterpret_cast<BYTE *>(s.buffer.data());
        return S_OK;
    });
}

// Releasing 0 frames with no buffer out succeeds. A silent release zeroes the n frames before they
// are recorded and queued; the frames are copied into fifo, so the buffer can be handed out again.
HRESULT RenderClient::ReleaseBuffer(UINT32 n, DWORD flags)
{
    return serviceCall(m_engine, *m_stream, "IAudioRenderClient::ReleaseBuffer", [&](AudioStream &s) -> HRESULT {
        if (!s.bufferOut)
            return n == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
        if (n > s.requested)
            return AUDCLNT_E_INVALID_SIZE;
        s.bufferOut = false;
        const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
        if (silent)
            std::memset(s.buffer.data(), 0, size_t(n) * s.blockAlign);
        m_engine.recordRender(s, n, silent, reinterpret_cast<const BYTE *>(s.buffer.constData()));
        s.fifo.append(s.buffer.constData(), int(n * s.blockAlign));
        s.padding += n;
        return S_OK;
    });
}

// An empty queue gives the success code AUDCLNT_S_BUFFER_EMPTY with null data and zero counts. A
// packet without data is handed out as zeros. The device position is sourceFrame, which already
// counts packets still queued behind this one; the QPC position is nowUs in 100-ns units.
HRESULT CaptureClient::GetBuffer(BYTE **ppData, UINT32 *pFrames, DWORD *pFlags, UINT64 *pDevicePosition,
                                 UINT64 *pQpcPosition)
{
    return serviceCall(m_engine, *m_stream, "IAudioCaptureClient::GetBuffer", [&](AudioStream &s) -> HRESULT {
        if (!ppData || !pFrames || !pFlags)
            return E_POINTER;
        if (s.packetOut)
            return AUDCLNT_E_OUT_OF_ORDER;
        if (s.packets.empty()) {
            *ppData = nullptr;
            *pFrames = 0;
            *pFlags = 0;
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        const CapturePacket &p = s.packets.front();
        s.handed = p.data.isEmpty() ? QByteArray(int(p.frames * s.blockAlign), '\0') : p.data;
        *ppData = reinterpret_cast<BYTE *>(s.handed.data());
        *pFrames = p.frames;
        *pFlags = p.flags;
        if (pDevicePosition)
            *pDevicePosition = s.sourceFrame;
        if (pQpcPosition)
            *pQpcPosition = static_cast<UINT64>(m_engine.nowUs() * 10);
        s.packetOut = true;
        return S_OK;
    });
}

// Releasing 0 keeps the packet for the next GetBuffer; any other count must be the whole packet.
HRESULT CaptureClient::ReleaseBuffer(UINT32 n)
{
    return serviceCall(m_engine, *m_stream, "IAudioCaptureClient::ReleaseBuffer", [&](AudioStream &s) -> HRESULT {
        if (!s.packetOut)
            return AUDCLNT_E_OUT_OF_ORDER;
        if (n != 0 && n != s.packets.front().frames)
            return AUDCLNT_E_INVALID_SIZE;
        s.packetOut = false;
        if (n != 0)
            s.packets.pop_front();
        return S_OK;
    });
}

HRESULT CaptureClient::GetNextPacketSize(UINT32 *pFrames)
{
    return serviceCall(m_engine, *m_stream, "IAudioCaptureClient::GetNextPacketSize", [&](AudioStream &s) -> HRESULT {
        if (!pFrames)
            return E_POINTER;
        *pFrames = s.packets.empty() ? 0 : s.packets.front().frames;
        return S_OK;
    });
}

} // namespace

// ---- AudioEngine ---------------------------------------------------------------------------

AudioEngine::AudioEngine(Machine &machine) : m_machine(machine)
{
    // The thread starts at once and runs until the destructor sets m_stop.
    m_thread = std::thread([this] { run(); });
}

// m_stop is set under the lock so run cannot check it and then miss the wakeup.
AudioEngine::~AudioEngine()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

int64_t AudioEngine::nowUs() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - kEpoch).count();
}

// Registers the IAudioClient activator with the endpoints, along with the state it requires and
// the error it refuses with otherwise, and has streams invalidated when an endpoint leaves the
// active state.
void AudioEngine::registerActivator()
{
    AudioEngine *engine = this;
    m_machine.endpoints().addActivator(
        IID_IAudioClient, QStringLiteral("IAudioClient"), DEVICE_STATE_ACTIVE, AUDCLNT_E_DEVICE_INVALIDATED,
        [engine](const QString &endpointId, REFIID iid, void **ppInterface) -> HRESULT {
            // Endpoint IDs with this prefix get a capture stream; every other ID gets a render
            // stream.
            const bool capture = endpointId.startsWith(QLatin1String("{0.0.1."));
            std::shared_ptr<AudioStream> stream = engine->createStream(endpointId, capture ? eCapture : eRender);
            auto *client = new AudioClient(*engine, std::move(stream));
            const HRESULT hr = client->QueryInterface(iid, ppInterface);
            // The Release balances the creation reference, so when QueryInterface fails the client
            // is destroyed and its destructor drops the new stream.
            client->Release();
            return hr;
        });
    m_machine.endpoints().setLeftActiveObserver([engine](const QString &id) { engine->endpointLeftActive(id); });
}

std::shared_ptr<AudioStream> AudioEngine::createStream(const QString &endpointId, EDataFlow flow)
{
    auto stream = std::make_shared<AudioStream>();
    stream->endpointId = endpointId;
    stream->flow = flow;
    // The endpoint's audio settings are copied into the stream now; later changes to the endpoint
    // do not reach it.
    stream->audio = m_machine.endpoints().audio(endpointId);
    std::lock_guard<std::mutex> lock(m_mutex);
    stream->id = m_nextId++;
    m_streams.append(stream);
    return stream;
}

// Also called with null just to clean up. A stream whose use_count is 1 is held by the engine list
// alone, so its client is gone; render ones are first forgotten by their bus's mixer.
void AudioEngine::streamStarted(const std::shared_ptr<AudioStream> &stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Streams whose client is gone (only the engine holds them) are dropped here too.
    for (const std::shared_ptr<AudioStream> &s : qAsConst(m_streams)) {
        if (s.use_count() == 1 && s->flow == eRender) {
            if (const std::shared_ptr<RenderBus> bus = m_buses.value(s->endpointId))
                bus->mixer.forget(s->id);
        }
    }
    m_streams.erase(std::remove_if(m_streams.begin(), m_streams.end(),
                                   [](const std::shared_ptr<AudioStream> &s) { return s.use_count() == 1; }),
                    m_streams.end());
    if (!stream)
        return;
    if (stream->flow == eRender) {
        // The endpoint's engine runs while one of its render streams is started; a stream with a
        // shorter period makes it run at that period.
        std::shared_ptr<RenderBus> &bus = m_buses[stream->endpointId];
        if (!bus) {
            bus = std::make_shared<RenderBus>(stream->endpointId, stream->audio, stream->periodUs);
            bus->nextTickUs = double(nowUs()) + bus->tickUs();
        } else if (stream->periodUs < bus->mixer.periodUs()) {
            bus->mixer.setPeriodUs(stream->periodUs);
        }
    }
    m_wake.notify_all();
}

// A record is made once per stream ID; only the kRecordedStreams most recent IDs are kept, the
// oldest evicted first.
void AudioEngine::addRecordLocked(AudioStream &s)
{
    std::shared_ptr<Record> &record = m_records[s.id];
    if (record)
        return;
    record = std::make_shared<Record>();
    record->info = {s.id, s.endpointId, reinterpret_cast<const WAVEFORMATEX *>(s.format.constData())->wFormatTag,
                    s.channels, s.rate, s.bits, s.blockAlign, false, false};
    m_recordOrder.append(s.id);
    while (m_recordOrder.size() > kRecordedStreams)
        m_records.remove(m_recordOrder.takeFirst());
}

// The tap sees every non-empty release even when recording is off. Blocks are trimmed from the
// oldest while over m_recordSeconds times the rate, but the newest is kept even alone; 120 s at
// 48000 Hz allows 5,760,000 frames.
void AudioEngine::recordRender(AudioStream &s, UINT32 frames, bool silent, const BYTE *data)
{
    // The engine's lock is held.
    if (frames == 0)
        return;
    if (m_tap) {
        addRecordLocked(s);
        m_tap(m_records[s.id]->info, data, frames);
    }
    if (m_recordSeconds <= 0)
        return;
    addRecordLocked(s);
    const std::shared_ptr<Record> &record = m_records[s.id];
    RenderedBlock block;
    block.timeUs = nowUs();
    block.frames = frames;
    block.silent = silent;
    block.data = QByteArray(reinterpret_cast<const char *>(data), int(frames * s.blockAlign));
    record->blocks.append(std::move(block));
    record->frames += frames;
    const int64_t limit = int64_t(m_recordSeconds) * qMax<DWORD>(s.rate, 1);
    while (record->frames > limit && record->blocks.size() > 1) {
        record->frames -= record->blocks.first().frames;
        record->blocks.removeFirst();
    }
}

// Streams in record order, all endpoints when endpointId is empty. started and invalidated come
// from the live stream and stay false once it has left the list.
QVector<RenderStreamInfo> AudioEngine::renderStreams(const QString &endpointId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QVector<RenderStreamInfo> out;
    for (int id : m_recordOrder) {
        RenderStreamInfo info = m_records.value(id)->info;
        if (!endpointId.isEmpty() && info.endpointId != endpointId)
            continue;
        for (const std::shared_ptr<AudioStream> &s : m_streams) {
            if (s->id == id) {
                info.started = s->started;
                info.invalidated = s->invalidated;
            }
        }
        out.append(info);
    }
    return out;
}

int AudioEngine::latestRenderStream(const QString &endpointId) const
{
    const QVector<RenderStreamInfo> streams = renderStreams(endpointId);
    // The last recorded stream of the endpoint, or 0 when there is none.
    return streams.isEmpty() ? 0 : streams.last().id;
}

QVector<RenderedBlock> AudioEngine::renderedBlocks(int streamId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::shared_ptr<Record> record = m_records.value(streamId);
    return record ? record->blocks : QVector<RenderedBlock>();
}

QByteArray AudioEngine::renderedAudio(int streamId, bool withSilence) const
{
    QByteArray out;
    // Concatenates the recorded bytes; without withSilence, blocks released as silent are left
    // out.
    for (const RenderedBlock &b : renderedBlocks(streamId)) {
        if (withSilence || !b.silent)
            out += b.data;
    }
    return out;
}

// Zero or less stops recording new blocks; blocks already kept stay.
void AudioEngine::setRecordLimitSeconds(int seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recordSeconds = seconds;
}

void AudioEngine::clearRecords()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
    m_recordOrder.clear();
    m_played.clear();
}

void AudioEngine::setCaptureSource(const QString &endpointId, const CaptureSource &source)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Applies from the next tick to every capture stream of the endpoint, started ones included;
    // an endpoint with no source reads as kind None, which leaves loopback or nothing.
    m_sources.insert(endpointId, source);
}

// Appends to every initialized, valid capture stream of the endpoint, started or not, signals each
// one's event once and returns how many streams got the packets.
int AudioEngine::pushCapturePackets(const QString &endpointId, const QVector<CapturePacket> &packets)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const std::shared_ptr<AudioStream> &s : m_streams) {
        if (s->endpointId != endpointId || s->flow != eCapture || !s->initialized || s->invalidated)
            continue;
        for (const CapturePacket &p : packets)
            s->packets.push_back(p);
        if (s->event)
            s->event->set();
        ++n;
    }
    return n;
}

int AudioEngine::captureStreamCount(const QString &endpointId, bool startedOnly) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const std::shared_ptr<AudioStream> &s : m_streams) {
        // use_count above 1 leaves out streams whose client is gone but which no cleanup pass has
        // removed yet.
        if (s->endpointId == endpointId && s->flow == eCapture && s->initialized && !s->invalidated &&
            (!startedOnly || s->started) && s.use_count() > 1)
            ++n;
    }
    return n;
}

// Includes invalidated streams and any not yet cleaned up.
QVector<QByteArray> AudioEngine::streamFormats(const QString &endpointId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QVector<QByteArray> out;
    for (const std::shared_ptr<AudioStream> &s : m_streams) {
        if (s->endpointId == endpointId && s->initialized)
            out.append(s->format);
    }
    return out;
}

void AudioEngine::setRenderTap(RenderTap tap)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tap = std::move(tap);
}

void AudioEngine::setVolumeReadHook(VolumeReadHook hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_volumeReadHook = std::move(hook);
}

void AudioEngine::setLoopback(Loopback loopback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loopback = std::move(loopback);
}

// Each stream is invalidated once; its event is signalled only if the endpoint asks for that.
// Removing the bus stops the mixing at once; records stay.
void AudioEngine::endpointLeftActive(const QString &endpointId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::shared_ptr<AudioStream> &s : m_streams) {
        if (s->endpointId != endpointId || s->invalidated)
            continue;
        s->invalidated = true;
        if (s->event && s->audio.signalOnInvalidate)
            s->event->set();
    }
    m_buses.remove(endpointId);
}

// Streams stay listed because their clients still hold them; only their state changes. Taps and
// hooks stay set, and the record limit goes back to 120 seconds.
void AudioEngine::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::shared_ptr<AudioStream> &s : m_streams) {
        if (!s->invalidated) {
            s->invalidated = true;
            if (s->event && s->audio.signalOnInvalidate)
                s->event->set();
        }
    }
    m_buses.clear();
    m_records.clear();
    m_recordOrder.clear();
    m_played.clear();
    m_sources.clear();
    m_recordSeconds = 120;
}

QVector<PlayedBlock> AudioEngine::playedBlocks(const QString &endpointId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::shared_ptr<PlayedRecord> record = m_played.value(endpointId);
    // A list of its own, copied under the lock: one that shared the record's would be copied
    // (detached) on the caller's thread while the audio thread appends to the record.
    return record ? QVector<PlayedBlock>(record->blocks.cbegin(), record->blocks.cend()) : QVector<PlayedBlock>();
}

QByteArray AudioEngine::playedAudio(const QString &endpointId) const
{
    QByteArray out;
    for (const PlayedBlock &b : playedBlocks(endpointId))
        out += b.data;
    return out;
}

// Returns an increasing ID that removeOutputTap takes.
int AudioEngine::addOutputTap(OutputTap tap)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int id = m_nextTap++;
    m_outputTaps.insert(id, std::move(tap));
    return id;
}

void AudioEngine::removeOutputTap(int id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outputTaps.remove(id);
}

// running reports whether the endpoint has any started, valid render stream; when it has none, run
// removes the bus. Each stream gives at most one period of what it wrote, as the mixer asks at the
// stream's rate, and its event is signalled on every tick even when nothing was taken.
void AudioEngine::busTickLocked(RenderBus &bus, bool &running)
{
    running = false;
    EndpointMixer &mixer = bus.mixer;
    for (const std::shared_ptr<AudioStream> &p : qAsConst(m_streams)) {
        AudioStream &s = *p;
        if (s.flow != eRender || !s.started || s.invalidated || s.endpointId != mixer.endpointId())
            continue;
        running = true;
        // Padding drains at the mix rate: one period of what the stream wrote.
        const UINT32 consumed = std::min(s.padding, mixer.framesWanted(s.id, s.rate));
        s.padding -= consumed;
        const int bytes = int(consumed * s.blockAlign);
        mixer.add(s.id, s.pcmFormat(), s.fifo.constData(), consumed);
        s.fifo.remove(0, bytes);
        if (s.event)
            s.event->set();
    }
    if (!running)
        return;

    UINT32 frames = 0;
    // Driver endpoints mix at gain 1 because the driver applies their volume; others use the
    // volume and mute refreshVolumes last read.
    const float gain = !bus.engineVolume() ? 1.0f : (bus.muted ? 0.0f : bus.volume);
    const QByteArray mixed = mixer.mix(gain, frames);
    // A tick that mixes nothing makes no block, no tap call and no loopback.
    if (frames == 0)
        return;

    PlayedBlock block{nowUs(), frames, mixer.channels(), mixer.rate(), mixed};
    for (const OutputTap &tap : qAsConst(m_outputTaps))
        tap(mixer.endpointId(), block);
    // Played audio is trimmed the same way as rendered audio, by whole blocks, per endpoint.
    if (m_recordSeconds > 0) {
        std::shared_ptr<PlayedRecord> &record = m_played[mixer.endpointId()];
        if (!record)
            record = std::make_shared<PlayedRecord>();
        record->frames += frames;
        record->blocks.append(std::move(block));
        const int64_t limit = int64_t(m_recordSeconds) * mixer.rate();
        while (record->frames > limit && record->blocks.size() > 1) {
            record->frames -= record->blocks.first().frames;
            record->blocks.removeFirst();
        }
    }

    // Only driver endpoints go on to the loopback.
    if (bus.audio.filter.isEmpty())
        return;
    // Converted to the driver format once, then handed to the loopback callback and appended to
    // every matching capture stream.
    const QByteArray pcm = mixer.toDriverFormat(mixed);
    if (m_loopback)
        m_loopback(bus.audio.filter, pcm);
    // The driver carries a render twin's audio to its capture endpoint.
    const QString captureFilter = LumekoDriver::loopbackFilter(bus.audio.filter);
    if (captureFilter.isEmpty() || !m_machine.driver().installed())
        return;
    for (const std::shared_ptr<AudioStream> &p : qAsConst(m_streams)) {
        AudioStream &s = *p;
        if (s.flow != eCapture || !s.started || s.invalidated || s.audio.filter != captureFilter)
            continue;
        s.loopback += pcm;
        // One second of 48000 Hz stereo 16-bit, 192000 bytes; older bytes are dropped when a
        // capture stream falls that far behind.
        constexpr int kSecond = 48000 * 4;
        if (s.loopback.size() > kSecond)
            s.loopback.remove(0, s.loopback.size() - kSecond);
    }
}

// A configured source takes precedence over loopback; each tick makes at most one packet, and the
// event is signalled even when none was made.
void AudioEngine::tickLocked(AudioStream &s)
{
    // Capture: one period from the endpoint's source, or what the driver looped back to it.
    const CaptureSource source = m_sources.value(s.endpointId);
    if (source.kind != CaptureSource::None && s.periodFrames > 0) {
        CapturePacket p;
        p.frames = s.periodFrames;
        p.flags = source.kind == CaptureSource::SilentFlag ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
        fillSource(s, source, p.data, p.frames, s.sourceFrame);
        s.sourceFrame += p.frames;
        s.packets.push_back(std::move(p));
    } else if (!s.audio.filter.isEmpty() && !s.loopback.isEmpty() && s.periodFrames > 0 && s.rate > 0) {
        // One period's worth of the loop; more when it has fallen behind, so that it keeps up.
        s.loopbackOwed += double(s.periodFrames) * 48000.0 / double(s.rate);
        int want = static_cast<int>(s.loopbackOwed);
        s.loopbackOwed -= want;
        const int available = s.loopback.size() / 4;
        // Catch-up: with more than twice the owed amount queued, all but one tick's worth is
        // taken. Example: want 480 and 2000 available takes 1520, leaving 480.
        if (available > 2 * want)
            want = available - want;
        const int take = std::min(available, want) * 4;
        CapturePacket p;
        p.data = convertPcm(PcmFormat::driver(), s.loopback.left(take), s.pcmFormat(), s.loopbackPosition);
        s.loopback.remove(0, take);
        // Frames come from the converted size; a packet of zero frames is not queued, though its
        // bytes were taken from the loop.
        p.frames = UINT32(p.data.size() / qMax<int>(s.blockAlign, 1));
        if (p.frames > 0) {
            s.sourceFrame += p.frames;
            s.packets.push_back(std::move(p));
        }
    }
    // A capture buffer holds about a second; older packets are lost, as on an overrun.
    while (s.packets.size() > 100 && !s.packetOut)
        s.packets.pop_front();
    if (s.event)
        s.event->set();
}

// The endpoints' lock must be taken before the engine's, so the engine lock is let go while
// volumes are read; the hook is copied and called unlocked. Each bus is looked up again after
// relocking, since it may have been removed meanwhile.
void AudioEngine::refreshVolumes(std::unique_lock<std::mutex> &lock, double now)
{
    // The endpoints keep the volumes under their own lock, which is taken before the engine's.
    QStringList ids;
    for (const std::shared_ptr<RenderBus> &bus : qAsConst(m_buses)) {
        if (bus->engineVolume() && bus->nextTickUs <= now)
            ids.append(bus->mixer.endpointId());
    }
    if (ids.isEmpty())
        return;
    QVector<QPair<float, bool>> levels;
    const VolumeReadHook hook = m_volumeReadHook;
    lock.unlock();
    if (hook)
        hook();
    for (const QString &id : qAsConst(ids))
        levels.append({m_machine.endpoints().volume(id), m_machine.endpoints().muted(id)});
    lock.lock();
    for (int i = 0; i < ids.size(); ++i) {
        if (const std::shared_ptr<RenderBus> bus = m_buses.value(ids.at(i))) {
            bus->volume = levels.at(i).first;
            bus->muted = levels.at(i).second;
        }
    }
}

// The whole loop runs under the engine mutex, which wait_until lets go while sleeping; with
// nothing due, it wakes at most a second later.
void AudioEngine::run()
{
    nameThisThread("sim-audio");
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        // The volumes are read for the endpoints due at the time the pass then plays at: read for an
        // earlier time, an endpoint that fell due in between would be played at a volume never read.
        const double now = double(nowUs());
        refreshVolumes(lock, now);
        double next = now + 1e6;
        // Render endpoints first, so that a capture tick due at the same time finds what they looped back.
        for (auto it = m_buses.begin(); it != m_buses.end();) {
            RenderBus &bus = **it;
            bool running = true;
            bool played = false;
            if (bus.nextTickUs <= now) {
                busTickLocked(bus, running);
                bus.nextTickUs += bus.tickUs();
                played = true;
            }
            if (!running) {
                it = m_buses.erase(it);
                continue;
            }
            // A pass that comes late plays one period, as the device's engine does: the periods it
            // missed are lost to the endpoint (a glitch), not taken from the streams back to back,
            // which would drain every stream's buffer at once and leave each of them to underrun.
            // Late is counted from the time it played at, not from the pass's start: the lock is let
            // go while the volumes are read, and the wait for it again may have lasted periods.
            if (played) {
                // Example: tick 10000 µs, next due 1,020,000, played at 1,045,000; ceil(2.5) = 3
                // periods moves it to 1,050,000. The 1e-9 makes a tick due exactly at playedAt
                // move one more period ahead.
                const double playedAt = double(nowUs());
                if (bus.nextTickUs <= playedAt)
                    bus.nextTickUs += bus.tickUs() * std::ceil((playedAt - bus.nextTickUs) / bus.tickUs() + 1e-9);
            }
            next = std::min(next, bus.nextTickUs);
            ++it;
        }
        for (const std::shared_ptr<AudioStream> &s : m_streams) {
            if (s->flow != eCapture || !s->started || s->invalidated)
                continue;
            int ticks = 0;
            // At most 8 capture ticks catch up per pass; a stream still behind after that is moved
            // to one period from now and the rest is lost.
            while (s->nextTickUs <= now && ticks++ < 8) {
                tickLocked(*s);
                s->nextTickUs += s->tickUs;
            }
            if (s->nextTickUs <= now)
                s->nextTickUs = now + s->tickUs;
            next = std::min(next, s->nextTickUs);
        }
        // Start, stream cleanup and the destructor notify m_wake to end the wait early.
        m_wake.wait_until(lock, kEpoch + std::chrono::microseconds(static_cast<int64_t>(next)));
    }
}

} // namespace sim
