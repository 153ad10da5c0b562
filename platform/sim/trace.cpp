#include "trace.h"

#include "machine.h"

#include "../winplatform.h"

namespace sim {

void Trace::record(const char *function, const QString &args, int64_t result)
{
    const uint32_t threadId = GetCurrentThreadId();
    const int64_t timeMs = Machine::instance().elapsedMs();
    QMutexLocker lock(&m_mutex);
    Name &name = m_names[function];
    if (name.text.isNull())
        name.text = QString::fromLatin1(function);
    ++name.count;
    if (m_records.size() >= m_capacity)
        m_records.remove(0, m_records.size() / 2);
    m_records.append(TraceRecord{name.text, args, result, threadId, timeMs});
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
    int count = 0;
    for (const Name &name : m_names) {
        if (name.text == function)
            count += name.count;
    }
    return count;
}

void Trace::clear()
{
    QMutexLocker lock(&m_mutex);
    m_records.clear();
    m_names.clear();
}

void Trace::setCapacity(int records)
{
    QMutexLocker lock(&m_mutex);
    m_capacity = qMax(2, records);
}

} // namespace sim
