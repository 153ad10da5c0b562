/*
 * Runs one WASAPI shared-mode render client per open device. openDevice closes any earlier client,
 * then uses startClient to build a client on a 16-bit PCM version of the endpoint's mix format,
 * and starts a time-critical render thread running renderLoop. play() appends blocks to a byte
 * queue under m_queueMutex, passing them through a resampler when their rate or channel count
 * differs. renderLoop, woken by the buffer event, copies whole frames from that queue into the
 * endpoint buffer, scaled by m_volume. closeDevice ends the loop through the quit event and
 * m_running, waits for it, and only then releases interfaces and events.
 */
#include "wasapiaudioplayer.h"

#include "audioresampler.h"
#include "clienttext.h"

#include <QDebug>
#include <QThread>

namespace {

// Prints the HRESULT as a signed 32-bit hex number, so failure codes, which have the top bit set,
// come out with a minus sign. Example: 0x80004005 becomes "-7fffbffb", and S_OK becomes "0".
QString hresultText(HRESULT hr)
{
    return QString::number(static_cast<int32_t>(hr), 16);
}

} // namespace

// The player gets its own event thread, so queued play() and setter calls run there. COM is
// initialized on the calling thread, and the flag lets the destructor undo only an initialization
// that succeeded.
WASAPIAudioPlayer::WASAPIAudioPlayer(QObject *parent) : QObject(parent)
{
    m_objectThread = new QThread;
    m_objectThread->start(QThread::InheritPriority);
    moveToThread(m_objectThread);
    m_comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
}

WASAPIAudioPlayer::~WASAPIAudioPlayer()
{
    qInfo() << "WASAPIAudioPlayer::~WASAPIAudioPlayer" << m_deviceType.load() << ClientText(getDeviceName())
            << ": begin";
    // The name is taken before closeDevice because closeDevice clears m_deviceName, and the
    // closing log line still needs it.
    const QString name = getDeviceName();
    closeDevice();
    if (m_comInitialized)
        CoUninitialize();
    m_objectThread->quit();
    // play() may still be running there; the thread object goes only once it has finished.
    if (!m_objectThread->wait(100))
        m_objectThread->wait();
    delete m_objectThread;
    qInfo() << "WASAPIAudioPlayer::~WASAPIAudioPlayer" << m_deviceType.load() << ClientText(name) << ": end";
}

QString WASAPIAudioPlayer::getDeviceID()
{
    QMutexLocker lock(&m_deviceMutex);
    return m_deviceID;
}

QString WASAPIAudioPlayer::getDeviceName()
{
    QMutexLocker lock(&m_deviceMutex);
    return m_deviceName;
}

void WASAPIAudioPlayer::logFormat(const char *title)
{
    // Reads m_format and m_deviceName without locking. Its only callers are in startClient, after
    // GetMixFormat has set m_format.
    const int type = m_deviceType;
    qInfo() << type << ClientText(m_deviceName) << title;
    qInfo() << type << ClientText(m_deviceName) << "wFormatTag:" << m_format->wFormatTag;
    qInfo() << type << ClientText(m_deviceName) << "nChannels:" << m_format->nChannels;
    qInfo() << type << ClientText(m_deviceName) << "nSamplesPerSec:" << m_format->nSamplesPerSec;
    qInfo() << type << ClientText(m_deviceName) << "nAvgBytesPerSec:" << m_format->nAvgBytesPerSec;
    qInfo() << type << ClientText(m_deviceName) << "nBlockAlign:" << m_format->nBlockAlign;
    qInfo() << type << ClientText(m_deviceName) << "wBitsPerSample:" << m_format->wBitsPerSample;
    qInfo() << type << ClientText(m_deviceName) << "cbSize:" << m_format->cbSize;
}

