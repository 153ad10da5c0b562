/*
 * Runs one simulated application's capture stream on a worker thread. start() returns at once,
 * while the thread opens the endpoint through COM and WASAPI and sets a promise with S_OK or the
 * failing call; waitUntilOpen() reads that promise. Once the stream is open, run() drains every
 * packet to the sink on each event or 100 ms timeout. It stops at stop(), at a failing call or
 * when the endpoint is invalidated, and m_finished is set after any of these.
 */
#include "apprecorder.h"

#include "threadname.h"

#include <QByteArray>

namespace sim {

struct AppRecorder::Stream {
    IMMDeviceEnumerator *enumerator = nullptr;
    IMMDevice *device = nullptr;
    IAudioClient *client = nullptr;
    IAudioCaptureClient *capture = nullptr;
    HANDLE event = nullptr;

    // Stops the client before releasing, then releases in reverse order of acquisition. Members
    // left null by a failed open are skipped.
    ~Stream()
    {
        if (client)
            client->Stop();
        if (capture)
            capture->Release();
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

AppRecorder::~AppRecorder()
{
    stop();
}

void AppRecorder::start(const QString &endpointId, const PcmFormat &format, Sink sink)
{
    // A running recorder is stopped and joined before its format and sink are replaced, so the old
    // thread never sees the new sink.
    stop();
    m_format = format;
    m_sink = std::move(sink);
    m_stop = false;
    m_finished = false;
    // The promise is shared with the thread because start() returns before it is set. m_opened is
    // a shared_future, so waitUntilOpen() can be called more than once and gets the same result
    // each time.
    auto opened = std::make_shared<std::promise<std::pair<HRESULT, QString>>>();
    m_opened = opened->get_future().share();
    m_thread = std::thread([this, endpointId, opened] {
        nameThisThread("sim-recorder");
        const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        auto stream = std::make_unique<Stream>();
        // Failure path: frees what was opened, undoes CoInitializeEx only if it succeeded, marks
        // the recorder finished and publishes the HRESULT with the call's name.
        const auto fail = [&](HRESULT hr, const char *call) {
            stream.reset();
            if (SUCCEEDED(co))
                CoUninitialize();
            m_finished = true;
            opened->set_value({hr, QString::fromLatin1(call)});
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
        WAVEFORMATEX wave{};
        wave.wFormatTag = WORD(m_format.kind);
        wave.nChannels = WORD(m_format.channels);
        wave.nSamplesPerSec = m_format.rate;
        wave.wBitsPerSample = WORD(m_format.bits);
        wave.nBlockAlign = WORD(m_format.blockAlign());
        wave.nAvgBytesPerSec = wave.nBlockAlign * m_format.rate;
        // A buffer of 200 ms, as recording applications ask for.
        hr = stream->client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                        AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                            AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                        2000000, 0, &wave, nullptr);
        if (FAILED(hr))
            return fail(hr, "IAudioClient::Initialize");
        stream->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        hr = stream->client->SetEventHandle(stream->event);
        if (FAILED(hr))
            return fail(hr, "IAudioClient::SetEventHandle");
        hr = stream->client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void **>(&stream->capture));
        if (FAILED(hr))
            return fail(hr, "IAudioClient::GetService");
        hr = stream->client->Start();
        if (FAILED(hr))
            return fail(hr, "IAudioClient::Start");
        opened->set_value({S_OK, QString()});
        run(stream.get());
        stream.reset();
        if (SUCCEEDED(co))
            CoUninitialize();
        m_finished = true;
    });
}

// Blocks until the thread has opened the stream or failed. Before any start() it returns
// E_UNEXPECTED.
HRESULT AppRecorder::waitUntilOpen(QString *failedCall)
{
    if (!m_opened.valid())
        return E_UNEXPECTED;
    const auto [hr, call] = m_opened.get();
    if (FAILED(hr) && failedCall)
        *failedCall = call;
    return hr;
}

void AppRecorder::stop()
{
    // Sets the flag both loops in run() poll, then joins. Without a thread it only sets the flag.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void AppRecorder::run(Stream *s)
{
    const int align = m_format.blockAlign();
    QByteArray zeros;
    while (!m_stop) {
        UINT32 frames = 0;
        HRESULT hr = S_OK;
        // Drains every queued packet before waiting again. hr keeps the last GetNextPacketSize
        // result, and the check after the loop ends the thread on failure.
        while (!m_stop && SUCCEEDED(hr = s->capture->GetNextPacketSize(&frames)) && frames > 0) {
            BYTE *data = nullptr;
            DWORD flags = 0;
            hr = s->capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
            if (FAILED(hr))
                return;
            const int bytes = int(frames) * align;
            // Silent packets reach the sink as zeros of the same byte count; for example, 480
            // frames of stereo 16-bit need 1920 bytes. The zero buffer only grows and is reused.
            if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
                if (zeros.size() < bytes)
                    zeros = QByteArray(bytes, '\0');
                m_sink(zeros.constData(), bytes);
            } else {
                // The sink sees the engine's buffer directly, so it must copy what it keeps before
                // returning; ReleaseBuffer follows.
                m_sink(reinterpret_cast<const char *>(data), bytes);
            }
            if (FAILED(s->capture->ReleaseBuffer(frames)))
                return;
        }
        if (FAILED(hr))
            return;
        WaitForSingleObject(s->event, 100);
    }
}

} // namespace sim
