// Device-change broadcasts of the simulated machine: which windows registered for which
// device-interface classes (RegisterDeviceNotificationW), the WM_DEVICECHANGE structures Windows
// sends, and their delivery to the windows that receive them.
//
// Routing, as on Windows: a device-interface event reaches the windows registered for its class (one
// message per matching registration); a volume, port or other event reaches every top-level window,
// registered or not. Delivery is synchronous on the windows' thread, as SendMessageW is: a broadcast
// returns once every window has handled it.
//
// The machine itself knows no windows. The window system (windowmessages.cpp, linked with the code
// that registers windows) installs the delivery; without it a broadcast reaches nobody.
#pragma once

#include "../winplatform.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QVector>
#include <functional>

namespace sim {

class Machine;

class DeviceBroadcasts {
public:
    struct Registration {
        HWND window = nullptr;
        GUID classGuid{};
        bool allClasses = false;   // DEVICE_NOTIFY_ALL_INTERFACE_CLASSES
        void *handle = nullptr;    // the HDEVNOTIFY
    };

    // Who receives a message: the listed windows, or every top-level window.
    struct Recipients {
        bool allTopLevel = false;
        QVector<HWND> windows;
    };
    // Sends the message to each recipient in turn on the windows' thread, lParam pointing to a copy of
    // data (or 0 when data is empty), and answers how many windows handled it.
    using Delivery = std::function<int(const Recipients &, UINT message, WPARAM wParam, const QByteArray &data)>;

    explicit DeviceBroadcasts(Machine &machine);

    // The registration table. add answers the new HDEVNOTIFY (a handle of the machine's table).
    void *add(HWND window, const GUID &classGuid, bool allClasses);
    bool remove(void *handle);
    // The window is gone: its registrations end.
    void removeWindow(HWND window);
    QVector<Registration> registrations() const;

    void setDelivery(Delivery delivery);
    bool hasDelivery() const;

    // WM_DEVICECHANGE with the structure, to the windows that receive it (see above). A structure too
    // short for its header, or a device-interface structure too short for its class, reaches nobody.
    // Answers the number of windows that handled it.
    int broadcast(WPARAM event, const QByteArray &structure);
    // Any message to one window, the structure passed through as it is (for malformed broadcasts).
    int send(HWND window, UINT message, WPARAM wParam, const QByteArray &data);

    // The structures Windows sends, with dbch_size covering the name and its terminating zero.
    static QByteArray volumeStructure(DWORD unitMask, WORD flags);
    static QByteArray portStructure(const QString &name);
    static QByteArray deviceInterfaceStructure(const GUID &classGuid, const QString &name);

private:
    int deliver(const Recipients &recipients, UINT message, WPARAM wParam, const QByteArray &data);

    Machine &m_machine;
    mutable QMutex m_mutex;
    QVector<Registration> m_registrations;
    Delivery m_delivery;
};

} // namespace sim