// Closes the events, frees the format and releases the interfaces, render client first and enumerator
// last (nothing may use them any more).
void WASAPIAudioPlayer::releaseAll()
{
    if (m_bufferEvent) {
        CloseHandle(m_bufferEvent);
        m_bufferEvent = nullptr;
    }
    if (m_quitEvent) {
        CloseHandle(m_quitEvent);
        m_quitEvent = nullptr;
    }
    if (m_format) {
        // The format is freed under the queue mutex because the render loop reads nBlockAlign from
        // it under that mutex.
        QMutexLocker lock(&m_queueMutex);
        CoTaskMemFree(m_format);
        m_format = nullptr;
    }
    m_renderClient.reset();
    m_audioClient.reset();
    m_device.reset();
    m_enumerator.reset();
}

const char *WASAPIAudioPlayer::startClient(const QString &deviceID, HRESULT &hr, QString &detail)
{
    // Each step stores its HRESULT in hr and returns its own log text on failure. An early return
    // leaves whatever was acquired so far for the caller's releaseAll.
    hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                          m_enumerator.outVoid());
    if (FAILED(hr))
        return "WASAPIAudioPlayer play audio - CoCreateInstance failed:";
    const std::wstring id = deviceID.toStdWString();
    hr = m_enumerator->GetDevice(id.c_str(), m_device.out());
    if (FAILED(hr)) {
        // Only the device lookup fills detail. For every other failing step the caller prints hr
        // instead.
        detail = deviceID;
        return "WASAPIAudioPlayer play audio - Can't find device:";
    }
    hr = m_device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, m_audioClient.outVoid());
    if (FAILED(hr))
        return "WASAPIAudioPlayer play audio - Fail to Activate IAudioClient:";
    WAVEFORMATEX *format = nullptr;
    hr = m_audioClient->GetMixFormat(&format);
    if (FAILED(hr))
        return "WASAPIAudioPlayer play audio - Fail to GetMixFormat:";
    {
        QMutexLocker queueLock(&m_queueMutex);
        // From here on the format belongs to the player, and releaseAll frees it with
        // CoTaskMemFree.
        m_format = format;
    }

    logFormat("Original parameters:");
    {
        // 16-bit PCM at the mix format's rate and channel count; Windows converts it.
        QMutexLocker queueLock(&m_queueMutex);
        // Example: a mix format of 48000 Hz with 2 channels becomes block align 4 and 192000 bytes
        // per second. With cbSize 0 the structure is read as a plain WAVEFORMATEX.
        m_format->wFormatTag = WAVE_FORMAT_PCM;
        m_format->wBitsPerSample = 16;
        m_format->nBlockAlign = static_cast<WORD>(16 * m_format->nChannels / 8);
        m_format->nAvgBytesPerSec = m_format->nBlockAlign * m_format->nSamplesPerSec;
        m_format->cbSize = 0;
    }
    logFormat("New parameters:");

    REFERENCE_TIME defaultPeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    // A failed period query does not end the open; it falls back to a requested period of 0.
    if (FAILED(m_audioClient->GetDevicePeriod(&defaultPeriod, &minimumPeriod)))
        minimumPeriod = 0;
    hr = m_audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                   AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                                       AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                   minimumPeriod, 0, m_format, nullptr);
    if (FAILED(hr))
        return "WASAPIAudioPlayer play audio - Fail to Initialize:";
    {
        QMutexLocker queueLock(&m_queueMutex);
        // These are stored only after Initialize has accepted the format. play() compares each
        // incoming block with them to decide whether to resample.
        m_channels = m_format->nChannels;
        m_sampleRate = static_cast<int>(m_format->nSamplesPerSec);
        m_bitsPerSample = m_format->wBitsPerSample;
    }
    // openDevice creates the buffer event before it calls here. The event is registered before
    // Start.
    hr = m_audioClient->SetEventHandle(m_bufferEvent);
    if (FAILED(hr))
        return "WASAPIAudioPlayer play audio - Fail to SetEventHandle:";
    hr = m_audioClient->GetService(IID_IAudioRenderClient, m_renderClient.outVoid());
    if (FAILED(hr))
        return "WASAPIAudioPlayer play audio - Fail to GetService:";
    hr = m_audioClient->Reset();
    if (FAILED(hr))
        return "WASAPIAudioPlayer play audio - Fail to Reset:";
    hr = m_audioClient->Start();
    if (FAILED(hr))
        return "WASAPIAudioPlayer play audio - Fail to Start:";
    return nullptr;
}

