#include "wavbridge.h"

#include "machine.h"

#include <QtEndian>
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
QByteArray readFeed(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "LUMEKO_SIM_FEED: cannot open %s\n", qPrintable(path));
        return {};
    }
    const QByteArray all = f.readAll();
    if (all.size() < 12 || !all.startsWith("RIFF") || all.mid(8, 4) != "WAVE") {
        std::fprintf(stderr, "LUMEKO_SIM_FEED: %s is not a WAV file\n", qPrintable(path));
        return {};
    }
    bool formatOk = false;
    qsizetype at = 12;
    while (at + 8 <= all.size()) {
        const QByteArray id = all.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(all.constData() + at + 4);
        const qsizetype body = at + 8;
        if (size > quint32(all.size() - body))
            break;
        if (id == "fmt " && size >= 16) {
            const char *p = all.constData() + body;
            formatOk = qFromLittleEndian<quint16>(p) == 1 && qFromLittleEndian<quint16>(p + 2) == 2 &&
                       qFromLittleEndian<quint32>(p + 4) == 48000 && qFromLittleEndian<quint16>(p + 14) == 16;
        } else if (id == "data") {
            if (!formatOk)
                break;
            return all.mid(body, qsizetype(size) & ~qsizetype(3));
        }
        at = body + size + (size & 1);
    }
    std::fprintf(stderr, "LUMEKO_SIM_FEED: %s must be 48000 Hz stereo 16-bit PCM\n", qPrintable(path));
    return {};
}

QVector<QPair<QString, QString>> pairs(const char *variable)
{
    QVector<QPair<QString, QString>> out;
    const QString text = qEnvironmentVariable(variable);
    for (const QString &item : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const int eq = item.lastIndexOf(QLatin1Char('='));
        if (eq > 0)
            out.append({item.left(eq).trimmed(), item.mid(eq + 1).trimmed()});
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
    if (m_tap)
        m_machine.audio().removeOutputTap(m_tap);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::shared_ptr<Recording> &r : qAsConst(m_recordings))
        writeHeader(*r);
}

bool WavBridge::start()
{
    for (const auto &[name, path] : pairs("LUMEKO_SIM_RECORD")) {
        QString id;
        for (EDataFlow flow : {eRender, eCapture}) {
            if (id.isEmpty())
                id = m_machine.endpoints().findByName(flow, name);
            if (id.isEmpty())
                id = m_machine.endpoints().findByDescription(flow, name);
        }
        if (id.isEmpty() && m_machine.endpoints().exists(name))
            id = name;
        if (id.isEmpty()) {
            std::fprintf(stderr, "LUMEKO_SIM_RECORD: no endpoint %s\n", qPrintable(name));
            continue;
        }
        auto recording = std::make_shared<Recording>();
        recording->endpointId = id;
        recording->file = std::make_unique<QFile>(path);
        if (!recording->file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "LUMEKO_SIM_RECORD: cannot write %s\n", qPrintable(path));
            continue;
        }
        m_recordings.append(recording);
    }
    for (const auto &[filter, path] : pairs("LUMEKO_SIM_FEED")) {
        const QByteArray pcm = readFeed(path);
        if (!pcm.isEmpty())
            m_feeds.append({filter, pcm});
    }

    if (!m_recordings.isEmpty()) {
        m_tap = m_machine.audio().addOutputTap([this](const QString &endpointId, const PlayedBlock &block) {
            record(endpointId, block.channels, int(block.sampleRate), 16, false, block.data.constData(),
                   block.data.size());
        });
    }
    if (!m_feeds.isEmpty())
        m_feeder = std::thread([this] { feedLoop(); });
    return !m_recordings.isEmpty() || !m_feeds.isEmpty();
}

void WavBridge::record(const QString &endpointId, int channels, int rate, int bits, bool isFloat, const char *data,
                       int bytes)
{
    // On the engine's thread: only the write itself, and the header's sizes once a second.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::shared_ptr<Recording> &r : qAsConst(m_recordings)) {
        if (r->endpointId != endpointId)
            continue;
        // One format per file: the endpoint's when the file started.
        const int format = (channels << 20) ^ (rate << 2) ^ (bits << 1) ^ int(isFloat);
        if (r->streamFormat == -1) {
            r->streamFormat = format;
            r->header = wavHeader(channels, rate, bits, isFloat, 0);
            r->bytesPerSecond = rate * channels * bits / 8;
            r->file->write(r->header);
        } else if (r->streamFormat != format) {
            continue;
        }
        r->file->write(data, bytes);
        r->dataBytes += quint32(bytes);
        // Keep the header nearly right, so the file plays even when the program is stopped abruptly.
        if (r->dataBytes - r->headerBytes >= quint32(r->bytesPerSecond))
            writeHeader(*r);
    }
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
    // 10 ms of 48000 Hz stereo 16-bit per turn, paced by the steady clock.
    constexpr int kBlock = 480 * 4;
    QVector<qsizetype> positions(m_feeds.size(), 0);
    auto next = std::chrono::steady_clock::now();
    while (!m_stop) {
        for (int i = 0; i < m_feeds.size(); ++i) {
            const Feed &feed = m_feeds.at(i);
            QByteArray block;
            while (block.size() < kBlock) {
                const qsizetype take = qMin<qsizetype>(kBlock - block.size(), feed.pcm.size() - positions[i]);
                block += feed.pcm.mid(positions[i], take);
                positions[i] = (positions[i] + take) % feed.pcm.size();
            }
            m_machine.driver().play(feed.filter, block);
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
}

} // namespace sim
