// Device notifications of windows on the simulated machine.
//
// Injection: "RegisterDeviceNotificationW" (subject: the filter's class GUID, "{XXXXXXXX-...}") fails
// with NULL and the rule's last error (ERROR_NOT_ENOUGH_MEMORY when it gives none);
// "UnregisterDeviceNotification" fails with the rule's result and last error.
#include "machine.h"
#include "windowmessages.h"

#include <QWindow>

#include <cstddef>

using sim::Machine;

namespace {

QString hex(const void *p)
{
    return QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(p), 0, 16);
}

} // namespace

HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags)
{
    Machine &m = Machine::instance();
    sim::WindowMessages::install();
    const HWND window = static_cast<HWND>(hRecipient);

    constexpr size_t classEnd = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    DEV_BROADCAST_HDR header{};
    if (NotificationFilter)
        std::memcpy(&header, NotificationFilter, sizeof header);
    const bool interfaceFilter = NotificationFilter && header.dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
                                 header.dbch_size >= classEnd;
    GUID classGuid{};
    if (interfaceFilter)
        classGuid = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W *>(NotificationFilter)->dbcc_classguid;
    const bool allClasses = (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;

    DWORD error = 0;
    if (auto f = m.injector().check("RegisterDeviceNotificationW", interfaceFilter ? sim::guidToString(classGuid)
                                                                                   : QString())) {
        error = f->lastError ? f->lastError : ERROR_NOT_ENOUGH_MEMORY;
    } else if ((Flags & ~DWORD(DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) != 0 || !NotificationFilter) {
        // The simulated machine has no services: only window recipients.
        error = ERROR_INVALID_PARAMETER;
    } else if (!interfaceFilter) {
        // Only device-interface filters; handle filters are not simulated.
        error = ERROR_INVALID_DATA;
    } else {
        bool isWindow = false;
        sim::WindowMessages::runOnApplicationThread([window, &isWindow] {
            QWindow *w = sim::WindowMessages::findWindow(window);
            sim::WindowMessages::watch(w);
            isWindow = w != nullptr;
        });
        if (!isWindow)
            error = ERROR_INVALID_WINDOW_HANDLE;
    }

    HDEVNOTIFY handle = error ? nullptr : m.deviceBroadcasts().add(window, classGuid, allClasses);
    m.trace().record("RegisterDeviceNotificationW",
                     QStringLiteral("%1 %2 0x%3")
                         .arg(hex(window), interfaceFilter ? sim::guidToString(classGuid) : QStringLiteral("-"))
                         .arg(Flags, 0, 16),
                     handle ? reinterpret_cast<intptr_t>(handle) : -static_cast<int64_t>(error));
    if (!handle)
        SetLastError(error);
    return handle;
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle)
{
    Machine &m = Machine::instance();
    BOOL ok = TRUE;
    if (auto f = m.injector().check("UnregisterDeviceNotification", hex(Handle))) {
        SetLastError(f->lastError ? f->lastError : ERROR_INVALID_HANDLE);
        ok = static_cast<BOOL>(f->result);
    } else if (!m.deviceBroadcasts().remove(Handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        ok = FALSE;
    }
    m.trace().record("UnregisterDeviceNotification", hex(Handle), ok);
    return ok;
}
