/*
 * Captures one input endpoint on a capture thread and sends each packet to up to three players.
 * switchDevice stores the device and restarts capture. startCapture creates the events and a
 * thread running captureLoop, which initializes COM and calls captureFrom. captureFrom builds a
 * client on a 16-bit PCM version of the mix format, low-latency when IAudioClient3 allows, and
 * then runs readLoop. readLoop waits on the quit and capture events, drains packets through
 * takePackets and posts each packet to onGetInputData on the capturer's own thread. There the
 * players mutex guards the three PlayerOutputs, which the setters below fill with players, gains
 * and mutes.
 */
#include "wasapimicrophonecapturer.h"

#include "clienttext.h"
#include "lumekochannels.h"
#include "slidertogain.h"
#include "wasapiaudioplayer.h"

#include <QDebug>
#include <QList>
#include <QVector>
#include <QThread>

namespace {

// A volume above 1000 counts as 1000 before volumeToGain, which already treats everything from 100
// up as gain 1.
int clampVolume(uint volume)
{
    return static_cast<int>(qMin<uint>(volume, 1000));
}

QString hresultText(HRESULT hr)
{
    return QString::number(static_cast<int32_t>(hr), 16);
}

// Returns a fixed speaker mask for 3, 4, 5, 6 and 8 channels. Any other count reaching here, which
// means 7 or more than 8, gets 0.
DWORD channelMask(int channels)
{
    switch (channels) {
    case 3:
        return 0x0B;
    case 4:
        return 0x107;
    case 5:
        return 0x10F;
    case 6:
        return 0x60F;
    case 8:
        return 0x63F;
    default:
        return 0;
    }
}

// The client's mix format and the 16-bit PCM format captured in, built from it (the mix format
// itself when it gives no channels or no rate); both freed together.
struct CaptureFormats {
    WAVEFORMATEX *mix = nullptr;
    WAVEFORMATEX *capture = nullptr;

    CaptureFormats() = default;
    CaptureFormats(const CaptureFormats &) = delete;
    CaptureFormats &operator=(const CaptureFormats &) = delete;
    // capture may be the mix format itself. It is freed only when it is a separate block, so the
    // mix is never freed twice.
    ~CaptureFormats()
    {
        if (capture && capture != mix)
            CoTaskMemFree(capture);
        if (mix)
            CoTaskMemFree(mix);
    }

    void buildCapture()
    {
        const int channels = mix->nChannels;
        const DWORD rate = mix->nSamplesPerSec;
        // With no channels or no rate, the mix format is used unchanged, not converted to 16-bit.
        if (channels == 0 || rate == 0) {
            capture = mix;
            return;
        }
        // Mono and stereo use a plain WAVEFORMATEX. More channels need the extensible form with
        // its channel mask, and cbSize 22 is the size of that extension beyond WAVEFORMATEX.
        if (channels <= 2) {
            capture = static_cast<WAVEFORMATEX *>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
            std::memset(capture, 0, sizeof(WAVEFORMATEX));
            capture->wFormatTag = WAVE_FORMAT_PCM;
            capture->cbSize = 0;
        } else {
            auto *x = static_cast<WAVEFORMATEXTENSIBLE *>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
            std::memset(x, 0, sizeof(WAVEFORMATEXTENSIBLE));
            x->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
            x->Format.cbSize = 22;
            x->Samples.wValidBitsPerSample = 16;
            x->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            x->dwChannelMask = channelMask(channels);
            capture = &x->Format;
        }
        capture->nChannels = static_cast<WORD>(channels);
        capture->nSamplesPerSec = rate;
        capture->wBitsPerSample = 16;
        // Example: 6 channels at 48000 Hz give block align 12 and 576000 bytes per second.
        capture->nBlockAlign = static_cast<WORD>(2 * channels);
        capture->nAvgBytesPerSec = 2 * channels * rate;
    }
};

// The shared stream at the engine's smallest period, through IAudioClient3; false when the
// interface or either call fails.
bool initializeLowLatency(IAudioClient *client, ComPtr<IAudioClient3> &client3, WAVEFORMATEX *format)
{
    if (FAILED(client->QueryInterface(IID_IAudioClient3, client3.outVoid())))
        return false;
    UINT32 defaultPeriod = 0, fundamentalPeriod = 0, minimumPeriod = 0, maximumPeriod = 0;
    return SUCCEEDED(client3->GetSharedModeEnginePeriod(format, &defaultPeriod, &fundamentalPeriod, &minimumPeriod,
                                                        &maximumPeriod)) &&
           SUCCEEDED(client3->InitializeSharedAudioStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, minimumPeriod, format,
                                                          nullptr));
}

} // namespace

