#include "lumekogetspeakerdatathread.h"

#include "wasapiaudioplayer.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QVector>
#include <cstring>

namespace {

const int kBlockBytes = 19200;  // 100 ms of 48000 Hz stereo 16-bit PCM

void push(const QPointer<WASAPIAudioPlayer> &player, double gain)
{
    if (player)
        player->setVolume(static_cast<float>(gain));
}

} // namespace

lumekoGetSpeakerDataThread::lumekoGetSpeakerDataThread(QObject *parent) : QThread(parent) {}

lumekoGetSpeakerDataThread::~lumekoGetSpeakerDataThread()
{
    QMutexLocker lock(&m_playerMutex);
    m_audioOutputPlayer = nullptr;
    m_personalPlayer = nullptr;
    m_streamingPlayer = nullptr;
}

void lumekoGetSpeakerDataThread::addPersonalSynthesizer(bool add)
{
    qInfo() << "lumekoGetSpeakerDataThread::addPersonalSynthesizer" << m_deviceType.load() << add;
    QMutexLocker lock(&m_playerMutex);
    m_personalAdded = add;
}

void lumekoGetSpeakerDataThread::addStreamingSynthesizer(bool add)
{
    qInfo() << "lumekoGetSpeakerDataThread::addStreamingSynthesizer" << m_deviceType.load() << add;
    QMutexLocker lock(&m_playerMutex);
    m_streamingAdded = add;
}

void lumekoGetSpeakerDataThread::setAudioOutputPlayer(QPointer<WASAPIAudioPlayer> player)
{
    bool mute;
    {
        QMutexLocker lock(&m_playerMutex);
        m_audioOutputPlayer = player;
        mute = m_audioOutputMute;
    }
    setAudioOutputMute(mute);
}

void lumekoGetSpeakerDataThread::setPersonalSynthesizerPlayer(QPointer<WASAPIAudioPlayer> player)
{
    bool mute;
    {
        QMutexLocker lock(&m_playerMutex);
        m_personalPlayer = player;
        mute = m_personalMute;
    }
    setPersonalSynthesizerMute(mute);
}

void lumekoGetSpeakerDataThread::setStreamingSynthesizerPlayer(QPointer<WASAPIAudioPlayer> player)
{
    bool mute;
    {
        QMutexLocker lock(&m_playerMutex);
        m_streamingPlayer = player;
        mute = m_streamingMute;
    }
    setStreamingSynthesizerMute(mute);
}

void lumekoGetSpeakerDataThread::setAudioOutputMute(bool mute)
{
    QMutexLocker lock(&m_playerMutex);
    m_audioOutputMute = mute;
    push(m_audioOutputPlayer, mute ? 0.0 : m_audioOutputVolume);
}

void lumekoGetSpeakerDataThread::setAudioOutputVolume(double volume)
{
    QMutexLocker lock(&m_playerMutex);
    m_audioOutputVolume = volume;
    if (!m_audioOutputMute)
        push(m_audioOutputPlayer, volume);
}

void lumekoGetSpeakerDataThread::setPersonalSynthesizerMute(bool mute)
{
    QMutexLocker lock(&m_playerMutex);
    m_personalMute = mute;
    push(m_personalPlayer, mute ? 0.0 : m_personalVolume);
}

void lumekoGetSpeakerDataThread::setPersonalSynthesizerVolume(double volume)
{
    QMutexLocker lock(&m_playerMutex);
    m_personalVolume = volume;
    if (!m_personalMute)
        push(m_personalPlayer, volume);
}

bool lumekoGetSpeakerDataThread::streamingOnStreamEndpointLocked()
{
    return m_streamingPlayer && m_streamingPlayer->getDeviceName() == lumekoChannels::fullName(StreamDevice);
}

void lumekoGetSpeakerDataThread::pushStreamingLocked()
{
    if (streamingOnStreamEndpointLocked())
        push(m_streamingPlayer,
             (m_streamingMute || m_streamEndpointMute) ? 0.0 : m_streamEndpointVolume * m_streamingVolume);
    else
        push(m_streamingPlayer, m_streamingMute ? 0.0 : m_streamingVolume);
}

void lumekoGetSpeakerDataThread::setStreamingSynthesizerMute(bool mute)
{
    QMutexLocker lock(&m_playerMutex);
    m_streamingMute = mute;
    pushStreamingLocked();
}

void lumekoGetSpeakerDataThread::setStreamingSynthesizerVolume(double volume)
{
    QMutexLocker lock(&m_playerMutex);
    m_streamingVolume = volume;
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
                const int mode = m_controlMode;
                QMutexLocker lock(&m_playerMutex);
                if (mode == NormalMode) {
                    if (m_audioOutputPlayer)
                        targets.append(m_audioOutputPlayer);
                } else if (mode == StreamerMode) {
                    if (m_personalAdded && !m_personalMute && m_personalPlayer)
                        targets.append(m_personalPlayer);
                    if (m_streamingAdded && !m_streamingMute && m_streamingPlayer)
                        targets.append(m_streamingPlayer);
                }
            }
            for (const QPointer<WASAPIAudioPlayer> &player : targets) {
                if (player)
                    QMetaObject::invokeMethod(player.data(), "play", Qt::QueuedConnection, Q_ARG(QByteArray, block),
                                              Q_ARG(qint32, 48000), Q_ARG(qint32, 2));
            }
            if (m_stop)
                break;
        }
    }
    qInfo() << "lumekoGetSpeakerDataThread::run" << type << "- end";
}
