// The process's handle table. Handle values are never reused, so a stale handle is always caught.
#pragma once

#include "kernelobject.h"

#include <QMutex>
#include <QStringList>
#include <map>
#include <memory>

namespace sim {

class HandleTable {
public:
    void *insert(std::shared_ptr<KernelObject> object);
    std::shared_ptr<KernelObject> get(const void *handle) const;
    template <typename T>
    std::shared_ptr<T> getAs(const void *handle, KernelObject::Kind kind) const
    {
        std::shared_ptr<KernelObject> o = get(handle);
        if (!o || o->kind() != kind)
            return nullptr;
        return std::static_pointer_cast<T>(o);
    }
    // Removes the handle; the object lives on while someone still uses it. False for a stale handle.
    std::shared_ptr<KernelObject> take(const void *handle);

    int openCount() const;
    int openCount(KernelObject::Kind kind) const;
    QStringList describeOpen() const;

private:
    mutable QMutex m_mutex;
    std::map<uintptr_t, std::shared_ptr<KernelObject>> m_handles;
    uintptr_t m_next = 0x1000;
};

} // namespace sim
