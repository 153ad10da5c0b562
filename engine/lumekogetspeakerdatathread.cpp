#include "lumekogetspeakerdatathread.h"

#include "wasapiaudioplayer.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QVector>
#include <cstring>

namespace {

const int kBlockBytes = 19200;  // 100 ms of 48000 Hz stereo 16-bit PCM

} // namespace

lumekoGetSpeakerDataThread::lumekoGetSpeakerDataThread(QObject *parent) : QThread(parent) {}

lumekoGetSpeakerDataThread::~lumekoGetSpeakerDataThread()
{
    QMutexLocker lock(&m_playerMutex);
    m_audioOutput.player = nullptr;
    m_personal.player = nullptr;
    m_streaming.player = nullptr;
}

void lumekoGetSpeakerDataThread::addPersonalSynthesizer(bool add)
{
    qInfo() << "lumekoGetSpeakerDataThread::addPersonalSynthesizer" << m_deviceType.load() << add;
    QMutexLocker lock(&m_playerMutex);
    m_personal.added = add;
}

void lumekoGetSpeakerDataThread::addStreamingSynthesizer(bool add)
{
    qInfo() << "lumekoGetSpeakerDataThread::addStreamingSynthesizer" << m_deviceType.load() << add;
    QMutexLocker lock(&m_playerMutex);
    m_streaming.added = add;
}

void lumekoGetSpeakerDataThread::setAudioOutputPlayer(QPointer<WASAPIAudioPlayer> player)
{
    bool mute;
    {
        QMutexLocker lock(&m_playerMutex);
        m_audioOutput.player = player;
        mute = m_audioOutput.mute;
    }
    setAudioOutputMute(mute);
}

void lumekoGetSpeakerDataThread::setPersonalSynthesizerPlayer(QPointer<WASAPIAudioPlayer> player)
{
    bool mute;
    {
        QMutexLocker lock(&m_playerMutex);
        m_personal.player = player;
        mute = m_personal.mute;
    }
    setPersonalSynthesizerMute(mute);
}

void lumekoGetSpeakerDataThread::setStreamingSynthesizerPlayer(QPointer<WASAPIAudioPlayer> player)
{
    bool mute;
    {
        QMutexLocker lock(&m_playerMutex);
        m_streaming.player = player;
        mute = m_streaming.mute;
    }
    setStreamingSynthesizerMute(mute);
}

void lumekoGetSpeakerDataThread::setAudioOutputMute(bool mute)
{
    QMutexLocker lock(&m_playerMutex);
    m_audioOutput.mute = mute;
    m_audioOutput.pushGain();
}

void lumekoGetSpeakerDataThread::setAudioOutputVolume(double volume)
{
    QMutexLocker lock(&m_playerMutex);
    m_audioOutput.gain = volume;
    if (!m_audioOutput.mute)
        m_audioOutput.pushGain();
}

void lumekoGetSpeakerDataThread::setPersonalSynthesizerMute(bool mute)
{
    QMutexLocker lock(&m_playerMutex);
    m_personal.mute = mute;
    m_personal.pushGain();
}

void lumekoGetSpeakerDataThread::setPersonalSynthesizerVolume(double volume)
{
    QMutexLocker lock(&m_playerMutex);
    m_personal.gain = volume;
    if (!m_personal.mute)
        m_personal.pushGain();
}

bool lumekoGetSpeakerDataThread::streamingOnStreamEndpointLocked()
{
    return m_streaming.playsTo(lumekoChannels::fullName(StreamDevice));
}

void lumekoGetSpeakerDataThread::pushStreamingLocked()
{
    m_streaming.pushStreamingGain(streamingOnStreamEndpointLocked(), m_streamEndpointVolume, m_streamEndpointMute);
}

void lumekoGetSpeakerDataThread::setStreamingSynthesizerMute(bool mute)
{
    QMutexLocker lock(&m_playerMutex);
    m_streaming.mute = mute;
    pushStreamingLocked();
}

void lumekoGetSpeakerDataThread::setStreamingSynthesizerVolume(double volume)
{
    QMutexLocker lock(&m_playerMutex);
    m_streaming.gain = volume;
    pushStreamingLocked();
}

void lumekoGetSpeakerDataThread::setStreamEndpointMute(bool mute)
{
    QMutexLocker lock(&m_playerMutex);
    m_streamEndpointMute = mute;
    if (streamingOnStreamEndpointLocked())
        pushStreamingLocked();
}

void lumekoGetSpeakerDataThread::setStreamEndpointVolume(double volume)
{
    QMutexLocker lock(&m_playerMutex);
    m_streamEndpointVolume = volume;
    if (streamingOnStreamEndpointLocked())
        pushStreamingLocked();
}

void lumekoGetSpeakerDataThread::run()
{
    const int type = m_deviceType;
    qInfo() << "lumekoGetSpeakerDataThread::run" << type << "- begin";
    if (!m_stop) {
        QByteArray buffer(kBlockBytes, '\0');
        // A driver that fails for good would fail a thousand reads a second: the first failure of a
        // run is logged, then at most one line a second with the failures since, and the recovery.
        qint64 failedRun = 0;
        qint64 failedSinceLine = 0;
        QElapsedTimer sinceLine;
        for (;;) {
            std::memset(buffer.data(), 0, kBlockBytes);
            buffer[0] = static_cast<char>(type);
            buffer[1] = 0;
            buffer[2] = 1;
            if (m_handle == INVALID_HANDLE_VALUE) {
                qCritical() << "Device is not open:" << type;
                break;
            }
            DWORD read = 0;
            if (!ReadFile(m_handle, buffer.data(), kBlockBytes, &read, nullptr)) {
                read = 0;
                if (failedRun++ == 0) {
                    qCritical() << "Can't read data from driver!";
                    sinceLine.start();
                } else {
                    ++failedSinceLine;
                    if (sinceLine.elapsed() >= 1000) {
                        qCritical() << "Can't read data from driver!" << "failed reads since the last line:"
                                    << failedSinceLine;
                        failedSinceLine = 0;
                        sinceLine.start();
                    }
                }
            } else if (failedRun > 0) {
                qInfo() << "lumekoGetSpeakerDataThread::run" << type << "reads from the driver again after"
                        << failedRun << "failed reads";
                failedRun = 0;
                failedSinceLine = 0;
            }
            if (read == 0) {
                QThread::msleep(1);
                if (m_stop)
                    break;
                continue;
            }
            const QByteArray block(buffer.constData(), static_cast<int>(read));
            QVector<QPointer<WASAPIAudioPlayer>> targets;
            if (!m_hold) {
                // Normal mode feeds the audio output alone, streamer mode the personal and streaming
                // outputs; any other mode drops the block.
                const int mode = m_controlMode;
                QMutexLocker lock(&m_playerMutex);
                targets = PlayerOutput::blockTargets(mode == NormalMode, mode == StreamerMode, m_audioOutput,
                                                     m_personal, m_streaming);
            }
            PlayerOutput::play(targets, block, 48000, 2);
            if (m_stop)
                break;
        }
    }
    qInfo() << "lumekoGetSpeakerDataThread::run" << type << "- end";
}
