#include "trace.h"

#include "machine.h"

#include "../winplatform.h"

namespace sim {

void Trace::record(const char *function, const QString &args, int64_t result)
{
    TraceRecord r;
    r.function = QLatin1String(function);
    r.args = args;
    r.result = result;
    r.threadId = GetCurrentThreadId();
    r.timeMs = Machine::instance().elapsedMs();
    QMutexLocker lock(&m_mutex);
    ++m_counts[r.function];
    if (m_records.size() >= m_capacity)
        m_records.remove(0, m_records.size() / 2);
    m_records.append(std::move(r));
}

QVector<TraceRecord> Trace::calls(const QString &function) const
{
    QMutexLocker lock(&m_mutex);
    if (function.isEmpty())
        return m_records;
    QVector<TraceRecord> out;
    for (const TraceRecord &r : m_records) {
        if (r.function == function)
            out.append(r);
    }
    return out;
}

int Trace::count(const QString &function) const
{
    QMutexLocker lock(&m_mutex);
    return m_counts.value(function);
}

void Trace::clear()
{
    QMutexLocker lock(&m_mutex);
    m_records.clear();
    m_counts.clear();
}

void Trace::setCapacity(int records)
{
    QMutexLocker lock(&m_mutex);
    m_capacity = qMax(2, records);
}

} // namespace sim