// The parent is dropped because Qt moves only parentless objects to another thread. Queued calls
// to this object, such as each packet's onGetInputData, then run on its own thread.
WASAPIMicrophoneCapturer::WASAPIMicrophoneCapturer(QObject *parent) : QObject(parent)
{
    m_objectThread = new QThread;
    m_objectThread->start(QThread::InheritPriority);
    setParent(nullptr);
    moveToThread(m_objectThread);
}

WASAPIMicrophoneCapturer::~WASAPIMicrophoneCapturer()
{
    // The name is copied under the state mutex, before stopCapture, for the two log lines.
    QString name;
    {
        QMutexLocker lock(&m_stateMutex);
        name = m_deviceName;
    }
    qInfo() << "WASAPIMicrophoneCapturer::~WASAPIMicrophoneCapturer" << ClientText(name) << ": begin";
    stopCapture();
    m_objectThread->quit();
    if (!m_objectThread->wait(100))
        m_objectThread->wait();
    delete m_objectThread;
    qInfo() << "WASAPIMicrophoneCapturer::~WASAPIMicrophoneCapturer" << ClientText(name) << ": end";
}

QString WASAPIMicrophoneCapturer::getDeviceID()
{
    QMutexLocker lock(&m_stateMutex);
    return m_deviceID;
}

// The capture thread was given copies of the old ID and name, so a new device needs a stop and a
// fresh start. captureFrom later replaces the stored channel count with the one the client
// accepted.
void WASAPIMicrophoneCapturer::switchDevice(QString deviceID, QString deviceName, int channels)
{
    stopCapture();
    {
        QMutexLocker lock(&m_stateMutex);
        m_deviceID = deviceID;
        m_deviceName = deviceName;
        m_channels = channels;
    }
    startCapture();
}

void WASAPIMicrophoneCapturer::onDeviceUnavailable(QString deviceID)
{
    // Only the device this capturer uses stops it. The ID stays set, so a later startCapture can
    // try it again.
    if (deviceID == getDeviceID())
        stopCapture();
}

void WASAPIMicrophoneCapturer::startCapture()
{
    QMutexLocker lock(&m_stateMutex);
    qInfo() << "WASAPIMicrophoneCapturer::startCapture" << ClientText(m_deviceName) << ": begin";
    if (m_deviceID.isEmpty()) {
        qInfo() << "WASAPIMicrophoneCapturer::startCapture" << ClientText(m_deviceID) << ClientText(m_deviceName)
                << ": Device id is empty";
        return;
    }
    // A second start while capturing does nothing. Otherwise fresh events are created and handed
    // to the thread by value, so the thread never reads the members that stopCapture later closes.
    if (!m_capturing) {
        m_capturing = true;
        if (m_captureEvent)
            CloseHandle(m_captureEvent);
        if (m_quitEvent)
            CloseHandle(m_quitEvent);
        m_captureEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        m_quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const QString id = m_deviceID;
        const QString name = m_deviceName;
        const HANDLE captureEvent = m_captureEvent;
        const HANDLE quitEvent = m_quitEvent;
        QThread *thread = QThread::create(
            [this, id, name, captureEvent, quitEvent] { captureLoop(id, name, captureEvent, quitEvent); });
        m_captureThread = thread;
        thread->start(QThread::TimeCriticalPriority);
    }
    qInfo() << "WASAPIMicrophoneCapturer::startCapture" << ClientText(m_deviceName) << ": end";
}

void WASAPIMicrophoneCapturer::stopCapture()
{
    QMutexLocker lock(&m_stateMutex);
    qInfo() << "WASAPIMicrophoneCapturer::stopCapture" << ClientText(m_deviceName) << ": begin";
    if (m_capturing) {
        m_capturing = false;
        SetEvent(m_quitEvent);
        // The capture thread waits on the events: they are closed only once it has ended.
        if (m_captureThread && !m_captureThread->wait(500))
            m_captureThread->wait();
    }
    // A thread still running here is waited for before its events are closed, even when
    // m_capturing was already false.
    if (m_captureThread && !m_captureThread->isFinished())
        m_captureThread->wait();
    if (m_captureEvent) {
        CloseHandle(m_captureEvent);
        m_captureEvent = nullptr;
    }
    if (m_quitEvent) {
        CloseHandle(m_quitEvent);
        m_quitEvent = nullptr;
    }
    if (m_captureThread)
        m_captureThread->deleteLater();
    m_captureThread = nullptr;
    qInfo() << "WASAPIMicrophoneCapturer::stopCapture" << ClientText(m_deviceName) << ": end";
}

