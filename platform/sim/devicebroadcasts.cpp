/*
 * Keeps the table of device-notification registrations and turns WM_DEVICECHANGE structures into
 * recipient lists for the installed delivery. add puts a DevNotifyObject into the machine's handle
 * table and records its window and class, while remove and removeWindow drop records and take
 * their handles back out. broadcast reads the structure's header to choose recipients. deliver
 * then copies the delivery function under the mutex and calls it with the mutex released. Every
 * broadcast is recorded in the machine's trace with the number of windows that handled it.
 */
#include "devicebroadcasts.h"

#include "comruntime.h"
#include "kernelobject.h"
#include "machine.h"

#include <cstddef>

namespace sim {

namespace {

// The kernel object behind an HDEVNOTIFY handle; it carries only what describe() reports about the
// registration.
class DevNotifyObject : public KernelObject {
public:
    DevNotifyObject(HWND window, const GUID &classGuid, bool allClasses)
        : KernelObject(Kind::DevNotify), m_window(window), m_classGuid(classGuid), m_allClasses(allClasses)
    {
    }
    QString describe() const override
    {
        return QStringLiteral("device notification of window 0x%1 for %2")
            .arg(reinterpret_cast<quintptr>(m_window), 0, 16)
            .arg(m_allClasses ? QStringLiteral("all interface classes") : guidToString(m_classGuid));
    }

private:
    HWND m_window;
    GUID m_classGuid;
    bool m_allClasses;
};

QString eventName(WPARAM event)
{
    switch (event) {
    case DBT_DEVICEARRIVAL:
        return QStringLiteral("arrival");
    case DBT_DEVICEREMOVECOMPLETE:
        return QStringLiteral("removal");
    default:
        // Any other event shows as at least four hex digits, e.g. event 7 gives "0x0007".
        return QStringLiteral("0x%1").arg(static_cast<qulonglong>(event), 4, 16, QLatin1Char('0'));
    }
}

// The structure's fixed part, then the name as WCHARs with a terminating zero.
QByteArray withName(QByteArray fixed, const QString &name)
{
    const std::wstring wide = name.toStdWString();
    // For the name "COM3" this appends five WCHARs: four characters and the terminating zero.
    fixed.append(reinterpret_cast<const char *>(wide.c_str()), static_cast<qsizetype>((wide.size() + 1) * sizeof(WCHAR)));
    const DWORD size = static_cast<DWORD>(fixed.size());
    // Each structure built here begins with its size DWORD, so writing the total length at offset
    // 0 sets dbch_size to cover the fixed part plus the name.
    std::memcpy(fixed.data(), &size, sizeof size);
    return fixed;
}

} // namespace

DeviceBroadcasts::DeviceBroadcasts(Machine &machine) : m_machine(machine) {}

void *DeviceBroadcasts::add(HWND window, const GUID &classGuid, bool allClasses)
{
    // The handle is inserted before the lock is taken; m_mutex guards only m_registrations and
    // m_delivery.
    void *handle = m_machine.handles().insert(std::make_shared<DevNotifyObject>(window, classGuid, allClasses));
    QMutexLocker lock(&m_mutex);
    m_registrations.append({window, classGuid, allClasses, handle});
    return handle;
}

bool DeviceBroadcasts::remove(void *handle)
{
    {
        QMutexLocker lock(&m_mutex);
        bool found = false;
        for (int i = 0; i < m_registrations.size(); ++i) {
            if (m_registrations[i].handle == handle) {
                m_registrations.remove(i);
                found = true;
                break;
            }
        }
        // An unknown or already removed handle answers false and leaves the handle table
        // untouched.
        if (!found)
            return false;
    }
    // The handle leaves the machine's table only after the mutex is released.
    m_machine.handles().take(handle);
    return true;
}

void DeviceBroadcasts::removeWindow(HWND window)
{
    QVector<void *> handles;
    {
        QMutexLocker lock(&m_mutex);
        // Walks backwards so that removing entry i does not shift entries not yet visited.
        for (int i = m_registrations.size() - 1; i >= 0; --i) {
            if (m_registrations[i].window == window) {
                handles.append(m_registrations[i].handle);
                m_registrations.remove(i);
            }
        }
    }
    for (void *h : handles)
        m_machine.handles().take(h);
}

QVector<DeviceBroadcasts::Registration> DeviceBroadcasts::registrations() const
{
    QMutexLocker lock(&m_mutex);
    return m_registrations;
}

void DeviceBroadcasts::setDelivery(Delivery delivery)
{
    QMutexLocker lock(&m_mutex);
    m_delivery = std::move(delivery);
}

bool DeviceBroadcasts::hasDelivery() const
{
    QMutexLocker lock(&m_mutex);
    return bool(m_delivery);
}

int DeviceBroadcasts::broadcast(WPARAM event, const QByteArray &structure)
{
    Recipients recipients;
    QString what;
    DEV_BROADCAST_HDR header{};
    if (structure.size() >= qsizetype(sizeof header))
        std::memcpy(&header, structure.constData(), sizeof header);
    // The size check must come before dbch_size is trusted, because a short structure leaves the
    // header zeroed.
    if (structure.size() < qsizetype(sizeof header) || header.dbch_size < sizeof header) {
        what = QStringLiteral("malformed");
    } else if (header.dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        constexpr size_t classEnd = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
        // Both the declared and the actual size must reach dbcc_name, so the class GUID read below
        // lies inside the data.
        if (header.dbch_size >= classEnd && structure.size() >= qsizetype(classEnd)) {
            GUID cls;
            std::memcpy(&cls, structure.constData() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid),
                        sizeof cls);
            what = QStringLiteral("interface %1").arg(guidToString(cls));
            QMutexLocker lock(&m_mutex);
            for (const Registration &r : qAsConst(m_registrations)) {
                // A window matching through two registrations, such as one for all classes and one
                // for this class, is listed twice and gets the message twice.
                if (r.allClasses || r.classGuid == cls)
                    recipients.windows.append(r.window);
            }
        } else {
            what = QStringLiteral("interface, too short");
        }
    } else {
        what = QStringLiteral("type %1").arg(header.dbch_devicetype);
        // Every other device type goes to all top-level windows, whether or not they registered.
        recipients.allTopLevel = true;
    }
    // With no recipients, deliver is skipped, yet the trace still records the event with a count
    // of 0.
    const int delivered = (recipients.allTopLevel || !recipients.windows.isEmpty())
                              ? deliver(recipients, WM_DEVICECHANGE, event, structure)
                              : 0;
    m_machine.trace().record("WM_DEVICECHANGE", QStringLiteral("%1 %2").arg(eventName(event), what), delivered);
    return delivered;
}

