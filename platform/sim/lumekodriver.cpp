#include "lumekodriver.h"

#include "filedevice.h"
#include "machine.h"
#include "recordlog.h"

#include <QHash>
#include <QThread>
#include <QWaitCondition>
#include <algorithm>
#include <cstring>

namespace sim {

class DriverFilter : public FileDevice {
public:
    DriverFilter(Machine &machine, const QString &name) : m_machine(machine), m_name(name) {}

    uint32_t open(uint64_t openId, uint32_t, uint32_t) override
    {
        QMutexLocker lock(&m_mutex);
        if (m_removed)
            return ERROR_FILE_NOT_FOUND;
        m_open.append(openId);
        logLocked(LumekoDriver::Packet::Open, openId, {});
        return 0;
    }
    uint32_t read(uint64_t openId, void *buffer, uint32_t length, uint32_t *bytesRead) override
    {
        // A slow driver: the read blocks for the delay before it looks at the filter, with no lock
        // held, so that writes and closes can come from other threads meanwhile.
        int delayMs = 0;
        {
            QMutexLocker lock(&m_mutex);
            delayMs = m_readDelayMs;
            ++m_readsInProgress;
        }
        if (delayMs > 0)
            QThread::msleep(static_cast<unsigned long>(delayMs));
        QMutexLocker lock(&m_mutex);
        --m_readsInProgress;
        *bytesRead = 0;
        if (m_removed)
            return ERROR_DEVICE_REMOVED;
        ++m_reads;
        m_prefill = QByteArray(static_cast<const char *>(buffer), int(qMin<uint32_t>(length, 3)));
        (void)openId;
        const int n = qMin<int>(int(length & ~3u), m_audio.size() & ~3);
        if (n > 0) {
            std::memcpy(buffer, m_audio.constData(), size_t(n));
            for (int i = 0; i < n; i += 4) {
                uint32_t frame = 0;
                std::memcpy(&frame, m_audio.constData() + i, sizeof frame);
                m_audibleFrames += frame != 0;
            }
            m_audio.remove(0, n);
            m_head += n;
            m_bytesRead += n;
        }
        *bytesRead = uint32_t(n);
        return 0;
    }
    uint32_t write(uint64_t openId, const void *buffer, uint32_t length, uint32_t *bytesWritten) override
    {
        QMutexLocker lock(&m_mutex);
        if (m_removed)
            return ERROR_DEVICE_REMOVED;
        if (m_readsInProgress > 0)
            ++m_callsDuringRead;
        logLocked(LumekoDriver::Packet::Write, openId, QByteArray(static_cast<const char *>(buffer), int(length)));
        *bytesWritten = length;
        return 0;
    }
    void close(uint64_t openId) override
    {
        QMutexLocker lock(&m_mutex);
        m_open.removeOne(openId);
        logLocked(LumekoDriver::Packet::Close, openId, {});
        if (m_open.isEmpty())
            clearAudioLocked();
    }

    void play(const QByteArray &pcm, int source)
    {
        QMutexLocker lock(&m_mutex);
        if (m_open.isEmpty() || m_removed)
            return;
        const int bytes = pcm.size() & ~3;
        if (bytes == 0)
            return;
        // Positions count bytes since the filter's audio began: m_head is where the reads are.
        const int64_t end = m_head + int64_t(m_audio.size());
        auto it = m_sources.find(source);
        int64_t at = it == m_sources.end() ? m_head : std::clamp(*it, m_head, end);
        const int offset = int(at - m_head);
        const int overlap = std::min(bytes, int(m_audio.size()) - offset);
        if (overlap > 0) {
            auto *mixed = reinterpret_cast<int16_t *>(m_audio.data() + offset);
            const auto *in = reinterpret_cast<const int16_t *>(pcm.constData());
            for (int i = 0; i < overlap / 2; ++i) {
                int16_t v;
                std::memcpy(&v, in + i, sizeof v);
                mixed[i] = static_cast<int16_t>(std::clamp(int(mixed[i]) + int(v), -32768, 32767));
            }
        }
        if (overlap < bytes)
            m_audio.append(pcm.constData() + std::max(overlap, 0), bytes - std::max(overlap, 0));
        at += bytes;
        m_sources.insert(source, at);
        const int limit = 48000 * 4;
        if (m_audio.size() > limit) {
            const int drop = int(m_audio.size()) - limit;
            m_audio.remove(0, drop);
            m_head += drop;
        }
    }
    void remove()
    {
        QMutexLocker lock(&m_mutex);
        m_removed = true;
        clearAudioLocked();
    }
    void clearAudioLocked()
    {
        m_head += m_audio.size();
        m_audio.clear();
        m_sources.clear();
    }

