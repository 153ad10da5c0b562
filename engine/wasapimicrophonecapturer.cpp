#include "wasapimicrophonecapturer.h"

#include "../controller/lumekochannels.h"
#include "slidertogain.h"
#include "wasapiaudioplayer.h"

#include <QDebug>
#include <QList>
#include <QVector>
#include <QThread>

namespace {

int clampVolume(uint volume)
{
    return static_cast<int>(qMin<uint>(volume, 1000));
}

QString hresultText(HRESULT hr)
{
    return QString::number(static_cast<int32_t>(hr), 16);
}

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

} // namespace

WASAPIMicrophoneCapturer::WASAPIMicrophoneCapturer(QObject *parent) : QObject(parent)
{
    m_objectThread = new QThread;
    m_objectThread->start(QThread::InheritPriority);
    setParent(nullptr);
    moveToThread(m_objectThread);
}

WASAPIMicrophoneCapturer::~WASAPIMicrophoneCapturer()
{
    QString name;
    {
        QMutexLocker lock(&m_stateMutex);
        name = m_deviceName;
    }
    qInfo() << "WASAPIMicrophoneCapturer::~WASAPIMicrophoneCapturer" << name << ": begin";
    stopCapture();
    m_objectThread->quit();
    if (!m_objectThread->wait(100))
        m_objectThread->wait();
    delete m_objectThread;
    qInfo() << "WASAPIMicrophoneCapturer::~WASAPIMicrophoneCapturer" << name << ": end";
}

QString WASAPIMicrophoneCapturer::getDeviceID()
{
    QMutexLocker lock(&m_stateMutex);
    return m_deviceID;
}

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
    if (deviceID == getDeviceID())
        stopCapture();
}

void WASAPIMicrophoneCapturer::startCapture()
{
    QMutexLocker lock(&m_stateMutex);
    qInfo() << "WASAPIMicrophoneCapturer::startCapture" << m_deviceName << ": begin";
    if (m_deviceID.isEmpty()) {
        qInfo() << "WASAPIMicrophoneCapturer::startCapture" << m_deviceID << m_deviceName << ": Device id is empty";
        return;
    }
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
    qInfo() << "WASAPIMicrophoneCapturer::startCapture" << m_deviceName << ": end";
}

void WASAPIMicrophoneCapturer::stopCapture()
{
    QMutexLocker lock(&m_stateMutex);
    qInfo() << "WASAPIMicrophoneCapturer::stopCapture" << m_deviceName << ": begin";
    if (m_capturing) {
        m_capturing = false;
        SetEvent(m_quitEvent);
        // The capture thread waits on the events: they are closed only once it has ended.
        if (m_captureThread && !m_captureThread->wait(500))
            m_captureThread->wait();
    }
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
    qInfo() << "WASAPIMicrophoneCapturer::stopCapture" << m_deviceName << ": end";
}