void WASAPIAudioPlayer::openDevice(QString deviceID, QString deviceName)
{
    const int type = m_deviceType;
    qInfo() << "WASAPIAudioPlayer::openDevice" << type << ClientText(deviceID) << ClientText(deviceName)
            << "- With parameters: begin";
    // closeDevice runs first and takes the device mutex itself. QMutex is not recursive, so it
    // must run before the lock below, and it clears the old ID and name.
    closeDevice();

    QMutexLocker lock(&m_deviceMutex);
    m_deviceID = deviceID;
    m_deviceName = deviceName;
    // An empty ID leaves the player closed but records the empty ID and the given name, so
    // getDeviceName still reports that name.
    if (deviceID.isEmpty()) {
        qInfo() << "WASAPIAudioPlayer::openDevice" << type << ClientText(deviceID) << ClientText(deviceName)
                << ": Device id is empty";
        lock.unlock();
        qInfo() << "WASAPIAudioPlayer::openDevice" << type << ClientText(deviceID) << ClientText(deviceName)
                << "- With parameters: end";
        return;
    }

    if (m_bufferEvent)
        CloseHandle(m_bufferEvent);
    if (m_quitEvent)
        CloseHandle(m_quitEvent);
    // The buffer event is auto-reset, giving one wake per endpoint signal. The quit event is
    // manual-reset: once set it stays set, so every later wait of the render loop sees it.
    m_bufferEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    HRESULT hr = S_OK;
    QString detail;  // the ID that was not found, which a request may have named
    if (const char *failure = startClient(deviceID, hr, detail)) {
        qCritical() << type << ClientText(deviceName) << failure
                    << ClientText(detail.isEmpty() ? hresultText(hr) : detail);
        // On failure, whatever startClient acquired is released and the stream fields return to 2
        // channels, 48000 Hz and 16 bits. m_running stays false, so play() drops every block.
        releaseAll();
        QMutexLocker queueLock(&m_queueMutex);
        m_channels = 2;
        m_sampleRate = 48000;
        m_bitsPerSample = 16;
        return;
    }

    {
        QMutexLocker queueLock(&m_queueMutex);
        // A new client may bring a new rate or channel count. This flag lets the next mismatching
        // block build a fresh resampler.
        m_resamplerNeedsBuilding = true;
    }
    // m_running is set before the thread starts so that the loop's first test passes. closeDevice
    // clears it to end the loop.
    m_running = true;
    // type and deviceName are captured as copies, so the loop can still log with them after
    // closeDevice clears the members.
    QThread *thread = QThread::create([this, type, deviceName] { renderLoop(type, deviceName); });
    m_renderThread = thread;
    thread->start(QThread::TimeCriticalPriority);
    lock.unlock();
    qInfo() << "WASAPIAudioPlayer::openDevice" << type << ClientText(deviceID) << ClientText(deviceName)
            << "- With parameters: end";
}

void WASAPIAudioPlayer::closeDevice()
{
    QMutexLocker lock(&m_deviceMutex);
    const int type = m_deviceType;
    qInfo() << "WASAPIAudioPlayer::closeDevice" << type << ClientText(m_deviceName) << ": begin";
    // The quit event comes first in the loop's wait list. Setting it wakes a waiting loop and also
    // takes priority over a pending buffer signal.
    if (m_running) {
        m_running = false;
        SetEvent(m_quitEvent);
        m_audioClient->Stop();
        // The render thread uses the client, the events and the format: they stay until it has ended.
        if (m_renderThread && !m_renderThread->wait(500))
            m_renderThread->wait();
    }
    if (m_audioClient)
        m_audioClient->Stop();
    releaseAll();
    if (m_renderThread)
        m_renderThread->deleteLater();
    m_renderThread = nullptr;

    m_deviceID.clear();
    m_deviceName.clear();
    {
        QMutexLocker queueLock(&m_queueMutex);
        m_channels = 2;
        m_sampleRate = 48000;
        m_bitsPerSample = 16;
        m_resamplerNeedsBuilding = false;
        // The resampler goes with the client, since the next open may bring another output format.
        if (m_resampler)
            m_resampler->deleteLater();
        m_resampler = nullptr;
    }
    qInfo() << "WASAPIAudioPlayer::closeDevice" << type << ": end";
}

