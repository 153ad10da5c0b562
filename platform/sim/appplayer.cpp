/*
 * Plays one simulated application's render stream. start() sets up the source and the frame limit,
 * then a worker thread opens the endpoint through COM and WASAPI. The thread reports S_OK or the
 * failing call through a promise that start() waits on. After that the thread loops in run(),
 * which tops up the endpoint buffer with fill() on each event or 100 ms timeout, until stop() or
 * the limit. m_stop, m_finished and m_frames are atomics read by callers on other threads;
 * m_position is advanced only by the worker.
 */
#include "appplayer.h"

#include "threadname.h"

#include <QtMath>
#include <cstring>
#include <future>

namespace sim {

struct AppPlayer::Stream {
    IMMDeviceEnumerator *enumerator = nullptr;
    IMMDevice *device = nullptr;
    IAudioClient *client = nullptr;
    IAudioRenderClient *render = nullptr;
    HANDLE event = nullptr;
    UINT32 bufferFrames = 0;

    // Stops the client before releasing anything, then releases in reverse order of acquisition.
    // Any member may still be null when opening failed partway.
    ~Stream()
    {
        if (client)
            client->Stop();
        if (render)
            render->Release();
        if (client)
            client->Release();
        if (device)
            device->Release();
        if (enumerator)
            enumerator->Release();
        if (event)
            CloseHandle(event);
    }
};

AppPlayer::~AppPlayer()
{
    stop();
}

HRESULT AppPlayer::start(const QString &endpointId, const Source &source, QString *failedCall)
{
    // Stops and joins any earlier stream first, so one player has at most one thread.
    stop();
    m_source = source;
    m_stop = false;
    m_finished = false;
    m_frames = 0;
    m_position = 0;
    const PcmFormat &f = m_source.format;
    // Frames to play. A duration wins: 500 ms at 48000 Hz gives 24000. Otherwise a non-looping PCM
    // source plays its data once, bytes divided by the block align (taken as at least 1). Anything
    // else gives -1, no limit.
    m_limit = m_source.durationMs > 0 ? int64_t(m_source.durationMs) * f.rate / 1000
              : m_source.kind == Source::Pcm && !m_source.loop ? m_source.pcm.size() / qMax(f.blockAlign(), 1)
                                                                : -1;

    std::promise<std::pair<HRESULT, QString>> opened;
    std::future<std::pair<HRESULT, QString>> result = opened.get_future();
    // opened is captured by reference because start() blocks on its future below, and each path of
    // the thread sets it exactly once, before run().
    m_thread = std::thread([this, endpointId, &opened] {
        nameThisThread("sim-app");
        const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        auto stream = std::make_unique<Stream>();
        // Failure path: frees whatever was opened, undoes CoInitializeEx only if it succeeded,
        // marks the player finished and hands the HRESULT and the call's name to start().
        const auto fail = [&](HRESULT hr, const char *call) {
            stream.reset();
            if (SUCCEEDED(co))
                CoUninitialize();
            m_finished = true;
            opened.set_value({hr, QString::fromLatin1(call)});
        };
        HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                      reinterpret_cast<void **>(&stream->enumerator));
        if (FAILED(hr))
            return fail(hr, "CoCreateInstance");
        hr = stream->enumerator->GetDevice(endpointId.toStdWString().c_str(), &stream->device);
        if (FAILED(hr))
            return fail(hr, "IMMDeviceEnumerator::GetDevice");
        hr = stream->device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void **>(&stream->client));
        if (FAILED(hr))
            return fail(hr, "IMMDevice::Activate");
        const PcmFormat &f = m_source.format;
        WAVEFORMATEX format{};
        format.wFormatTag = WORD(f.kind);
        format.nChannels = WORD(f.channels);
        format.nSamplesPerSec = f.rate;
        format.wBitsPerSample = WORD(f.bits);
        format.nBlockAlign = WORD(f.blockAlign());
        format.nAvgBytesPerSec = format.nBlockAlign * f.rate;
        // The buffer length is bufferMs in 100-ns units, so 40 ms gives 400000. AUTOCONVERTPCM
        // lets the engine take the source's format even when it differs from the mix format.
        hr = stream->client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                        AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                            AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                        REFERENCE_TIME(m_source.bufferMs) * 10000, 0, &format, nullptr);
        if (FAILED(hr))
            return fail(hr, "IAudioClient::Initialize");
        stream->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        hr = stream->client->SetEventHandle(stream->event);
        if (FAILED(hr))
            return fail(hr, "IAudioClient::SetEventHandle");
        hr = stream->client->GetBufferSize(&stream->bufferFrames);
        if (FAILED(hr))
            return fail(hr, "IAudioClient::GetBufferSize");
        hr = stream->client->GetService(IID_IAudioRenderClient, reinterpret_cast<void **>(&stream->render));
        if (FAILED(hr))
            return fail(hr, "IAudioClient::GetService");
        hr = stream->client->Start();
        if (FAILED(hr))
            return fail(hr, "IAudioClient::Start");
        opened.set_value({S_OK, QString()});
        run(stream.get());
        stream.reset();
        if (SUCCEEDED(co))
            CoUninitialize();
        m_finished = true;
    });
    // On failure the thread has already left its body, so the join returns at once. On success the
    // thread keeps running until stop().
    const auto [hr, call] = result.get();
    if (FAILED(hr)) {
        m_thread.join();
        if (failedCall)
            *failedCall = call;
    }
    return hr;
}