int DeviceBroadcasts::send(HWND window, UINT message, WPARAM wParam, const QByteArray &data)
{
    Recipients recipients;
    recipients.windows.append(window);
    return deliver(recipients, message, wParam, data);
}

int DeviceBroadcasts::deliver(const Recipients &recipients, UINT message, WPARAM wParam, const QByteArray &data)
{
    Delivery delivery;
    {
        QMutexLocker lock(&m_mutex);
        delivery = m_delivery;
    }
    // The copy lets a delivery call add, remove or setDelivery from a window procedure without
    // blocking on m_mutex; with no delivery installed the answer is 0.
    return delivery ? delivery(recipients, message, wParam, data) : 0;
}

QByteArray DeviceBroadcasts::volumeStructure(DWORD unitMask, WORD flags)
{
    DEV_BROADCAST_VOLUME v{};
    v.dbcv_size = sizeof v;
    v.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    v.dbcv_unitmask = unitMask;
    v.dbcv_flags = flags;
    return QByteArray(reinterpret_cast<const char *>(&v), sizeof v);
}

QByteArray DeviceBroadcasts::portStructure(const QString &name)
{
    DEV_BROADCAST_HDR h{};
    h.dbch_devicetype = DBT_DEVTYP_PORT;
    // dbch_size is left at zero here because withName writes the final length.
    return withName(QByteArray(reinterpret_cast<const char *>(&h), offsetof(DEV_BROADCAST_PORT_W, dbcp_name)), name);
}

QByteArray DeviceBroadcasts::deviceInterfaceStructure(const GUID &classGuid, const QString &name)
{
    DEV_BROADCAST_DEVICEINTERFACE_W d{};
    d.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    d.dbcc_classguid = classGuid;
    return withName(QByteArray(reinterpret_cast<const char *>(&d), offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)),
                    name);
}

} // namespace sim
