// An open registry key.
#pragma once

#include "kernelobject.h"

#include <cstdint>

namespace sim {

class KeyObject : public KernelObject {
public:
    KeyObject(const QString &path, uint32_t access) : KernelObject(Kind::Key), m_path(path), m_access(access) {}
    QString describe() const override { return QStringLiteral("key %1").arg(m_path); }
    const QString &path() const { return m_path; }
    uint32_t access() const { return m_access; }

private:
    QString m_path;
    uint32_t m_access;
};

} // namespace sim
