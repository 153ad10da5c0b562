/*
 * On Windows the capability lengths come from opening the device interface path with no access
 * rights, fetching its preparsed data and asking HidP_GetCaps. On Linux the hidraw node is opened
 * read-only and non-blocking, and two ioctls give the descriptor's size and then its bytes. Each
 * call returns false on any failed step and then leaves its output as it was. Every handle,
 * descriptor and preparsed buffer obtained is released before returning.
 */
#include "hidreportdescriptor.h"

#include <QByteArray>

#ifdef _WIN32
#include <QString>

#include "winplatform.h"
#include <hidsdi.h>
#include <hidpi.h>

#include <string>

bool readHidCapabilityLengths(const char *path, HidReportByteLengths *lengths)
{
    // Either pointer null is refused before the device is touched.
    if (!path || !lengths)
        return false;
    // hidapi's paths are the device interface paths in UTF-8. No access is needed for the HID
    // capabilities, so this open does not collide with the handle that hidapi holds.
    const std::wstring interfacePath = QString::fromUtf8(path).toStdWString();
    HANDLE device = CreateFileW(interfacePath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE)
        return false;
    bool read = false;
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (HidD_GetPreparsedData(device, &preparsed)) {
        HIDP_CAPS caps = {};
        // The lengths are written only after HidP_GetCaps succeeds, so a failed query leaves the
        // caller's struct unchanged.
        if (HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS) {
            lengths->input = caps.InputReportByteLength;
            lengths->output = caps.OutputReportByteLength;
            lengths->feature = caps.FeatureReportByteLength;
            read = true;
        }
        // Freed whether or not the capabilities could be read.
        HidD_FreePreparsedData(preparsed);
    }
    CloseHandle(device);
    return read;
}

bool readHidReportDescriptor(const char *, QByteArray *)
{
    return false;
}

#else
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

bool readHidCapabilityLengths(const char *, HidReportByteLengths *)
{
    return false;
}

bool readHidReportDescriptor(const char *path, QByteArray *descriptor)
{
    if (!path || !descriptor)
        return false;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool read = false;
    int size = 0;
    // The bound keeps the read within the fixed value array of hidraw_report_descriptor; a size of
    // zero or above HID_MAX_DESCRIPTOR_SIZE skips the read and returns false.
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) == 0 && size > 0 && size <= HID_MAX_DESCRIPTOR_SIZE) {
        hidraw_report_descriptor raw = {};
        // The kernel copies at most raw.size bytes, so it must be set to the queried size before
        // HIDIOCGRDESC.
        raw.size = static_cast<__u32>(size);
        if (::ioctl(fd, HIDIOCGRDESC, &raw) == 0) {
            *descriptor = QByteArray(reinterpret_cast<const char *>(raw.value), size);
            read = true;
        }
    }
    ::close(fd);
    return read;
}
#endif