void WASAPIMicrophoneCapturer::captureLoop(QString deviceID, QString name, HANDLE captureEvent, HANDLE quitEvent)
{
    qInfo() << name << "Capture microphone - begin";
    const bool comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));

    IMMDeviceEnumerator *enumerator = nullptr;
    IMMDevice *device = nullptr;
    IAudioClient *client = nullptr;
    IAudioClient3 *client3 = nullptr;
    IAudioCaptureClient *capture = nullptr;
    WAVEFORMATEX *mixFormat = nullptr;
    WAVEFORMATEX *captureFormat = nullptr;
    bool started = false;

    auto failed = [&](const char *step, const QString &detail) {
        qCritical() << name << step << detail << m_capturing.load();
    };
    // A failed call, or capture stopped meanwhile, ends the thread.
    auto ends = [&](HRESULT hr, const char *step, const QString &detail) {
        if (SUCCEEDED(hr) && m_capturing)
            return false;
        failed(step, detail);
        return true;
    };

    bool ok = true;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void **>(&enumerator));
    if (ends(hr, "Capture microphone - CoCreateInstance failed:", QString::number(GetLastError())))
        ok = false;
    if (ok) {
        const std::wstring id = deviceID.toStdWString();
        hr = enumerator->GetDevice(id.c_str(), &device);
        ok = !ends(hr, "Capture microphone - Can't find device:", deviceID);
    }
    if (ok) {
        hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void **>(&client));
        ok = !ends(hr, "Capture microphone - Fail to Activate IAudioClient:", hresultText(hr));
    }
    if (ok) {
        hr = client->GetMixFormat(&mixFormat);
        ok = !ends(hr, "Capture microphone - Fail to GetMixFormat:", hresultText(hr));
    }
    if (ok) {
        const int channels = mixFormat->nChannels;
        const DWORD rate = mixFormat->nSamplesPerSec;
        if (channels == 0 || rate == 0) {
            captureFormat = mixFormat;
        } else if (channels <= 2) {
            captureFormat = static_cast<WAVEFORMATEX *>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
            std::memset(captureFormat, 0, sizeof(WAVEFORMATEX));
            captureFormat->wFormatTag = WAVE_FORMAT_PCM;
            captureFormat->cbSize = 0;
        } else {
            auto *x = static_cast<WAVEFORMATEXTENSIBLE *>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
            std::memset(x, 0, sizeof(WAVEFORMATEXTENSIBLE));
            x->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
            x->Format.cbSize = 22;
            x->Samples.wValidBitsPerSample = 16;
            x->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            x->dwChannelMask = channelMask(channels);
            captureFormat = &x->Format;
        }
        if (captureFormat != mixFormat) {
            captureFormat->nChannels = static_cast<WORD>(channels);
            captureFormat->nSamplesPerSec = rate;
            captureFormat->wBitsPerSample = 16;
            captureFormat->nBlockAlign = static_cast<WORD>(2 * channels);
            captureFormat->nAvgBytesPerSec = 2 * channels * rate;
        }

        // The engine's smallest period first; the device period otherwise.
        bool lowLatency = false;
        if (SUCCEEDED(client->QueryInterface(IID_IAudioClient3, reinterpret_cast<void **>(&client3)))) {
            UINT32 defaultPeriod = 0, fundamentalPeriod = 0, minimumPeriod = 0, maximumPeriod = 0;
            if (SUCCEEDED(client3->GetSharedModeEnginePeriod(captureFormat, &defaultPeriod, &fundamentalPeriod,
                                                              &minimumPeriod, &maximumPeriod)) &&
                SUCCEEDED(client3->InitializeSharedAudioStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, minimumPeriod,
                                                                captureFormat, nullptr)))
                lowLatency = true;
        }
        if (!lowLatency) {
            REFERENCE_TIME defaultPeriod = 0;
            REFERENCE_TIME minimumPeriod = 0;
            if (FAILED(client->GetDevicePeriod(&defaultPeriod, &minimumPeriod)))
                minimumPeriod = 0;
            hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                                        AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                    minimumPeriod, 0, captureFormat, nullptr);
            ok = !ends(hr, "Capture microphone - Fail to Initialize:", hresultText(hr));
        }
    }
    if (ok) {
        m_channels = captureFormat->nChannels;
        m_sampleRate = static_cast<int>(captureFormat->nSamplesPerSec);
        hr = client->SetEventHandle(captureEvent);
        ok = !ends(hr, "Capture microphone - Fail to SetEventHandle:", hresultText(hr));
    }
    if (ok) {
        hr = client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void **>(&capture));
        ok = !ends(hr, "Capture microphone - Fail to GetService:", hresultText(hr));
    }
    if (ok) {
        hr = client->Reset();
        ok = !ends(hr, "Capture microphone - Fail to Reset:", hresultText(hr));
    }
    if (ok) {
        hr = client->Start();
        started = SUCCEEDED(hr);
        ok = !ends(hr, "Capture microphone - Fail to Start:", hresultText(hr));
    }

    bool passed = false;
    bool quit = false;
    if (ok) {
        const int rate = static_cast<int>(captureFormat->nSamplesPerSec);
        const int channels = captureFormat->nChannels;
        const int blockAlign = captureFormat->nBlockAlign;
        const HANDLE events[2] = {quitEvent, captureEvent};
        auto loopFailed = [&](const char *step, HRESULT result) {
            qCritical() << name << step << hresultText(result);
        };
        while (m_capturing) {
            passed = true;
            if (WaitForMultipleObjects(2, events, FALSE, 1000) == WAIT_OBJECT_0) {
                qInfo() << name << "Capture microphone - Quit";
                quit = true;
                break;
            }
            QList<QByteArray> packets;
            bool broken = false;
            UINT32 size = 0;
            hr = capture->GetNextPacketSize(&size);
            if (FAILED(hr)) {
                loopFailed("Capture microphone - Fail to GetNextPacketSize:", hr);
                break;
            }
            while (m_capturing && size != 0) {
                BYTE *data = nullptr;
                UINT32 frames = 0;
                DWORD flags = 0;
                hr = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
                if (FAILED(hr)) {
                    loopFailed("Capture microphone - Fail to GetBuffer:", hr);
                    broken = true;
                    break;
                }
                if (frames > 0 && !(flags & AUDCLNT_BUFFERFLAGS_SILENT))
                    packets.append(QByteArray(reinterpret_cast<const char *>(data),
                                              static_cast<int>(frames) * blockAlign));
                hr = capture->ReleaseBuffer(frames);
                if (FAILED(hr)) {
                    loopFailed("Capture microphone - Fail to ReleaseBuffer:", hr);
                    broken = true;
                    break;
                }
                hr = capture->GetNextPacketSize(&size);
                if (FAILED(hr)) {
                    loopFailed("Capture microphone - Fail to GetNextPacketSize:", hr);
                    broken = true;
                    break;
                }
            }
            if (broken)
                break;
            const int limit = m_packetLimit;
            while (limit != 0 && packets.size() > limit)
                packets.removeFirst();
            if (packets.size() > 1)
                qInfo() << name << "每次从麦克风读取到的数据包大于一：" << packets.size();
            while (m_capturing && !packets.isEmpty()) {
                QMetaObject::invokeMethod(
                    this,
                    [this, packet = packets.takeFirst(), rate, channels] { onGetInputData(packet, rate, channels); },
                    Qt::QueuedConnection);
            }
        }
    }

    if (client && started)
        client->Stop();
    if (captureFormat && captureFormat != mixFormat)
        CoTaskMemFree(captureFormat);
    if (mixFormat)
        CoTaskMemFree(mixFormat);
    if (capture)
        capture->Release();
    if (client3)
        client3->Release();
    if (client)
        client->Release();
    if (device)
        device->Release();
    if (enumerator)
        enumerator->Release();
    if (comInitialized)
        CoUninitialize();
    if (passed && !quit)
        qInfo() << name << "Capture microphone - on quit - need to call stopCapture!!!";
    qInfo() << name << "Capture microphone - end";
}

void WASAPIMicrophoneCapturer::onGetInputData(QByteArray audioData, int sampleRate, int channels)
{
    if (m_hold)
        return;
    QVector<QPointer<WASAPIAudioPlayer>> targets;
    {
        // The microphone feed takes every packet, whatever the mode; streamer mode adds the
        // personal and streaming outputs.
        QMutexLocker lock(&m_playersMutex);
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
    return m_streaming.playsTo(lumekoChannels::fullName(StreamDevice));
}

void WASAPIMicrophoneCapturer::pushStreamingLocked()
{
    m_streaming.pushStreamingGain(streamingOnStreamEndpointLocked(), m_streamEndpointGain, m_streamEndpointMute);
}

void WASAPIMicrophoneCapturer::setStreamingSynthesizerPlayer(QPointer<WASAPIAudioPlayer> player)
{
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
    if (streamingOnStreamEndpointLocked())
        pushStreamingLocked();
}

void WASAPIMicrophoneCapturer::setStreamEndpointVolume(int volume)
{
    QMutexLocker lock(&m_playersMutex);
    m_streamEndpointGain = volumeToGain(volume);
    if (streamingOnStreamEndpointLocked())
        pushStreamingLocked();
}