void WASAPIAudioPlayer::setVolume(float fVolume)
{
    // Example: 1.5 becomes 1.0 and −0.2 becomes 0.0. The negated test also sends NaN to 0, because
    // NaN > 0 is false.
    if (fVolume > 1.0f)
        fVolume = 1.0f;
    if (!(fVolume > 0.0f))
        fVolume = 0.0f;
    m_volume = fVolume;
}

void WASAPIAudioPlayer::play(QByteArray frame, int sampleRate, int channels)
{
    QMutexLocker lock(&m_queueMutex);
    // Blocks that arrive before the render loop has set m_playing, or after it has ended, are
    // dropped, not kept for later.
    if (frame.isEmpty() || !m_running || !m_playing)
        return;
    if (sampleRate != m_sampleRate || channels != m_channels) {
        // The resampler is built once per open, from the first block whose rate or channel count
        // differs from the client's. Later differing blocks go through that same resampler.
        if (m_resamplerNeedsBuilding) {
            m_resamplerNeedsBuilding = false;
            delete m_resampler.data();
            m_resampler = new AudioResampler;
            if (!m_resampler->initialize(sampleRate, AV_SAMPLE_FMT_S16, channels, m_sampleRate, AV_SAMPLE_FMT_S16,
                                         m_channels)) {
                qCritical() << m_deviceType.load() << "Failed to initialize resampler!";
                delete m_resampler.data();
                m_resampler = nullptr;
            }
        }
        if (m_resampler) {
            int samples = 0;
            frame = m_resampler->resample(frame, samples);
        }
    }
    // The bytes, not the block: the block's data is shared with the reader and the other players, and
    // the render thread changes the queue's own buffer in place.
    m_queue.append(frame.constData(), frame.size());
    // The same cap as the render loop's, so that the queue stays bounded when the endpoint stops
    // waking the render thread; one line per stall rather than one per block.
    if (m_queueLimit > 0 && m_queue.size() > m_queueLimit) {
        if (!m_queueCutLogged)
            qInfo() << m_deviceType.load() << ClientText(m_renderName) << "等待发送的数据长度大于限制长度：" << m_queue.size()
                    << m_queueLimit;
        m_queueCutLogged = true;
        // Only the newest m_queueLimit bytes are kept. Example: a 50000-byte queue with a limit of
        // 38400 loses its first 11600 bytes.
        m_queue.remove(0, m_queue.size() - m_queueLimit);
    }
}

