// Something that CreateFileW can open by path: the simulated machine's devices (driver filters, ...).
#pragma once

#include <cstdint>

namespace sim {

class FileDevice {
public:
    virtual ~FileDevice() = default;
    // Each CreateFileW gets its own open id. Return 0, or the Win32 error that makes the open fail.
    virtual uint32_t open(uint64_t openId, uint32_t access, uint32_t shareMode)
    {
        (void)openId;
        (void)access;
        (void)shareMode;
        return 0;
    }
    // Synchronous I/O. Return 0, or the Win32 error that makes the call fail.
    virtual uint32_t read(uint64_t openId, void *buffer, uint32_t length, uint32_t *bytesRead) = 0;
    virtual uint32_t write(uint64_t openId, const void *buffer, uint32_t length, uint32_t *bytesWritten) = 0;
    // The last handle of that open was closed and no call on it is still running.
    virtual void close(uint64_t openId) { (void)openId; }
};

} // namespace sim