    const QString &name() const { return m_name; }
    mutable QMutex m_mutex;
    RecordLog<LumekoDriver::Packet> m_packets;
    QVector<uint64_t> m_open;
    QByteArray m_audio;
    int64_t m_head = 0;                // position of m_audio's first byte
    QHash<int, int64_t> m_sources;     // where each source's audio ends
    QByteArray m_prefill;
    int m_reads = 0;
    int m_readDelayMs = 0;
    int m_readsInProgress = 0;
    int m_callsDuringRead = 0;
    int64_t m_audibleFrames = 0;
    int64_t m_bytesRead = 0;
    bool m_removed = false;

private:
    void logLocked(LumekoDriver::Packet::Kind kind, uint64_t openId, const QByteArray &bytes)
    {
        m_packets.append({kind, m_name, openId, bytes, m_machine.elapsedMs(), GetCurrentThreadId()});
    }

    Machine &m_machine;
    QString m_name;
};

LumekoDriver::LumekoDriver(Machine &machine) : m_machine(machine) {}

QStringList LumekoDriver::filterNames()
{
    return {QStringLiteral("lumeko.Aux.WaveSpeaker"),        QStringLiteral("lumeko.Aux2.WaveSpeaker"),
            QStringLiteral("lumeko.Aux3.WaveSpeaker"),       QStringLiteral("lumeko.Browser.WaveSpeaker"),
            QStringLiteral("lumeko.Chat.WaveSpeaker"),       QStringLiteral("lumeko.Game.WaveSpeaker"),
            QStringLiteral("lumeko.Media.WaveSpeaker"),      QStringLiteral("lumeko.ChatCapture.WaveSpeaker"),
            QStringLiteral("lumeko.Stream.WaveSpeaker"),     QStringLiteral("lumeko.ChatCapture.Wave"),
            QStringLiteral("lumeko.Stream.Wave")};
}

QString LumekoDriver::filterPath(const QString &indexText, const QString &filter)
{
    return QStringLiteral("\\??\\ROOT#MEDIA#%1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\").arg(indexText) + filter;
}

QString LumekoDriver::loopbackFilter(const QString &renderFilter)
{
    if (renderFilter == QLatin1String("lumeko.ChatCapture.WaveSpeaker"))
        return QStringLiteral("lumeko.ChatCapture.Wave");
    if (renderFilter == QLatin1String("lumeko.Stream.WaveSpeaker"))
        return QStringLiteral("lumeko.Stream.Wave");
    return {};
}

void LumekoDriver::install(const QString &indexText)
{
    uninstall();
    QMutexLocker lock(&m_mutex);
    m_index = indexText;
    for (const QString &name : filterNames()) {
        auto filter = std::make_shared<DriverFilter>(m_machine, name);
        m_filters.append(filter);
        m_machine.addFileDevice(filterPath(indexText, name), filter);
    }
}

void LumekoDriver::uninstall()
{
    QMutexLocker lock(&m_mutex);
    for (const std::shared_ptr<DriverFilter> &f : m_filters) {
        f->remove();
        m_machine.removeFileDevice(filterPath(m_index, f->name()));
    }
    m_filters.clear();
    m_index.clear();
}

bool LumekoDriver::installed() const
{
    QMutexLocker lock(&m_mutex);
    return !m_filters.isEmpty();
}

QString LumekoDriver::indexText() const
{
    QMutexLocker lock(&m_mutex);
    return m_index;
}

std::shared_ptr<DriverFilter> LumekoDriver::find(const QString &filter) const
{
    QMutexLocker lock(&m_mutex);
    for (const std::shared_ptr<DriverFilter> &f : m_filters) {
        if (f->name().compare(filter, Qt::CaseInsensitive) == 0)
            return f;
    }
    return nullptr;
}

QVector<LumekoDriver::Packet> LumekoDriver::packets(const QString &filter) const
{
    QVector<std::shared_ptr<DriverFilter>> filters;
    {
        QMutexLocker lock(&m_mutex);
        filters = m_filters;
    }
    QVector<Packet> out;
    for (const std::shared_ptr<DriverFilter> &f : filters) {
        if (!filter.isEmpty() && f->name().compare(filter, Qt::CaseInsensitive) != 0)
            continue;
        QMutexLocker lock(&f->m_mutex);
        out += f->m_packets.records();
    }
    std::stable_sort(out.begin(), out.end(), [](const Packet &a, const Packet &b) { return a.timeMs < b.timeMs; });
    return out;
}

int64_t LumekoDriver::packetCount(const QString &filter) const
{
    const std::shared_ptr<DriverFilter> f = find(filter);
    if (!f)
        return 0;
    QMutexLocker lock(&f->m_mutex);
    return f->m_packets.total();
}

void LumekoDriver::clearPackets()
{
    QMutexLocker lock(&m_mutex);
    for (const std::shared_ptr<DriverFilter> &f : m_filters) {
        QMutexLocker fl(&f->m_mutex);
        f->m_packets.clear();
        f->m_reads = 0;
    }
}

int LumekoDriver::openHandles(const QString &filter) const
{
    const std::shared_ptr<DriverFilter> f = find(filter);
    if (!f)
        return 0;
    QMutexLocker lock(&f->m_mutex);
    return f->m_open.size();
}

int LumekoDriver::reads(const QString &filter) const
{
    const std::shared_ptr<DriverFilter> f = find(filter);
    if (!f)
        return 0;
    QMutexLocker lock(&f->m_mutex);
    return f->m_reads;
}

QByteArray LumekoDriver::lastReadPrefill(const QString &filter) const
{
    const std::shared_ptr<DriverFilter> f = find(filter);
    if (!f)
        return {};
    QMutexLocker lock(&f->m_mutex);
    return f->m_prefill;
}

void LumekoDriver::setReadDelay(const QString &filter, int milliseconds)
{
    if (const std::shared_ptr<DriverFilter> f = find(filter)) {
        QMutexLocker lock(&f->m_mutex);
        f->m_readDelayMs = milliseconds;
    }
}

int LumekoDriver::readsInProgress(const QString &filter) const
{
    const std::shared_ptr<DriverFilter> f = find(filter);
    if (!f)
        return 0;
    QMutexLocker lock(&f->m_mutex);
    return f->m_readsInProgress;
}

int LumekoDriver::writesDuringRead(const QString &filter) const
{
    const std::shared_ptr<DriverFilter> f = find(filter);
    if (!f)
        return 0;
    QMutexLocker lock(&f->m_mutex);
    return f->m_callsDuringRead;
}

int64_t LumekoDriver::audibleFramesRead(const QString &filter) const
{
    const std::shared_ptr<DriverFilter> f = find(filter);
    if (!f)
        return 0;
    QMutexLocker lock(&f->m_mutex);
    return f->m_audibleFrames;
}

int64_t LumekoDriver::bytesRead(const QString &filter) const
{
    const std::shared_ptr<DriverFilter> f = find(filter);
    if (!f)
        return 0;
    QMutexLocker lock(&f->m_mutex);
    return f->m_bytesRead;
}

void LumekoDriver::play(const QString &filter, const QByteArray &pcm, int source)
{
    if (const std::shared_ptr<DriverFilter> f = find(filter))
        f->play(pcm, source);
}

int LumekoDriver::pendingBytes(const QString &filter) const
{
    const std::shared_ptr<DriverFilter> f = find(filter);
    if (!f)
        return 0;
    QMutexLocker lock(&f->m_mutex);
    return f->m_audio.size();
}

void LumekoDriver::clear()
{
    uninstall();
}

} // namespace sim
