// Device notifications of windows on the simulated machine: RegisterDeviceNotificationW's table, the
// WM_DEVICECHANGE structures, and their delivery to a widget's nativeEvent through Qt's native-event
// path, on the widget's thread.
#include "../platform/sim/control/controlserver.h"
#include "../platform/sim/machine.h"
#include "../platform/sim/windowmessages.h"
#include "../platform/winplatform.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QWidget>
#include <QtConcurrent>

#include <cstddef>
#include <memory>

namespace {

const GUID kUsbDevice = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID kHid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
const GUID kDisk = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

const QString kUsbName = QStringLiteral("\\\\?\\USB#VID_046D&PID_C52B#5&1a2b3c4d&0&3#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");

// What a window's nativeEvent saw: the message and a copy of the structure lParam pointed to,
// dbch_size bytes long.
struct Received {
    QByteArray eventType;
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    QByteArray structure;
    bool onWidgetThread = false;
};

class RecordingWidget : public QWidget {
public:
    QVector<Received> received;
    bool registerFor(const GUID &cls, DWORD flags = DEVICE_NOTIFY_WINDOW_HANDLE)
    {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = cls;
        HDEVNOTIFY h = RegisterDeviceNotificationW(reinterpret_cast<HANDLE>(winId()), &filter, flags);
        handles.append(h);
        return h != nullptr;
    }
    QVector<HDEVNOTIFY> handles;

protected:
    bool nativeEvent(const QByteArray &eventType, void *message, qintptr *result) override
    {
        const MSG *msg = static_cast<const MSG *>(message);
        Received r;
        r.eventType = eventType;
        r.hwnd = msg->hwnd;
        r.message = msg->message;
        r.wParam = msg->wParam;
        r.onWidgetThread = QThread::currentThread() == thread();
        if (msg->lParam) {
            const auto *header = reinterpret_cast<const DEV_BROADCAST_HDR *>(msg->lParam);
            r.structure = QByteArray(reinterpret_cast<const char *>(header), static_cast<qsizetype>(header->dbch_size));
        }
        received.append(r);
        return QWidget::nativeEvent(eventType, message, result);
    }
};

QJsonObject ask(const QString &command, const QStringList &args)
{
    const QJsonObject request{{QStringLiteral("command"), command}, {QStringLiteral("args"), QJsonArray::fromStringList(args)}};
    return QJsonDocument::fromJson(sim::control::ControlServer::answer(QJsonDocument(request).toJson(QJsonDocument::Compact)))
        .object();
}

QString interfaceName(const QByteArray &structure)
{
    const auto *d = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W *>(structure.constData());
    return QString::fromWCharArray(d->dbcc_name);
}

} // namespace

class TstDeviceBroadcasts : public QObject {
    Q_OBJECT

    sim::Machine &machine() { return sim::Machine::instance(); }
    sim::DeviceBroadcasts &broadcasts() { return machine().deviceBroadcasts(); }

private slots:
    void init()
    {
        machine().reset();
        m_handlesAtStart = machine().handles().openCount();
    }
    void cleanup()
    {
        machine().injector().clear();
        QCOMPARE(machine().handles().openCount(), m_handlesAtStart);
        QVERIFY(broadcasts().registrations().isEmpty());
    }