// COM is initialized on the capture thread itself, where captureFrom creates all its interfaces.
void WASAPIMicrophoneCapturer::captureLoop(QString deviceID, QString name, HANDLE captureEvent, HANDLE quitEvent)
{
    qInfo() << ClientText(name) << "Capture microphone - begin";
    const bool comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    const bool endedUnasked = captureFrom(deviceID, name, captureEvent, quitEvent);
    if (comInitialized)
        CoUninitialize();
    if (endedUnasked)
        qInfo() << ClientText(name) << "Capture microphone - on quit - need to call stopCapture!!!";
    qInfo() << ClientText(name) << "Capture microphone - end";
}

bool WASAPIMicrophoneCapturer::captureFrom(const QString &deviceID, const QString &name, HANDLE captureEvent,
                                           HANDLE quitEvent)
{
    // Declared in this order so that the formats are freed first and the interfaces then released
    // from the capture client back to the enumerator.
    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<IMMDevice> device;
    ComPtr<IAudioClient> client;
    ComPtr<IAudioClient3> client3;
    ComPtr<IAudioCaptureClient> capture;
    CaptureFormats formats;

    // A failed call, or capture stopped meanwhile, ends the thread. The detail may be the ID a request named.
    auto ends = [&](HRESULT hr, const char *step, const QString &detail) {
        // ends returns false to let the caller go on. A failed call, or m_capturing cleared by
        // stopCapture meanwhile, logs the step and ends. Every early end makes captureFrom return
        // false, so captureLoop adds no further log line.
        if (SUCCEEDED(hr) && m_capturing)
            return false;
        qCritical() << ClientText(name) << step << ClientText(detail) << m_capturing.load();
        return true;
    };

    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  enumerator.outVoid());
    if (ends(hr, "Capture microphone - CoCreateInstance failed:", QString::number(GetLastError())))
        return false;
    const std::wstring id = deviceID.toStdWString();
    hr = enumerator->GetDevice(id.c_str(), device.out());
    if (ends(hr, "Capture microphone - Can't find device:", deviceID))
        return false;
    hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.outVoid());
    if (ends(hr, "Capture microphone - Fail to Activate IAudioClient:", hresultText(hr)))
        return false;
    hr = client->GetMixFormat(&formats.mix);
    if (ends(hr, "Capture microphone - Fail to GetMixFormat:", hresultText(hr)))
        return false;
    formats.buildCapture();
    // format points into formats and stays valid until captureFrom returns, which covers all of
    // readLoop.
    WAVEFORMATEX *const format = formats.capture;

    // The engine's smallest period first; the device period otherwise.
    if (!initializeLowLatency(client.get(), client3, format)) {
        REFERENCE_TIME defaultPeriod = 0;
        REFERENCE_TIME minimumPeriod = 0;
        if (FAILED(client->GetDevicePeriod(&defaultPeriod, &minimumPeriod)))
            minimumPeriod = 0;
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                                    AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                minimumPeriod, 0, format, nullptr);
        if (ends(hr, "Capture microphone - Fail to Initialize:", hresultText(hr)))
            return false;
    }
    // The rate and channel count actually captured, taken from the format the client accepted.
    // They replace what switchDevice stored.
    m_channels = format->nChannels;
    m_sampleRate = static_cast<int>(format->nSamplesPerSec);
    hr = client->SetEventHandle(captureEvent);
    if (ends(hr, "Capture microphone - Fail to SetEventHandle:", hresultText(hr)))
        return false;
    hr = client->GetService(IID_IAudioCaptureClient, capture.outVoid());
    if (ends(hr, "Capture microphone - Fail to GetService:", hresultText(hr)))
        return false;
    hr = client->Reset();
    if (ends(hr, "Capture microphone - Fail to Reset:", hresultText(hr)))
        return false;
    hr = client->Start();
    if (ends(hr, "Capture microphone - Fail to Start:", hresultText(hr))) {
        // Start can succeed while capture was stopped meanwhile. In that case the started client
        // is stopped before returning.
        if (SUCCEEDED(hr))
            client->Stop();
        return false;
    }

    const bool endedUnasked = readLoop(capture.get(), name, *format, captureEvent, quitEvent);
    // The client is stopped however readLoop ended. The formats and interfaces are then freed by
    // their destructors.
    client->Stop();
    return endedUnasked;
}

