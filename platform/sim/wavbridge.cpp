#include "wavbridge.h"

#include "machine.h"
#include "threadname.h"
#include "wavfile.h"

#include <QFileInfo>
#include <QtEndian>
#include <algorithm>
#include <chrono>
#include <cstdio>

namespace sim {

namespace {

QByteArray le16(quint16 v)
{
    QByteArray b(2, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray wavHeader(int channels, int rate, int bits, bool isFloat, quint32 dataBytes)
{
    const int blockAlign = channels * bits / 8;
    QByteArray h;
    h += "RIFF" + le32(36 + dataBytes) + "WAVE";
    h += "fmt " + le32(16) + le16(isFloat ? 3 : 1) + le16(quint16(channels)) + le32(quint32(rate)) +
         le32(quint32(rate * blockAlign)) + le16(quint16(blockAlign)) + le16(quint16(bits));
    h += "data" + le32(dataBytes);
    return h;
}

// The samples of a 48000 Hz stereo 16-bit PCM file; empty (with a message) for anything else.
QByteArray readFeed(const QString &path, QString *error)
{
    PcmFormat format;
    QByteArray pcm;
    if (!readWavFile(path, &format, &pcm, error))
        return {};
    const PcmFormat driver = PcmFormat::driver();
    if (format.kind != driver.kind || format.bits != driver.bits || format.channels != driver.channels ||
        format.rate != driver.rate) {
        *error = QStringLiteral("%1 must be 48000 Hz stereo 16-bit PCM").arg(path);
        return {};
    }
    return pcm;
}

// The "<name>=<file>" entries of the variable; one that has no name before its last "=" is said in
// a line of its own and left out.
QVector<QPair<QString, QString>> pairs(const char *variable)
{
    QVector<QPair<QString, QString>> out;
    const QString text = qEnvironmentVariable(variable);
    for (const QString &item : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const int eq = item.lastIndexOf(QLatin1Char('='));
        if (eq > 0)
            out.append({item.left(eq).trimmed(), item.mid(eq + 1).trimmed()});
        else
            std::fprintf(stderr, "%s: cannot read \"%s\"\n", variable, qPrintable(item));
    }
    return out;
}

} // namespace

WavBridge::WavBridge(Machine &machine) : m_machine(machine) {}

WavBridge::~WavBridge()
{
    m_stop = true;
    if (m_feeder.joinable())
        m_feeder.join();
    stopRecordings();
}

void WavBridge::stopRecordings()
{
    // The engine's threads write a render endpoint's recordings through the tap, and not once it
    // is removed; a capture endpoint's recorder thread is joined by finish. The recordings are
    // out of the list before they are finished, so nothing else reaches them.
    {
        std::lock_guard<std::mutex> lock(m_tapMutex);
        if (m_tap)
            m_machine.audio().removeOutputTap(m_tap);
        m_tap = 0;
    }
    QVector<std::shared_ptr<Recording>> recordings;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        recordings.swap(m_recordings);
    }
    for (const std::shared_ptr<Recording> &r : qAsConst(recordings)) {
        finish(*r);
        r->file->close();
    }
}

bool WavBridge::start()
{
    bool any = false;
    QString error;
    for (const auto &[name, path] : pairs("LUMEKO_SIM_RECORD")) {
        if (addRecording(name, path, &error, false))
            any = true;
        else
            std::fprintf(stderr, "LUMEKO_SIM_RECORD: %s\n", qPrintable(error));
    }
    for (const auto &[filter, path] : pairs("LUMEKO_SIM_FEED")) {
        if (addFeed(filter, path, &error))
            any = true;
        else
            std::fprintf(stderr, "LUMEKO_SIM_FEED: %s\n", qPrintable(error));
    }
    return any;
}

QString WavBridge::findEndpoint(const QString &name) const
{
    QString id;
    for (EDataFlow flow : {eRender, eCapture}) {
        if (id.isEmpty())
            id = m_machine.endpoints().findByName(flow, name);
        if (id.isEmpty())
            id = m_machine.endpoints().findByDescription(flow, name);
    }
    if (id.isEmpty() && m_machine.endpoints().exists(name))
        id = name;
    return id;
}

bool WavBridge::addRecording(const QString &endpoint, const QString &path, QString *error)
{
    return addRecording(endpoint, path, error, true);
}

bool WavBridge::addRecording(const QString &endpoint, const QString &path, QString *error, bool waitForStream)
{
    const QString id = findEndpoint(endpoint);
    if (id.isEmpty()) {
        *error = QStringLiteral("no endpoint %1").arg(endpoint);
        return false;
    }
    auto recording = std::make_shared<Recording>();
    recording->endpointId = id;
    recording->file = std::make_unique<QFile>(path);
    if (!recording->file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    // The file is a WAV file from the start, in the endpoint's rate and channels; the first block
    // sets the format again, should the endpoint have changed meanwhile.
    const EndpointAudio audio = m_machine.endpoints().audio(id);
    recording->header = wavHeader(audio.channels, int(audio.sampleRate), 16, false, 0);
    recording->file->write(recording->header);
    recording->file->flush();

    if (id.startsWith(QLatin1String("{0.0.1."))) {
        // A capture endpoint is recorded as an application records it: through a capture stream of
        // its own, in the format of the file.
        PcmFormat format;
        format.channels = audio.channels;
        format.rate = audio.sampleRate;
        recording->recorder = std::make_unique<AppRecorder>();
        Recording *r = recording.get();
        recording->recorder->start(id, format, [this, r, format](const char *data, int bytes) {
            std::lock_guard<std::mutex> lock(m_mutex);
            write(*r, format.channels, int(format.rate), format.bits, false, data, bytes);
        });
        QString failedCall;
        const HRESULT hr = waitForStream ? recording->recorder->waitUntilOpen(&failedCall) : S_OK;
        if (FAILED(hr)) {
            recording->recorder.reset();
            recording->file->remove();
            const DWORD state = m_machine.endpoints().state(id);
            const QString why = state == DEVICE_STATE_DISABLED     ? QStringLiteral("it is disabled, ")
                                : state == DEVICE_STATE_UNPLUGGED  ? QStringLiteral("it is unplugged, ")
                                : state == DEVICE_STATE_NOTPRESENT ? QStringLiteral("it is not present, ")
                                                                   : QString();
            *error = QStringLiteral("cannot record %1: %2%3 failed: 0x%4")
                         .arg(endpoint, why, failedCall)
                         .arg(quint32(hr), 8, 16, QLatin1Char('0'));
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_recordings.append(recording);
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_recordings.append(recording);
    }
    startTap();
    return true;
}

bool WavBridge::stopRecording(const QString &path)
{
    std::shared_ptr<Recording> recording;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < m_recordings.size(); ++i) {
            if (QFileInfo(m_recordings.at(i)->file->fileName()) == QFileInfo(path)) {
                recording = m_recordings.takeAt(i);
                break;
            }
        }
    }
    if (!recording)
        return false;
    finish(*recording);
    recording->file->close();
    return true;
}

bool WavBridge::addFeed(const QString &filter, const QString &path, QString *error)
{
    if (!LumekoDriver::filterNames().contains(filter)) {
        *error = QStringLiteral("no driver filter %1").arg(filter);
        return false;
    }
    const QByteArray pcm = readFeed(path, error);
    if (pcm.isEmpty())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_feeds.append({filter, pcm, 0, m_nextSource++});
    startFeederLocked();
    return true;
}

bool WavBridge::stopFeed(const QString &filter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const qsizetype before = m_feeds.size();
    m_feeds.erase(std::remove_if(m_feeds.begin(), m_feeds.end(), [&](const Feed &f) { return f.filter == filter; }),
                  m_feeds.end());
    return m_feeds.size() != before;
}

void WavBridge::startTap()
{
    // The engine calls the tap under its own lock, and the tap takes m_mutex: never called with m_mutex held.
    std::lock_guard<std::mutex> lock(m_tapMutex);
    if (m_tap)
        return;
    m_tap = m_machine.audio().addOutputTap([this](const QString &endpointId, const PlayedBlock &block) {
        record(endpointId, block.channels, int(block.sampleRate), 16, false, block.data.constData(), block.data.size());
    });
}

void WavBridge::startFeederLocked()
{
    if (!m_feeder.joinable())
        m_feeder = std::thread([this] { feedLoop(); });
}

void WavBridge::record(const QString &endpointId, int channels, int rate, int bits, bool isFloat, const char *data,
                       int bytes)
{
    // On the engine's thread: only the write itself, and the header's sizes once a second.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::shared_ptr<Recording> &r : qAsConst(m_recordings)) {
        if (r->endpointId == endpointId && !r->recorder)
            write(*r, channels, rate, bits, isFloat, data, bytes);
    }
}

void WavBridge::write(Recording &r, int channels, int rate, int bits, bool isFloat, const char *data, int bytes)
{
    // One format per file: the endpoint's when the file started.
    const int format = (channels << 20) ^ (rate << 2) ^ (bits << 1) ^ int(isFloat);
    if (r.streamFormat == -1) {
        r.streamFormat = format;
        r.header = wavHeader(channels, rate, bits, isFloat, 0);
        r.bytesPerSecond = rate * channels * bits / 8;
        r.file->seek(0);
        r.file->write(r.header);
    } else if (r.streamFormat != format) {
        return;
    }
    r.file->write(data, bytes);
    r.dataBytes += quint32(bytes);
    // Keep the header nearly right, so the file plays even when the program is stopped abruptly.
    if (r.dataBytes - r.headerBytes >= quint32(r.bytesPerSecond))
        writeHeader(r);
}

void WavBridge::finish(Recording &r)
{
    if (r.recorder)
        r.recorder->stop();
    writeHeader(r);
}

void WavBridge::writeHeader(Recording &r)
{
    if (r.header.isEmpty() || r.headerBytes == r.dataBytes)
        return;
    qToLittleEndian(quint32(36 + r.dataBytes), r.header.data() + 4);
    qToLittleEndian(r.dataBytes, r.header.data() + 40);
    const qint64 end = r.file->pos();
    r.file->seek(0);
    r.file->write(r.header);
    r.file->seek(end);
    r.file->flush();
    r.headerBytes = r.dataBytes;
}

void WavBridge::feedLoop()
{
    nameThisThread("sim-feed");
    // 10 ms of 48000 Hz stereo 16-bit per turn, paced by the steady clock.
    constexpr int kBlock = 480 * 4;
    auto next = std::chrono::steady_clock::now();
    while (!m_stop) {
        struct Block {
            QString filter;
            QByteArray pcm;
            int source;
        };
        QVector<Block> blocks;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (Feed &feed : m_feeds) {
                QByteArray block;
                while (block.size() < kBlock) {
                    const qsizetype take = qMin<qsizetype>(kBlock - block.size(), feed.pcm.size() - feed.position);
                    block += feed.pcm.mid(feed.position, take);
                    feed.position = (feed.position + take) % feed.pcm.size();
                }
                blocks.append({feed.filter, block, feed.source});
            }
        }
        for (const Block &block : qAsConst(blocks))
            m_machine.driver().play(block.filter, block.pcm, block.source);
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
}

} // namespace sim