    void structuresHaveWindowsLayouts()
    {
        QCOMPARE(sizeof(DEV_BROADCAST_HDR), size_t(12));
        QCOMPARE(offsetof(DEV_BROADCAST_VOLUME, dbcv_unitmask), size_t(12));
        QCOMPARE(offsetof(DEV_BROADCAST_VOLUME, dbcv_flags), size_t(16));
        QCOMPARE(offsetof(DEV_BROADCAST_PORT_W, dbcp_name), size_t(12));
        QCOMPARE(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid), size_t(12));
        QCOMPARE(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), size_t(28));
        QCOMPARE(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W), size_t(32));

        const QByteArray volume = sim::DeviceBroadcasts::volumeStructure(1u << 4, DBTF_MEDIA);
        const auto *v = reinterpret_cast<const DEV_BROADCAST_VOLUME *>(volume.constData());
        QCOMPARE(v->dbcv_size, DWORD(sizeof(DEV_BROADCAST_VOLUME)));
        QCOMPARE(v->dbcv_devicetype, DWORD(DBT_DEVTYP_VOLUME));
        QCOMPARE(v->dbcv_unitmask, DWORD(0x10));
        QCOMPARE(v->dbcv_flags, WORD(DBTF_MEDIA));

        // The names' sizes cover the text and its terminating zero.
        const QByteArray port = sim::DeviceBroadcasts::portStructure(QStringLiteral("COM3"));
        const auto *p = reinterpret_cast<const DEV_BROADCAST_PORT_W *>(port.constData());
        QCOMPARE(p->dbcp_size, DWORD(offsetof(DEV_BROADCAST_PORT_W, dbcp_name) + 5 * sizeof(WCHAR)));
        QCOMPARE(qsizetype(p->dbcp_size), port.size());
        QCOMPARE(p->dbcp_devicetype, DWORD(DBT_DEVTYP_PORT));
        QCOMPARE(QString::fromWCharArray(p->dbcp_name), QStringLiteral("COM3"));

        const QByteArray usb = sim::DeviceBroadcasts::deviceInterfaceStructure(kUsbDevice, kUsbName);
        const auto *d = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W *>(usb.constData());
        QCOMPARE(qsizetype(d->dbcc_size), usb.size());
        QCOMPARE(d->dbcc_size, DWORD(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                                     (kUsbName.size() + 1) * sizeof(WCHAR)));
        QVERIFY(d->dbcc_classguid == kUsbDevice);
        QCOMPARE(interfaceName(usb), kUsbName);
    }

    // A device-interface event reaches the registered window's nativeEvent on its thread, as Windows'
    // MSG; unregistered classes do not reach it.
    void interfaceEventReachesRegisteredWindow()
    {
        RecordingWidget w;
        QVERIFY(w.registerFor(kUsbDevice));
        QCOMPARE(broadcasts().registrations().size(), 1);
        QCOMPARE(broadcasts().registrations().at(0).window, reinterpret_cast<HWND>(w.winId()));

        QCOMPARE(broadcasts().broadcast(DBT_DEVICEARRIVAL,
                                        sim::DeviceBroadcasts::deviceInterfaceStructure(kUsbDevice, kUsbName)),
                 1);
        QCOMPARE(w.received.size(), 1);
        const Received &r = w.received.at(0);
        QCOMPARE(r.eventType, QByteArray("windows_generic_MSG"));
        QCOMPARE(r.hwnd, reinterpret_cast<HWND>(w.winId()));
        QCOMPARE(r.message, UINT(WM_DEVICECHANGE));
        QCOMPARE(r.wParam, WPARAM(DBT_DEVICEARRIVAL));
        QVERIFY(r.onWidgetThread);
        QCOMPARE(interfaceName(r.structure), kUsbName);

        // Another class: nobody registered for it.
        QCOMPARE(broadcasts().broadcast(DBT_DEVICEARRIVAL, sim::DeviceBroadcasts::deviceInterfaceStructure(kHid, {})), 0);
        QCOMPARE(w.received.size(), 1);
        QCOMPARE(machine().trace().count(QStringLiteral("WM_DEVICECHANGE")), 2);
    }

    // Volume and port events reach every top-level window that has a native window, registered or not.
    void volumeAndPortReachEveryTopLevelWindow()
    {
        RecordingWidget registered;
        QVERIFY(registered.registerFor(kDisk));
        RecordingWidget plain;
        plain.winId();
        RecordingWidget noNativeWindow;

        QCOMPARE(broadcasts().broadcast(DBT_DEVICEREMOVECOMPLETE, sim::DeviceBroadcasts::volumeStructure(0x10, 0)), 2);
        QCOMPARE(broadcasts().broadcast(DBT_DEVICEARRIVAL, sim::DeviceBroadcasts::portStructure(QStringLiteral("COM3"))),
                 2);
        for (RecordingWidget *w : {&registered, &plain}) {
            QCOMPARE(w->received.size(), 2);
            QCOMPARE(w->received.at(0).wParam, WPARAM(DBT_DEVICEREMOVECOMPLETE));
            QCOMPARE(w->received.at(1).structure, sim::DeviceBroadcasts::portStructure(QStringLiteral("COM3")));
        }
        QVERIFY(noNativeWindow.received.isEmpty());
    }

    // One message per matching registration, as Windows sends; all-classes registrations match any class.
    void eachMatchingRegistrationGetsOneMessage()
    {
        RecordingWidget twice;
        QVERIFY(twice.registerFor(kHid));
        QVERIFY(twice.registerFor(kHid));
        RecordingWidget all;
        QVERIFY(all.registerFor(kDisk, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES));
        QCOMPARE(broadcasts().broadcast(DBT_DEVICEARRIVAL, sim::DeviceBroadcasts::deviceInterfaceStructure(kHid, {})), 3);
        QCOMPARE(twice.received.size(), 2);
        QCOMPARE(all.received.size(), 1);
    }

    void unregisterAndDestroyEndRegistrations()
    {
        auto w = std::make_unique<RecordingWidget>();
        QVERIFY(w->registerFor(kUsbDevice));
        QVERIFY(w->registerFor(kHid));
        QCOMPARE(machine().handles().openCount(sim::KernelObject::Kind::DevNotify), 2);

        QCOMPARE(UnregisterDeviceNotification(w->handles.at(0)), TRUE);
        QCOMPARE(broadcasts().broadcast(DBT_DEVICEARRIVAL, sim::DeviceBroadcasts::deviceInterfaceStructure(kUsbDevice, kUsbName)),
                 0);
        SetLastError(0);
        QCOMPARE(UnregisterDeviceNotification(w->handles.at(0)), FALSE);
        QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

        // The window goes: its remaining registration ends with it.
        w.reset();
        QVERIFY(broadcasts().registrations().isEmpty());
        QCOMPARE(machine().handles().openCount(sim::KernelObject::Kind::DevNotify), 0);
        QCOMPARE(broadcasts().broadcast(DBT_DEVICEARRIVAL, sim::DeviceBroadcasts::deviceInterfaceStructure(kHid, {})), 0);
    }

    void registrationFailures_data()
    {
        QTest::addColumn<int>("filterKind");
        QTest::addColumn<DWORD>("flags");
        QTest::addColumn<bool>("realWindow");
        QTest::addColumn<DWORD>("error");
        // filterKind: 0 a device-interface filter, 1 none, 2 a header too short for a class, 3 a volume filter.
        QTest::newRow("no filter") << 1 << DWORD(DEVICE_NOTIFY_WINDOW_HANDLE) << true << DWORD(ERROR_INVALID_PARAMETER);
        QTest::newRow("short filter") << 2 << DWORD(DEVICE_NOTIFY_WINDOW_HANDLE) << true << DWORD(ERROR_INVALID_DATA);
        QTest::newRow("volume filter") << 3 << DWORD(DEVICE_NOTIFY_WINDOW_HANDLE) << true << DWORD(ERROR_INVALID_DATA);
        QTest::newRow("service recipient") << 0 << DWORD(DEVICE_NOTIFY_SERVICE_HANDLE) << true
                                           << DWORD(ERROR_INVALID_PARAMETER);
        QTest::newRow("not a window") << 0 << DWORD(DEVICE_NOTIFY_WINDOW_HANDLE) << false
                                      << DWORD(ERROR_INVALID_WINDOW_HANDLE);
    }
    void registrationFailures()
    {
        QFETCH(int, filterKind);
        QFETCH(DWORD, flags);
        QFETCH(bool, realWindow);
        QFETCH(DWORD, error);
        RecordingWidget w;
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = filterKind == 2 ? DWORD(sizeof(DEV_BROADCAST_HDR)) : DWORD(sizeof filter);
        filter.dbcc_devicetype = filterKind == 3 ? DBT_DEVTYP_VOLUME : DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = kHid;
        const HANDLE recipient = realWindow ? reinterpret_cast<HANDLE>(w.winId()) : reinterpret_cast<HANDLE>(0x7777);
        SetLastError(0);
        QCOMPARE(RegisterDeviceNotificationW(recipient, filterKind == 1 ? nullptr : &filter, flags), HDEVNOTIFY(nullptr));
        QCOMPARE(GetLastError(), error);
        QVERIFY(broadcasts().registrations().isEmpty());
        QCOMPARE(machine().trace().calls(QStringLiteral("RegisterDeviceNotificationW")).last().result,
                 -int64_t(error));
    }

    // A rule for one class fails only that registration, with the rule's last error.
    void injectedFailureForOneClass()
    {
        machine().injector().failOnce(QStringLiteral("RegisterDeviceNotificationW"), 0, 1450,
                                      QStringLiteral("{4d1e55b2-f16f-11cf-88cb-001111000030}"));
        RecordingWidget w;
        QVERIFY(w.registerFor(kUsbDevice));
        SetLastError(0);
        QVERIFY(!w.registerFor(kHid));
        QCOMPARE(GetLastError(), DWORD(1450));
        QVERIFY(w.registerFor(kHid));
        QCOMPARE(broadcasts().registrations().size(), 2);
    }

    // A broadcast from another thread is handled on the window's thread before it returns.
    void broadcastFromAnotherThread()
    {
        RecordingWidget w;
        QVERIFY(w.registerFor(kUsbDevice));
        QFuture<int> delivered = QtConcurrent::run([this] {
            return broadcasts().broadcast(DBT_DEVICEREMOVECOMPLETE,
                                          sim::DeviceBroadcasts::deviceInterfaceStructure(kUsbDevice, kUsbName));
        });
        QTRY_VERIFY_WITH_TIMEOUT(delivered.isFinished(), 30000);
        QCOMPARE(delivered.result(), 1);
        QCOMPARE(w.received.size(), 1);
        QVERIFY(w.received.at(0).onWidgetThread);
    }

    // Malformed structures: a device-interface header too short for its class reaches nobody; send()
    // passes any message and structure to one window as it is.
    void malformedAndOtherMessages()
    {
        RecordingWidget w;
        QVERIFY(w.registerFor(kUsbDevice));
        DEV_BROADCAST_HDR shortHeader{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_DEVICEINTERFACE, 0};
        const QByteArray shortStructure(reinterpret_cast<const char *>(&shortHeader), sizeof shortHeader);
        QCOMPARE(broadcasts().broadcast(DBT_DEVICEARRIVAL, shortStructure), 0);
        QCOMPARE(broadcasts().broadcast(DBT_DEVICEARRIVAL, QByteArray(4, '\0')), 0);
        QVERIFY(w.received.isEmpty());

        const HWND hwnd = reinterpret_cast<HWND>(w.winId());
        QCOMPARE(broadcasts().send(hwnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, shortStructure), 1);
        QCOMPARE(broadcasts().send(hwnd, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, {}), 1);
        QCOMPARE(broadcasts().send(hwnd, WM_SETTINGCHANGE, 0, {}), 1);
        QCOMPARE(broadcasts().send(reinterpret_cast<HWND>(0x7777), WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, {}), 0);
        QCOMPARE(w.received.size(), 3);
        QCOMPARE(w.received.at(0).structure, shortStructure);
        QCOMPARE(w.received.at(1).wParam, WPARAM(DBT_DEVNODES_CHANGED));
        QVERIFY(w.received.at(1).structure.isEmpty());
        QCOMPARE(w.received.at(2).message, UINT(WM_SETTINGCHANGE));
    }

    // The control tool's broadcasts: the structure Windows sends, to the windows that receive it.
    void controlCommands_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("wParam");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");  // interface or port name; for a volume, "<mask> <flags>"
        QTest::newRow("usb-device") << "usb-device" << QStringList{"arrive", "46d", "0xC52B"} << DBT_DEVICEARRIVAL
                                    << DBT_DEVTYP_DEVICEINTERFACE
                                    << "\\\\?\\USB#VID_046D&PID_C52B#5&1a2b3c4d&0&3#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
        QTest::newRow("hid-interface") << "hid-interface" << QStringList{"remove", "046D", "C52B", "2"}
                                       << DBT_DEVICEREMOVECOMPLETE << DBT_DEVTYP_DEVICEINTERFACE
                                       << "\\\\?\\HID#VID_046D&PID_C52B&MI_02#7&2a3b4c5d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
        QTest::newRow("usb-storage") << "usb-storage" << QStringList{"arrive", "ACME", "Stick"} << DBT_DEVICEARRIVAL
                                     << DBT_DEVTYP_DEVICEINTERFACE
                                     << "\\\\?\\USBSTOR#Disk&Ven_ACME&Prod_Stick&Rev_1.00#0123456789&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
        QTest::newRow("drive") << "drive" << QStringList{"arrive", "e:"} << DBT_DEVICEARRIVAL << DBT_DEVTYP_VOLUME << "16 0";
        QTest::newRow("cd") << "cd" << QStringList{"remove", "D"} << DBT_DEVICEREMOVECOMPLETE << DBT_DEVTYP_VOLUME << "8 1";
        QTest::newRow("serial-port") << "serial-port" << QStringList{"arrive", "COM3"} << DBT_DEVICEARRIVAL << DBT_DEVTYP_PORT
                                     << "COM3";
    }
    void controlCommands()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, args);
        QFETCH(int, wParam);
        QFETCH(int, type);
        QFETCH(QString, name);
        RecordingWidget w;
        for (const GUID &cls : {kUsbDevice, kHid, kDisk})
            QVERIFY(w.registerFor(cls));
        const QJsonObject answer = ask(command, args);
        QVERIFY2(answer.value(QStringLiteral("ok")).toBool(), qPrintable(answer.value(QStringLiteral("error")).toString()));
        QCOMPARE(answer.value(QStringLiteral("windows")).toInt(), 1);
        QCOMPARE(w.received.size(), 1);
        const Received &r = w.received.at(0);
        QCOMPARE(r.wParam, WPARAM(wParam));
        const auto *header = reinterpret_cast<const DEV_BROADCAST_HDR *>(r.structure.constData());
        QCOMPARE(header->dbch_devicetype, DWORD(type));
        if (type == DBT_DEVTYP_DEVICEINTERFACE) {
            QCOMPARE(interfaceName(r.structure), name);
            QCOMPARE(answer.value(QStringLiteral("device")).toString(), name);
        } else if (type == DBT_DEVTYP_PORT) {
            QCOMPARE(QString::fromWCharArray(reinterpret_cast<const DEV_BROADCAST_PORT_W *>(header)->dbcp_name), name);
        } else {
            const auto *v = reinterpret_cast<const DEV_BROADCAST_VOLUME *>(header);
            QCOMPARE(QStringLiteral("%1 %2").arg(v->dbcv_unitmask).arg(v->dbcv_flags), name);
        }
    }

    void controlCommandsRefused_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("bad event") << "usb-device" << QStringList{"plug", "046D", "C52B"} << "not arrive or remove";
        QTest::newRow("ID too long") << "usb-device" << QStringList{"arrive", "1046D", "C52B"} << "hexadecimal ID";
        QTest::newRow("ID not hex") << "hid-interface" << QStringList{"arrive", "046D", "XYZ"} << "hexadecimal ID";
        QTest::newRow("serial with #") << "usb-device" << QStringList{"arrive", "046D", "C52B", "a#b"} << "may not contain";
        QTest::newRow("vendor with &") << "usb-storage" << QStringList{"arrive", "A&B", "Stick"} << "may not contain";
        QTest::newRow("bad drive") << "drive" << QStringList{"arrive", "EF"} << "not a drive letter";
        QTest::newRow("no port name") << "serial-port" << QStringList{"arrive", ""} << "empty";
        QTest::newRow("too few") << "cd" << QStringList{"arrive"} << "needs 2";
    }
    void controlCommandsRefused()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        RecordingWidget w;
        QVERIFY(w.registerFor(kUsbDevice));
        const QJsonObject answer = ask(command, args);
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(true), false);
        QVERIFY2(answer.value(QStringLiteral("error")).toString().contains(error),
                 qPrintable(answer.value(QStringLiteral("error")).toString()));
        QVERIFY(w.received.isEmpty());
    }

private:
    int m_handlesAtStart = 0;
};

LUMEKO_TEST_MAIN(TstDeviceBroadcasts)
#include "tst_devicebroadcasts.moc"
