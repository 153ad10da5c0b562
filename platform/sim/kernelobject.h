// Base of everything a simulated HANDLE (or HKEY) can stand for.
#pragma once

#include <QString>

namespace sim {

class KernelObject {
public:
    enum class Kind { Process, File, Event, Snapshot, Key, DevInfo, Module, Icon, DevNotify, PackageInfo };

    explicit KernelObject(Kind kind) : m_kind(kind) {}
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject &) = delete;
    KernelObject &operator=(const KernelObject &) = delete;

    Kind kind() const { return m_kind; }
    // One line for leak reports.
    virtual QString describe() const = 0;

private:
    Kind m_kind;
};

} // namespace sim
