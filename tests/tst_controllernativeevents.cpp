// The controller's window device notifications, in process: its registrations, and the log lines of
// the broadcasts that the machine delivers to its nativeEvent, including malformed ones.
#include "logcapture.h"
#include "mixwardenwidget.h"
#include "sim/machine.h"
#include "testsupport.h"

#include <cstddef>
#include <memory>

namespace {

// Every test in this process shares the one simulated machine, so whatever initTestCase sets up
// stays in place for the later slots.
sim::Machine &machine()
{
    return sim::Machine::instance();
}

// Interface class GUIDs for the broadcast structures; each device name below ends with the text of
// one of them, in lowercase except in kOtherHidName.
const GUID kUsbDevice = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID kDisk = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kHid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
const GUID kLan = {0xAD498944, 0x762F, 0x11D0, {0x8D, 0xCB, 0x00, 0xC0, 0x4F, 0xC3, 0x35, 0x8C}};
const GUID kComPort = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// The class the window's registration is made to fail for, and the error it fails with.
const QString kFailingClass = QStringLiteral("{97F76EF0-F883-11D0-AF1F-0000F800845C}");
// The error code the injector makes the failing registration return; registrations() expects
// exactly this number in the critical log line.
constexpr DWORD kFailingError = 1450;

// kUsbName and kHidName share VID_046D and PID_C52B, while kOtherHidName has a different VID and
// PID; rows pair them to check that a HID interface is logged only when it belongs to the USB
// device that arrived before it.
const QString kUsbName = QStringLiteral("\\\\?\\USB#VID_046D&PID_C52B#5&1a2b3c4d&0&3#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
const QString kHidName = QStringLiteral("\\\\?\\HID#VID_046D&PID_C52B&MI_00#7&2a3b4c5d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
const QString kOtherHidName = QStringLiteral("\\\\?\\HID#VID_1234&PID_5678#7&9&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030}");
const QString kStorageName =
    QStringLiteral("\\\\?\\USBSTOR#Disk&Ven_ACME&Prod_Stick&Rev_1.00#0123456789&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");

// One message to the window: routed as Windows routes a broadcast, or sent to it directly as it is.
struct Step {
    // When false, the step goes through broadcast() with wParam as the event; when true, send()
    // delivers message, wParam and data to this window unchanged.
    bool direct = false;
    UINT message = WM_DEVICECHANGE;
    WPARAM wParam = DBT_DEVICEARRIVAL;
    // The raw bytes of a DEV_BROADCAST structure, beginning with its DWORD size header; an empty
    // array means no structure.
    QByteArray data;
};
using Steps = QVector<Step>;

Step arrival(const QByteArray &data)
{
    return {false, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, data};
}
Step removal(const QByteArray &data)
{
    return {false, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, data};
}
Step direct(UINT message, WPARAM wParam, const QByteArray &data)
{
    return {true, message, wParam, data};
}

// Bit n of the mask is the drive letter 'A' + n in the expected lines: 1u << 4 gives <E>, and 0x0C
// (bits 2 and 3) is logged as <C>, the lowest drive.
QByteArray volume(DWORD mask, WORD flags)
{
    return sim::DeviceBroadcasts::volumeStructure(mask, flags);
}
QByteArray port(const QString &name)
{
    return sim::DeviceBroadcasts::portStructure(name);
}
QByteArray interface(const GUID &cls, const QString &name)
{
    return sim::DeviceBroadcasts::deviceInterfaceStructure(cls, name);
}
// The same bytes, with a header that claims another size.
QByteArray claiming(QByteArray data, size_t size)
{
    // Overwrites only the leading DWORD size field and leaves the full buffer behind it, so a
    // handler that reads past the claimed size would still find real bytes; data must hold at
    // least four bytes.
    const DWORD s = static_cast<DWORD>(size);
    std::memcpy(data.data(), &s, sizeof s);
    return data;
}

// The lines nativeEvent writes, as the message stream composed them.
QStringList deviceLines(const LogCapture &log)
{
    // A logged QString may come out wrapped in quotes, so one leading quote is removed before the
    // prefixes are matched, but the line is kept exactly as logged.
    static const QStringList starts = {QStringLiteral("接入"), QStringLiteral("移除"), QStringLiteral("Access device"),
                                       QStringLiteral("Remove device")};
    QStringList out;
    for (const QString &line : log.texts()) {
        const QString bare = line.startsWith(QLatin1Char('"')) ? line.mid(1) : line;
        for (const QString &s : starts) {
            if (bare.startsWith(s)) {
                out << line;
                break;
            }
        }
    }
    return out;
}

} // namespace

// Registers Steps with the meta-type system so it can be a QTest data column and be read with
// QFETCH.
Q_DECLARE_METATYPE(Steps)

class TstControllerNativeEvents : public QObject {
    Q_OBJECT

    // One controller for the suite, registered with one class failing.
    std::unique_ptr<MixwardenWidget> m_controller;
    QStringList m_startLog;
    // The lines logged while the controller was being constructed, kept for registrations() and
    // deviceSelectorLine(), which run later.
    QVector<LogCapture::Line> m_startLines;

    // The native handle that the registrations and the direct sends are checked against.
    HWND window() const { return reinterpret_cast<HWND>(m_controller->winId()); }

private slots:
    // The failure is armed before construction so that the constructor's registration for
    // kFailingClass fails with kFailingError; the injector is cleared afterwards so later calls
    // are unaffected, and the log is captured only while the constructor runs.
    void initTestCase()
    {
        machine().reset();
        machine().injector().failAlways(QStringLiteral("RegisterDeviceNotificationW"), 0, kFailingError, kFailingClass);
        LogCapture log;
        m_controller = std::make_unique<MixwardenWidget>();
        m_startLines = log.lines();
        machine().injector().clear();
    }
    void cleanupTestCase()
    {
        // Emits aboutToQuit synchronously so that whatever the controller connected to it runs
        // before the controller is destroyed; afterwards no registration may remain in the
        // machine.
        QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
        m_controller.reset();
        QVERIFY(machine().deviceBroadcasts().registrations().isEmpty());
    }

    // Eight registrations in the table's order, one failing: logged, and the rest still made.
    void registrations()
    {
        // Eight classes in the expected call order, the failing one included, because the call is
        // traced even when it fails.
        const QStringList order = {
            QStringLiteral("{A5DCBF10-6530-11D2-901F-00C04FB951ED}"), QStringLiteral("{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"),
            QStringLiteral("{4D1E55B2-F16F-11CF-88CB-001111000030}"), QStringLiteral("{AD498944-762F-11D0-8DCB-00C04FC3358C}"),
            QStringLiteral("{86E0D1E0-8089-11D0-9CE4-08003E301F73}"), QStringLiteral("{4D36E978-E325-11CE-BFC1-08002BE10318}"),
            kFailingClass, QStringLiteral("{811FC6A5-F728-11D0-A537-0000F8753ED1}")};
        // The handle formatted as lowercase hex with a 0x prefix, to match the first argument of
        // each trace record; the third argument must be 0x0.
        const QString hwnd = QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(window()), 0, 16);
        QStringList called;
        for (const sim::TraceRecord &r : machine().trace().calls(QStringLiteral("RegisterDeviceNotificationW"))) {
            const QStringList args = r.args.split(QLatin1Char(' '));
            QCOMPARE(args.value(0), hwnd);
            QCOMPARE(args.value(2), QStringLiteral("0x0"));
            called << args.value(1);
        }
        QCOMPARE(called, order);

        // The machine keeps only the registrations that succeeded, so the expected list is the
        // call order without kFailingClass: seven entries.
        QStringList registered;
        for (const sim::DeviceBroadcasts::Registration &r : machine().deviceBroadcasts().registrations()) {
            QCOMPARE(r.window, window());
            registered << sim::guidToString(r.classGuid);
        }
        QStringList expected = order;
        expected.removeAll(kFailingClass);
        QCOMPARE(registered, expected);

        // Exactly one critical line, carrying the injected error code, proves the failure was
        // reported once and did not stop the remaining registrations.
        QStringList critical;
        for (const LogCapture::Line &l : qAsConst(m_startLines)) {
            if (l.type == QtCriticalMsg && l.text.startsWith(QStringLiteral("注册失败")))
                critical << l.text;
        }
        QCOMPARE(critical, QStringList{QStringLiteral("注册失败： 1450")});
    }

    // The selector's first entry, when the endpoint listing fills it, gives one line.
    void deviceSelectorLine()
    {
        // Matches the quoted form in which the selector's text is logged; exactly one such line is
        // allowed during startup.
        QStringList selected;
        for (const LogCapture::Line &l : qAsConst(m_startLines)) {
            if (l.text.startsWith(QStringLiteral("\"Select audio record device : ")))
                selected << l.text;
        }
        QCOMPARE(selected.size(), 1);
        QVERIFY2(selected.first().endsWith(QStringLiteral(" (lumeko Virtual Audio Device)\"")) &&
                     selected.first().contains(QStringLiteral(": lumeko - ")),
                 qPrintable(selected.first()));
    }

    void broadcasts_data()
    {
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("drive E arrives") << Steps{arrival(volume(1u << 4, 0))}
                                         << QStringList{QStringLiteral("\"接入存储设备---盘符: <E>\"")};
        QTest::newRow("lowest drive of a removal") << Steps{removal(volume(0x0C, 0))}
                                                   << QStringList{QStringLiteral("\"移除存储设备---盘符: <C>\"")};
        QTest::newRow("CD medium") << Steps{arrival(volume(1u << 3, DBTF_MEDIA)), removal(volume(1u << 3, DBTF_MEDIA))}
                                   << QStringList{QStringLiteral("接入 CD 设备"), QStringLiteral("移除 CD 设备")};
        // A network volume and an empty drive mask both produce no line.
        QTest::newRow("network volume") << Steps{arrival(volume(1u << 5, DBTF_NET))} << QStringList{};
        QTest::newRow("mask without a drive") << Steps{arrival(volume(0, 0))} << QStringList{};
        QTest::newRow("serial port") << Steps{arrival(port(QStringLiteral("COM3"))), removal(port(QStringLiteral("COM3")))}
                                     << QStringList{QStringLiteral("接入串行设备: \"COM3\""),
                                                    QStringLiteral("移除串行设备: \"COM3\"")};
        QTest::newRow("USB storage arrives")
            << Steps{arrival(interface(kDisk, kStorageName))}
            << QStringList{QStringLiteral("\"Access device: \\r\\nVendorID: ACME\\r\\nProduct: Stick\\r\\nProductVersion: 1.00\"")};
        QTest::newRow("USB storage with short fields")
            << Steps{removal(interface(kDisk, QStringLiteral("\\\\?\\USBSTOR#Disk&Ven#x#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}")))}
            << QStringList{QStringLiteral("\"Remove device: \\r\\nVendorID: \"")};
        // A name with no '#'-separated parts produces no line.
        QTest::newRow("USB storage without parts") << Steps{arrival(interface(kDisk, QStringLiteral("USBSTOR")))}
                                                   << QStringList{};
        // The USB device's arrival logs nothing by itself; the line comes with the matching HID
        // interface and carries that interface's serial number and GUID.
        QTest::newRow("USB device, then its HID interface")
            << Steps{arrival(interface(kUsbDevice, kUsbName)), arrival(interface(kHid, kHidName))}
            << QStringList{QStringLiteral("Access device: \"VID:  046D PID:  C52B SerialNumber:  7&2a3b4c5d&0&0000 GUID:  "
                                          "{4d1e55b2-f16f-11cf-88cb-001111000030}\"")};
        QTest::newRow("HID interface of another device")
            << Steps{arrival(interface(kUsbDevice, kUsbName)), arrival(interface(kHid, kOtherHidName))} << QStringList{};
        // A removal is logged from the USB device name itself, with its own serial number and
        // GUID, whereas the HID removal in the next row logs nothing.
        QTest::newRow("USB device removed")
            << Steps{removal(interface(kUsbDevice, kUsbName))}
            << QStringList{QStringLiteral("Remove device: \"VID:  046D PID:  C52B SerialNumber:  5&1a2b3c4d&0&3 GUID:  "
                                          "{a5dcbf10-6530-11d2-901f-00c04fb951ed}\"")};
        QTest::newRow("HID interface removed") << Steps{removal(interface(kHid, kHidName))} << QStringList{};
        QTest::newRow("network adapter and serial interface")
            << Steps{arrival(interface(kLan, QStringLiteral("\\\\?\\PCI#VEN_8086&DEV_15B8#3&11583659&0&FE#{ad498944-762f-11d0-8dcb-00c04fc3358c}"))),
                     arrival(interface(kComPort, QStringLiteral("\\\\?\\USB#VID_0403&PID_6001#A50285BI#{86e0d1e0-8089-11d0-9ce4-08003e301f73}")))}
            << QStringList{};
        QTest::newRow("empty interface name") << Steps{arrival(interface(kUsbDevice, QString())), removal(interface(kUsbDevice, QString()))}
                                              << QStringList{};
        // A nodes-changed event, query-remove, remove-pending, a message other than
        // WM_DEVICECHANGE, and an arrival without data: none of them may be logged.
        QTest::newRow("other events and messages")
            << Steps{direct(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, {}), direct(WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, volume(1u << 4, 0)),
                     direct(WM_DEVICECHANGE, DBT_DEVICEREMOVEPENDING, port(QStringLiteral("COM3"))),
                     direct(WM_SETTINGCHANGE, DBT_DEVICEARRIVAL, volume(1u << 4, 0)), direct(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, {})}
            << QStringList{};

        // Malformed structures: nothing is read past the size the header gives.
        QTest::newRow("header too short") << Steps{direct(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, claiming(volume(1u << 4, 0), 8))}
                                          << QStringList{};
        // The claimed size ends just before dbcv_flags, so the volume cannot be read in full and
        // nothing is logged.
        QTest::newRow("volume too short for its flags")
            << Steps{direct(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, claiming(volume(1u << 4, 0), offsetof(DEV_BROADCAST_VOLUME, dbcv_flags)))}
            << QStringList{};
        // With zero bytes, or one byte, of name space there is no complete WCHAR, so neither step
        // logs.
        QTest::newRow("port without room for a name")
            << Steps{direct(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, claiming(port(QStringLiteral("COM3")), offsetof(DEV_BROADCAST_PORT_W, dbcp_name))),
                     direct(WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, claiming(port(QStringLiteral("COM3")), offsetof(DEV_BROADCAST_PORT_W, dbcp_name) + 1))}
            << QStringList{};
        QTest::newRow("port with an empty name")
            << Steps{arrival(port(QString()))} << QStringList{QStringLiteral("接入串行设备: \"\"")};
        // The size covers the name offset plus two WCHARs and one odd byte: "CO" is printed and
        // the half character is dropped.
        QTest::newRow("port name cut by the size")
            << Steps{direct(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, claiming(port(QStringLiteral("COM3")), offsetof(DEV_BROADCAST_PORT_W, dbcp_name) + 2 * sizeof(WCHAR) + 1))}
            << QStringList{QStringLiteral("接入串行设备: \"CO\"")};
        // Only eight bytes of the sixteen-byte class GUID fall inside the claimed size.
        QTest::newRow("interface too short for its class")
            << Steps{direct(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, claiming(interface(kDisk, kStorageName), offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) + 8))}
            << QStringList{};
        // The first 25 WCHARs of kStorageName end exactly after "Ven_ACME", so only VendorID is
        // printed and the product fields are missing.
        QTest::newRow("interface name cut by the size")
            << Steps{direct(WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                            claiming(interface(kDisk, kStorageName),
                                     offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + 25 * sizeof(WCHAR)))}
            << QStringList{QStringLiteral("\"Access device: \\r\\nVendorID: ACME\"")};
    }
    void broadcasts()
    {
        QFETCH(Steps, steps);
        QFETCH(QStringList, lines);
        LogCapture log;
        for (const Step &s : steps) {
            // Both paths return how many windows received the message; each step must reach
            // exactly this controller's window once.
            const int delivered = s.direct ? machine().deviceBroadcasts().send(window(), s.message, s.wParam, s.data)
                                           : machine().deviceBroadcasts().broadcast(s.wParam, s.data);
            QCOMPARE(delivered, 1);
        }
        // The LogCapture covers only this row, and deviceLines keeps only the device-event lines,
        // so other logging does not affect the comparison.
        QCOMPARE(deviceLines(log), lines);
    }
};

LUMEKO_TEST_MAIN(TstControllerNativeEvents)
#include "tst_controllernativeevents.moc"