void AppPlayer::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void AppPlayer::run(Stream *s)
{
    while (!m_stop) {
        UINT32 padding = 0;
        if (FAILED(s->client->GetCurrentPadding(&padding)))
            return;
        // Free room in the buffer, clipped to what the limit leaves. With 960 frames of buffer,
        // 400 of padding and 100 left to play, 100 frames are written.
        UINT32 frames = s->bufferFrames - padding;
        if (m_limit >= 0)
            frames = UINT32(qMin<int64_t>(frames, m_limit - m_position));
        // Once the limit is reached nothing more is written, and the loop ends only when the
        // padding has drained to zero.
        if (m_limit >= 0 && m_position >= m_limit) {
            // Played out: wait until the endpoint has taken the rest, as a player does before it closes.
            if (padding == 0)
                return;
        } else if (frames > 0) {
            BYTE *data = nullptr;
            if (FAILED(s->render->GetBuffer(frames, &data)))
                return;
            fill(data, frames);
            if (FAILED(s->render->ReleaseBuffer(frames, 0)))
                return;
            m_frames += frames;
        }
        // The 100 ms timeout lets the loop notice m_stop and a drained buffer even when no event
        // arrives.
        WaitForSingleObject(s->event, 100);
    }
}

void AppPlayer::fill(BYTE *data, UINT32 frames)
{
    const PcmFormat &f = m_source.format;
    const int align = f.blockAlign();
    if (m_source.kind == Source::Pcm) {
        const int total = m_source.pcm.size() / qMax(align, 1);
        for (UINT32 i = 0; i < frames; ++i) {
            // PCM frames are read at m_position modulo the data's frame count, which repeats the
            // data when looping; a non-looping source is held to one pass by m_limit. Empty PCM
            // writes silence.
            const int at = total > 0 ? int(m_position % total) : 0;
            if (total > 0)
                std::memcpy(data + i * align, m_source.pcm.constData() + at * align, size_t(align));
            else
                std::memset(data + i * align, 0, size_t(align));
            ++m_position;
        }
        return;
    }
    for (UINT32 i = 0; i < frames; ++i, ++m_position) {
        // The phase comes from the absolute frame position, so the tone carries on smoothly across
        // buffers. Every channel gets the same sample.
        const double v = m_source.amplitude * std::sin(2 * M_PI * m_source.frequency * double(m_position) / f.rate);
        for (int c = 0; c < f.channels; ++c) {
            BYTE *p = data + i * align + c * (f.bits / 8);
            if (f.kind == WAVE_FORMAT_IEEE_FLOAT) {
                const float x = float(v);
                std::memcpy(p, &x, 4);
            } else {
                // 16-bit samples are rounded and clamped to the int16 range. Amplitude 0.25 peaks
                // at 8192 (0.25 × 32767 = 8191.75, rounded).
                const int16_t x = static_cast<int16_t>(qBound(-32768.0, std::nearbyint(v * 32767.0), 32767.0));
                std::memcpy(p, &x, 2);
            }
        }
    }
}

} // namespace sim
