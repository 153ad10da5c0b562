#include "processtable.h"

namespace sim {

void ProcessTable::add(const Process &process)
{
    QMutexLocker lock(&m_mutex);
    m_processes.insert(process.pid, process);
}

void ProcessTable::remove(uint32_t pid)
{
    QMutexLocker lock(&m_mutex);
    m_processes.remove(pid);
}

void ProcessTable::exit(uint32_t pid)
{
    QMutexLocker lock(&m_mutex);
    auto it = m_processes.find(pid);
    if (it != m_processes.end())
        it->alive = false;
}

std::optional<Process> ProcessTable::find(uint32_t pid) const
{
    QMutexLocker lock(&m_mutex);
    auto it = m_processes.constFind(pid);
    if (it == m_processes.constEnd())
        return std::nullopt;
    return *it;
}

QVector<Process> ProcessTable::all() const
{
    QMutexLocker lock(&m_mutex);
    return m_processes.values().toVector();
}

void ProcessTable::clear()
{
    QMutexLocker lock(&m_mutex);
    m_processes.clear();
    m_trims.clear();
}

void ProcessTable::recordTrim(const TrimRecord &trim)
{
    QMutexLocker lock(&m_mutex);
    m_trims.append(trim);
}

QVector<TrimRecord> ProcessTable::trims() const
{
    QMutexLocker lock(&m_mutex);
    return m_trims;
}

void ProcessTable::clearTrims()
{
    QMutexLocker lock(&m_mutex);
    m_trims.clear();
}

} // namespace sim