void WASAPIAudioPlayer::renderLoop(int type, QString name)
{
    qInfo() << type << ClientText(name) << "WASAPIAudioPlayer play audio - begin";
    int limit = 0;
    int blockAlign = 0;
    {
        QMutexLocker lock(&m_queueMutex);
        // The limit in bytes is channels × bits × rate × seconds ÷ 8. Example: 2 channels, 16
        // bits, 48000 Hz and 200 ms give 38400 bytes, or 9600 frames. A duration of 0 or less sets
        // no limit.
        const int duration = m_maximumDurationMs;
        if (duration > 0)
            limit = static_cast<int>(static_cast<float>(m_channels * m_bitsPerSample * m_sampleRate) *
                                     (static_cast<float>(duration) / 1000.0f) * 0.125f);
        blockAlign = m_format->nBlockAlign;
        qInfo() << type << ClientText(name) << "MaximumAudioDataLength:" << limit << duration;
        // Each start drops whatever an earlier run left and publishes the limit and name for
        // play(). m_playing is set last, inside the same lock, so play() accepts blocks only once
        // the limit applies.
        m_queue.clear();
        m_queueLimit = limit;
        m_renderName = name;
        m_queueCutLogged = false;
        m_playing = true;
    }

    // WaitForMultipleObjects reports the lowest signalled index. With quit first, a pending buffer
    // signal never hides a quit.
    const HANDLE events[2] = {m_quitEvent, m_bufferEvent};
    auto fail = [&](const char *step, HRESULT hr) {
        qCritical() << type << ClientText(name) << (QByteArray("WASAPIAudioPlayer play audio - ") + step).constData()
                    << hresultText(hr);
    };
    while (m_running) {
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
            qInfo() << type << ClientText(name) << "WASAPIAudioPlayer play audio - Quit";
            break;
        }
        UINT32 size = 0;
        UINT32 padding = 0;
        HRESULT hr = m_audioClient->GetBufferSize(&size);
        if (FAILED(hr)) {
            fail("Fail to GetBufferSize:", hr);
            break;
        }
        hr = m_audioClient->GetCurrentPadding(&padding);
        if (FAILED(hr)) {
            fail("Fail to GetCurrentPadding:", hr);
            break;
        }
        // free counts the frames of the endpoint buffer not yet queued for playing. With none
        // free, nothing is written in this pass.
        const UINT32 free = size - padding;
        if (free == 0) {
            hr = m_renderClient->ReleaseBuffer(0, 0);
            if (FAILED(hr)) {
                fail("Fail to ReleaseBuffer:", hr);
                break;
            }
            continue;
        }
        BYTE *data = nullptr;
        hr = m_renderClient->GetBuffer(free, &data);
        if (FAILED(hr)) {
            fail("Fail to GetBuffer:", hr);
            break;
        }
        // The gain is read once per pass, so a setVolume during the copy applies from the next
        // buffer on.
        const float gain = m_volume;
        UINT32 frames = 0;
        DWORD flags = 0;
        {
            QMutexLocker lock(&m_queueMutex);
            if (limit > 0 && m_queue.size() > limit) {
                qInfo() << type << ClientText(name) << "等待发送的数据长度大于限制长度：" << m_queue.size() << limit;
                m_queue.remove(0, m_queue.size() - limit);
            }
            m_queueCutLogged = false;
            // Only whole frames are taken. Example: with 480 frames free, 1000 bytes queued and
            // block align 4, 250 frames are written (500 samples scaled) and 1000 bytes removed.
            // The remaining 230 free frames wait for the next wake.
            frames = qMin<UINT32>(free, blockAlign > 0 ? static_cast<UINT32>(m_queue.size() / blockAlign) : 0);
            if (frames > 0) {
                const int samples = static_cast<int>(frames) * blockAlign / 2;
                const auto *in = reinterpret_cast<const int16_t *>(m_queue.constData());
                auto *out = reinterpret_cast<int16_t *>(data);
                for (int i = 0; i < samples; ++i)
                    out[i] = static_cast<int16_t>(static_cast<float>(in[i]) * gain);
                m_queue.remove(0, static_cast<int>(frames) * blockAlign);
            } else {
                // With less than one whole frame queued, every free frame is released with the
                // silent flag, which the engine plays as silence whatever the buffer holds.
                frames = free;
                flags = AUDCLNT_BUFFERFLAGS_SILENT;
            }
        }
        hr = m_renderClient->ReleaseBuffer(frames, flags);
        if (FAILED(hr)) {
            fail("Fail to ReleaseBuffer:", hr);
            break;
        }
    }

    // On any exit, whether quit or failure, play() stops accepting blocks, and the queue and its
    // limit are reset.
    QMutexLocker lock(&m_queueMutex);
    m_playing = false;
    m_queue.clear();
    m_queueLimit = 0;
    lock.unlock();
    qInfo() << type << ClientText(name) << "WASAPIAudioPlayer play audio - end";
}
