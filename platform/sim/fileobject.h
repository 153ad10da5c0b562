// An open file: one CreateFileW on a device.
#pragma once

#include "filedevice.h"
#include "kernelobject.h"

#include <memory>

namespace sim {

class FileObject : public KernelObject {
public:
    FileObject(std::shared_ptr<FileDevice> device, uint64_t openId, const QString &path);
    ~FileObject() override;
    QString describe() const override;

    FileDevice &device() const { return *m_device; }
    uint64_t openId() const { return m_openId; }
    const QString &path() const { return m_path; }

private:
    std::shared_ptr<FileDevice> m_device;
    uint64_t m_openId;
    QString m_path;
};

} // namespace sim