bool WASAPIMicrophoneCapturer::readLoop(IAudioCaptureClient *capture, const QString &name, const WAVEFORMATEX &format,
                                        HANDLE captureEvent, HANDLE quitEvent)
{
    const int rate = static_cast<int>(format.nSamplesPerSec);
    const int channels = format.nChannels;
    const HANDLE events[2] = {quitEvent, captureEvent};
    bool passed = false;
    bool quit = false;
    while (m_capturing) {
        passed = true;
        // The 1-second timeout lets the loop test m_capturing again even when the device signals
        // nothing. A timeout, like a capture signal, goes on to read packets.
        if (WaitForMultipleObjects(2, events, FALSE, 1000) == WAIT_OBJECT_0) {
            qInfo() << ClientText(name) << "Capture microphone - Quit";
            quit = true;
            break;
        }
        QList<QByteArray> packets;
        HRESULT hr = S_OK;
        if (const char *failure = takePackets(capture, format.nBlockAlign, packets, hr)) {
            qCritical() << ClientText(name) << failure << hresultText(hr);
            break;
        }
        // An m_packetLimit of 0 means no cap. Otherwise only the newest packets are kept. Example:
        // with limit 2 and 5 packets, the first 3 are dropped.
        const int limit = m_packetLimit;
        while (limit != 0 && packets.size() > limit)
            packets.removeFirst();
        if (packets.size() > 1)
            qInfo() << ClientText(name) << "每次从麦克风读取到的数据包大于一：" << packets.size();
        // Each packet goes to onGetInputData by its own queued call, in order. The loop stops
        // posting as soon as capture is stopped.
        while (m_capturing && !packets.isEmpty()) {
            QMetaObject::invokeMethod(
                this, [this, packet = packets.takeFirst(), rate, channels] { onGetInputData(packet, rate, channels); },
                Qt::QueuedConnection);
        }
    }
    // Returns true once at least one pass has run and the loop did not leave through the quit
    // event. That covers a failed packet read, or m_capturing found false at the loop's test.
    return passed && !quit;
}

const char *WASAPIMicrophoneCapturer::takePackets(IAudioCaptureClient *capture, int blockAlign,
                                                  QList<QByteArray> &packets, HRESULT &hr)
{
    UINT32 size = 0;
    hr = capture->GetNextPacketSize(&size);
    if (FAILED(hr))
        return "Capture microphone - Fail to GetNextPacketSize:";
    // Drains every packet that is ready now. A stop ends the drain between packets and keeps those
    // already taken.
    while (m_capturing && size != 0) {
        BYTE *data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        hr = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr))
            return "Capture microphone - Fail to GetBuffer:";
        // Silent packets are dropped, not replaced by zeros.
        if (frames > 0 && !(flags & AUDCLNT_BUFFERFLAGS_SILENT))
            packets.append(QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(frames) * blockAlign));
        // Every packet taken is released, whether it was kept or not.
        hr = capture->ReleaseBuffer(frames);
        if (FAILED(hr))
            return "Capture microphone - Fail to ReleaseBuffer:";
        hr = capture->GetNextPacketSize(&size);
        if (FAILED(hr))
            return "Capture microphone - Fail to GetNextPacketSize:";
    }
    return nullptr;
}

void WASAPIMicrophoneCapturer::onGetInputData(QByteArray audioData, int sampleRate, int channels)
{
    // While a hold set by setControlMode lasts, until finishSetControlMode, every packet is
    // dropped.
    if (m_hold)
        return;
    QVector<QPointer<WASAPIAudioPlayer>> targets;
    {
        // The microphone feed takes every packet, whatever the mode; streamer mode adds the
        // personal and streaming outputs.
        QMutexLocker lock(&m_playersMutex);
        // The targets are collected under the lock and played after it, so the queued calls are
        // posted without holding the players mutex.
        targets = PlayerOutput::blockTargets(true, m_controlMode == StreamerMode, m_feed, m_personal, m_streaming);
    }
    PlayerOutput::play(targets, audioData, sampleRate, channels);
}

void WASAPIMicrophoneCapturer::setControlMode(int mode, bool holdPlayback)
{
    m_controlMode = mode;
    m_hold = holdPlayback;
}

void WASAPIMicrophoneCapturer::finishSetControlMode()
{
    m_hold = false;
}

void WASAPIMicrophoneCapturer::addPersonalSynthesizer(bool add)
{
    qInfo() << "WASAPIMicrophoneCapturer::addPersonalSynthesizer" << add;
    QMutexLocker lock(&m_playersMutex);
    // Only routing changes here: added is read by takesStreamerBlocks, and no gain is pushed.
    m_personal.added = add;
}

