// An open process handle.
#pragma once

#include "kernelobject.h"

#include <cstdint>

namespace sim {

// Holds only the process ID and the access mask the handle was opened with; the process's state is
// looked up by ID in the process table on each call.
class ProcessObject : public KernelObject {
public:
    ProcessObject(uint32_t pid, uint32_t access) : KernelObject(Kind::Process), m_pid(pid), m_access(access) {}
    QString describe() const override { return QStringLiteral("process %1 (access 0x%2)").arg(m_pid).arg(m_access, 0, 16); }
    uint32_t pid() const { return m_pid; }
    uint32_t access() const { return m_access; }

private:
    uint32_t m_pid;
    uint32_t m_access;
};

} // namespace sim
