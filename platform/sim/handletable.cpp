#include "handletable.h"

namespace sim {

void *HandleTable::insert(std::shared_ptr<KernelObject> object)
{
    QMutexLocker lock(&m_mutex);
    const uintptr_t value = m_next;
    m_next += 4;
    m_handles.emplace(value, std::move(object));
    return reinterpret_cast<void *>(value);
}

std::shared_ptr<KernelObject> HandleTable::get(const void *handle) const
{
    QMutexLocker lock(&m_mutex);
    auto it = m_handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == m_handles.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> HandleTable::take(const void *handle)
{
    QMutexLocker lock(&m_mutex);
    auto it = m_handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == m_handles.end())
        return nullptr;
    std::shared_ptr<KernelObject> o = std::move(it->second);
    m_handles.erase(it);
    return o;
}

int HandleTable::openCount() const
{
    QMutexLocker lock(&m_mutex);
    return static_cast<int>(m_handles.size());
}

int HandleTable::openCount(KernelObject::Kind kind) const
{
    QMutexLocker lock(&m_mutex);
    int n = 0;
    for (const auto &h : m_handles) {
        if (h.second->kind() == kind)
            ++n;
    }
    return n;
}

QStringList HandleTable::describeOpen() const
{
    QMutexLocker lock(&m_mutex);
    QStringList out;
    for (const auto &h : m_handles)
        out << QStringLiteral("0x%1 %2").arg(h.first, 0, 16).arg(h.second->describe());
    return out;
}

} // namespace sim