void WASAPIMicrophoneCapturer::addStreamingSynthesizer(bool add)
{
    qInfo() << "WASAPIMicrophoneCapturer::addStreamingSynthesizer" << add;
    QMutexLocker lock(&m_playersMutex);
    m_streaming.added = add;
}

// The volume setters of the feed and the personal output push the new gain as it is, whatever the
// mute: the controller sets the feed's mute right after its volume, and a muted personal output
// receives no packets.

void WASAPIMicrophoneCapturer::setAudioOutputPlayer(QPointer<WASAPIAudioPlayer> player)
{
    QMutexLocker lock(&m_playersMutex);
    m_feed.player = player;
    // A new player gets the current gain at once, respecting the mute.
    m_feed.pushGain();
}

void WASAPIMicrophoneCapturer::setAudioOutputMute(bool mute)
{
    QMutexLocker lock(&m_playersMutex);
    m_feed.mute = mute;
    m_feed.pushGain();
}

void WASAPIMicrophoneCapturer::setAudioOutputVolume(uint volume)
{
    QMutexLocker lock(&m_playersMutex);
    m_feed.gain = volumeToGain(clampVolume(volume));
    // Example: volume 50 pushes about 0.33. A volume above 1000 counts as 1000 and gives 1.
    m_feed.pushGain(m_feed.gain);
}

void WASAPIMicrophoneCapturer::setPersonalSynthesizerPlayer(QPointer<WASAPIAudioPlayer> player)
{
    QMutexLocker lock(&m_playersMutex);
    m_personal.player = player;
    m_personal.pushGain();
}

void WASAPIMicrophoneCapturer::setPersonalSynthesizerMute(bool mute)
{
    QMutexLocker lock(&m_playersMutex);
    m_personal.mute = mute;
    m_personal.pushGain();
}

void WASAPIMicrophoneCapturer::setPersonalSynthesizerVolume(uint volume)
{
    QMutexLocker lock(&m_playersMutex);
    m_personal.gain = volumeToGain(clampVolume(volume));
    m_personal.pushGain(m_personal.gain);
}

bool WASAPIMicrophoneCapturer::streamingOnStreamEndpointLocked()
{
    // Callers already hold m_playersMutex. The result is true when the streaming player plays to
    // the endpoint named by the Stream channel's full name.
    return m_streaming.playsTo(lumekoChannels::fullName(StreamDevice));
}

void WASAPIMicrophoneCapturer::pushStreamingLocked()
{
    m_streaming.pushStreamingGain(streamingOnStreamEndpointLocked(), m_streamEndpointGain, m_streamEndpointMute);
}

void WASAPIMicrophoneCapturer::setStreamingSynthesizerPlayer(QPointer<WASAPIAudioPlayer> player)
{
    // The mute is read under the lock and written back through setStreamingSynthesizerMute, which
    // locks again. QMutex is not recursive, so this lock must be released first.
    bool mute;
    {
        QMutexLocker lock(&m_playersMutex);
        m_streaming.player = player;
        mute = m_streaming.mute;
    }
    setStreamingSynthesizerMute(mute);
}

void WASAPIMicrophoneCapturer::setStreamingSynthesizerMute(bool mute)
{
    QMutexLocker lock(&m_playersMutex);
    m_streaming.mute = mute;
    pushStreamingLocked();
}

void WASAPIMicrophoneCapturer::setStreamingSynthesizerVolume(uint volume)
{
    QMutexLocker lock(&m_playersMutex);
    m_streaming.gain = volumeToGain(clampVolume(volume));
    pushStreamingLocked();
}

void WASAPIMicrophoneCapturer::setStreamEndpointMute(bool mute)
{
    QMutexLocker lock(&m_playersMutex);
    m_streamEndpointMute = mute;
    // Endpoint settings are pushed only while the streaming player plays to the Stream endpoint.
    // Otherwise they are only stored, and a later streaming push applies them.
    if (streamingOnStreamEndpointLocked())
        pushStreamingLocked();
}

void WASAPIMicrophoneCapturer::setStreamEndpointVolume(int volume)
{
    QMutexLocker lock(&m_playersMutex);
    // The volume is not clamped here; volumeToGain already gives 0 at or below 0 and 1 at or above
    // 100.
    m_streamEndpointGain = volumeToGain(volume);
    if (streamingOnStreamEndpointLocked())
        pushStreamingLocked();
}
