// Control commands on device-change broadcasts: Windows tells the program's windows that a USB
// device, a HID interface, USB storage, a drive, a CD or a serial port arrived or went. Each sends
// WM_DEVICECHANGE with the broadcast structure Windows would send, to the windows that receive it,
// and answers how many windows handled it.
#include "commandargs.h"
#include "commandregistry.h"

#include "../devicebroadcasts.h"
#include "../machine.h"

namespace sim::control {
namespace {

// Each class GUID equals the braced GUID text at the end of the interface name that uses it below:
// the USB one in usb-device, the disk one in usb-storage and the HID one in hid-interface.
const GUID kUsbDeviceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID kDiskClass = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kHidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// "arrive" or "remove".
WPARAM event(const CommandArgs &args, int index)
{
    // The comparison is exact and case-sensitive, so "Arrive" fails. The function ends in
    // args.fail, which has no return after it.
    const QString t = args.text(index);
    if (t == QLatin1String("arrive"))
        return DBT_DEVICEARRIVAL;
    if (t == QLatin1String("remove"))
        return DBT_DEVICEREMOVECOMPLETE;
    args.fail(QStringLiteral("\"%1\" is not arrive or remove").arg(t));
}

// A USB vendor or product ID in hexadecimal, "046D" or "0x046D", as four upper-case digits.
QString usbId(const CommandArgs &args, int index)
{
    // A "0x" or "0X" prefix is stripped first: "0x46d" becomes "46d", parses as 0x46D, passes the
    // check of at most four digits, and comes back as "046D". "12345" fails because it is five
    // digits long, and "0x" alone fails because nothing is left.
    QString t = args.text(index);
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        t = t.mid(2);
    bool ok = false;
    const uint value = t.toUInt(&ok, 16);
    if (!ok || t.isEmpty() || t.size() > 4 || value > 0xFFFF)
        args.fail(QStringLiteral("\"%1\" is not a hexadecimal ID from 0 to FFFF").arg(args.text(index)));
    // The value is padded to four digits with zeros and then upper-cased, since arg writes hex
    // digits in lower case.
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
}

// One part of a device-interface name: not empty, and without the separators of the name's parts.
QString namePart(const CommandArgs &args, int index, const QString &fallback, const char *forbidden)
{
    // A missing argument yields the fallback, but an argument given as empty text fails. An empty
    // forbidden list, as serial-port passes, lets any non-empty text through.
    if (!args.has(index))
        return fallback;
    const QString t = args.text(index);
    if (t.isEmpty())
        args.fail(QStringLiteral("argument %1 is empty").arg(index + 1));
    for (const char *c = forbidden; *c; ++c) {
        if (t.contains(QLatin1Char(*c)))
            args.fail(QStringLiteral("\"%1\" may not contain \"%2\"").arg(t, QString(QLatin1Char(*c))));
    }
    return t;
}

// A drive letter, A to Z, as its bit of a volume's unit mask.
DWORD driveMask(const CommandArgs &args, int index)
{
    // Case and a trailing colon are both accepted: "e:" becomes "E", which is bit 4, for a mask of
    // 0x10.
    QString t = args.text(index).toUpper();
    if (t.endsWith(QLatin1Char(':')))
        t.chop(1);
    if (t.size() != 1 || t.at(0) < QLatin1Char('A') || t.at(0) > QLatin1Char('Z'))
        args.fail(QStringLiteral("\"%1\" is not a drive letter").arg(args.text(index)));
    return DWORD(1) << (t.at(0).unicode() - 'A');
}

QJsonObject send(WPARAM wParam, const QByteArray &structure, const QString &what)
{
    // broadcast returns how many windows handled the message. Any wParam other than
    // DBT_DEVICEARRIVAL is reported as "removal".
    const int windows = Machine::instance().deviceBroadcasts().broadcast(wParam, structure);
    return {{QStringLiteral("event"), wParam == DBT_DEVICEARRIVAL ? QStringLiteral("arrival") : QStringLiteral("removal")},
            {QStringLiteral("device"), what},
            {QStringLiteral("windows"), windows}};
}

const Registration usbDevice{
    "usb-device", "arrive|remove <vid> <pid> [serial]",
    "a USB device's interface arrives or goes (IDs in hex, as in VID_046D)", [](const CommandArgs &args) {
        args.expect(3, 4);
        const WPARAM e = event(args, 0);
        // Without a fourth argument the serial part is "5&1a2b3c4d&0&3". '#' is forbidden in it
        // because '#' separates the parts of the name. "usb-device arrive 46d c52b" gives
        // \\?\USB#VID_046D&PID_C52B#5&1a2b3c4d&0&3#{a5dcbf10-…}.
        const QString name = QStringLiteral("\\\\?\\USB#VID_%1&PID_%2#%3#{a5dcbf10-6530-11d2-901f-00c04fb951ed}")
                                 .arg(usbId(args, 1), usbId(args, 2),
                                      namePart(args, 3, QStringLiteral("5&1a2b3c4d&0&3"), "#"));
        return send(e, DeviceBroadcasts::deviceInterfaceStructure(kUsbDeviceClass, name), name);
    }};

const Registration hidInterface{
    "hid-interface", "arrive|remove <vid> <pid> [interface number]",
    "a HID interface of a USB device arrives or goes (IDs in hex)", [](const CommandArgs &args) {
        args.expect(3, 4);
        const WPARAM e = event(args, 0);
        // The interface number lies between 0 and 99 and defaults to 0.
        const int number = args.has(3) ? args.integer(3, 0, 99) : 0;
        // The first arg call fills %1 and %2 with the IDs. The second fills the remaining %3 with
        // the number padded to two digits, so 3 gives "MI_03".
        const QString name = QStringLiteral("\\\\?\\HID#VID_%1&PID_%2&MI_%3#7&2a3b4c5d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}")
                                 .arg(usbId(args, 1), usbId(args, 2))
                                 .arg(number, 2, 10, QLatin1Char('0'));
        return send(e, DeviceBroadcasts::deviceInterfaceStructure(kHidClass, name), name);
    }};

const Registration usbStorage{
    "usb-storage", "arrive|remove <vendor> <product> [revision]",
    "a USB storage device's disk interface arrives or goes", [](const CommandArgs &args) {
        args.expect(3, 4);
        const WPARAM e = event(args, 0);
        // Vendor and product have an empty fallback, but expect(3, 4) makes them present anyway.
        // '&' is forbidden along with '#' because '&' separates Ven_, Prod_ and Rev_. The revision
        // defaults to "1.00".
        const QString name = QStringLiteral("\\\\?\\USBSTOR#Disk&Ven_%1&Prod_%2&Rev_%3#0123456789&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}")
                                 .arg(namePart(args, 1, {}, "#&"), namePart(args, 2, {}, "#&"),
                                      namePart(args, 3, QStringLiteral("1.00"), "#&"));
        return send(e, DeviceBroadcasts::deviceInterfaceStructure(kDiskClass, name), name);
    }};

const Registration volume{"drive", "arrive|remove <letter>", "a storage volume arrives or goes, as drive <letter>:",
                          [](const CommandArgs &args) {
                              args.expect(2, 2);
                              const WPARAM e = event(args, 0);
                              // A flags value of 0 marks the volume itself; cd passes DBTF_MEDIA
                              // instead. The reported letter is the first character of the raw
                              // text, upper-cased, so "e:" reads "volume E:".
                              const DWORD mask = driveMask(args, 1);
                              return send(e, DeviceBroadcasts::volumeStructure(mask, 0),
                                          QStringLiteral("volume %1:").arg(args.text(1).left(1).toUpper()));
                          }};

const Registration cd{"cd", "arrive|remove <letter>", "a CD is put into drive <letter>: or taken out",
                      [](const CommandArgs &args) {
                          args.expect(2, 2);
                          const WPARAM e = event(args, 0);
                          const DWORD mask = driveMask(args, 1);
                          // DBTF_MEDIA marks the broadcast as a change of the media in the drive,
                          // not the arrival or removal of the drive.
                          return send(e, DeviceBroadcasts::volumeStructure(mask, DBTF_MEDIA),
                                      QStringLiteral("CD %1:").arg(args.text(1).left(1).toUpper()));
                      }};

const Registration serialPort{"serial-port", "arrive|remove <name>", "a serial port (COM3, say) arrives or goes",
                              [](const CommandArgs &args) {
                                  args.expect(2, 2);
                                  const WPARAM e = event(args, 0);
                                  // Any non-empty name passes, since nothing is forbidden in it;
                                  // "COM3" is sent as it stands.
                                  const QString name = namePart(args, 1, {}, "");
                                  return send(e, DeviceBroadcasts::portStructure(name), name);
                              }};

} // namespace
} // namespace sim::control
