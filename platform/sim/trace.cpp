#include "trace.h"

#include "machine.h"

#include "../winplatform.h"

namespace sim {

void Trace::record(const char *function, const QString &args, int64_t result)
{
    const uint32_t threadId = GetCurrentThreadId();
    const int64_t timeMs = Machine::instance().elapsedMs();
    QVector<TraceRecord> dropped;  // destroyed once the lock is released
    QMutexLocker lock(&m_mutex);
    Name &name = m_names[function];
    if (name.text.isNull())
        name.text = QString::fromLatin1(function);
    ++name.count;
    if (m_blocks.isEmpty() || m_blocks.last().size() >= blockSize()) {
        m_blocks.append(QVector<TraceRecord>());
        m_blocks.last().reserve(blockSize());
    }
    m_blocks.last().append(TraceRecord{name.text, args, result, threadId, timeMs});
    ++m_size;
    if (m_size > m_capacity && m_blocks.size() > 1) {
        dropped = m_blocks.takeFirst();
        m_size -= int(dropped.size());
    }
}

QVector<TraceRecord> Trace::calls(const QString &function) const
{
    QVector<QVector<TraceRecord>> blocks;
    {
        QMutexLocker lock(&m_mutex);
        blocks = m_blocks;
    }
    QVector<TraceRecord> out;
    for (const QVector<TraceRecord> &block : qAsConst(blocks)) {
        for (const TraceRecord &r : block) {
            if (function.isEmpty() || r.function == function)
                out.append(r);
        }
    }
    return out;
}

int Trace::count(const QString &function) const
{
    QMutexLocker lock(&m_mutex);
    int count = 0;
    for (const Name &name : m_names) {
        if (name.text == function)
            count += name.count;
    }
    return count;
}

void Trace::clear()
{
    QVector<QVector<TraceRecord>> dropped;
    QMutexLocker lock(&m_mutex);
    dropped.swap(m_blocks);
    m_size = 0;
    m_names.clear();
}

void Trace::setCapacity(int records)
{
    QMutexLocker lock(&m_mutex);
    m_capacity = qMax(2, records);
}

} // namespace sim
