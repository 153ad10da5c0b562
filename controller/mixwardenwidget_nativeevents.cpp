// Window device notifications and the device selector.
//
// The hidden window registers for eight device-interface classes and logs what Windows broadcasts:
// storage volumes, CD media, serial ports, USB storage, USB devices that go, and the HID interface of
// the USB device that arrived last. Nothing reaches the client. A broadcast structure is read only
// within the size its header gives; one too short for its kind is nothing to log.
#include "mixwardenwidget.h"

#include <QComboBox>
#include <QDebug>
#include <QStringList>

#include <cstddef>

namespace {

const GUID GUID_DEVINTERFACE_USB_DEVICE = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID GUID_DEVINTERFACE_DISK = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID GUID_DEVINTERFACE_HID = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
const GUID GUID_NDIS_LAN_CLASS = {0xAD498944, 0x762F, 0x11D0, {0x8D, 0xCB, 0x00, 0xC0, 0x4F, 0xC3, 0x35, 0x8C}};
const GUID GUID_DEVINTERFACE_COMPORT = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const GUID GUID_DEVCLASS_PORTS = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The classes the window registers for, in this order.
const GUID kNotificationClasses[] = {
    GUID_DEVINTERFACE_USB_DEVICE,
    GUID_DEVINTERFACE_DISK,
    GUID_DEVINTERFACE_HID,
    GUID_NDIS_LAN_CLASS,
    GUID_DEVINTERFACE_COMPORT,
    GUID_DEVCLASS_PORTS,
    {0x97F76EF0, 0xF883, 0x11D0, {0xAF, 0x1F, 0x00, 0x00, 0xF8, 0x00, 0x84, 0x5C}},
    {0x811FC6A5, 0xF728, 0x11D0, {0xA5, 0x37, 0x00, 0x00, 0xF8, 0x75, 0x3E, 0xD1}},
};

// The class GUIDs as they appear at the end of an interface name.
const QLatin1String kUsbDeviceClassText("{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
const QLatin1String kHidClassText("{4d1e55b2-f16f-11cf-88cb-001111000030}");

// A name that fills the rest of a structure of size bytes, from offset on: up to its terminating
// zero, and never past the structure's end.
QString nameWithin(const DEV_BROADCAST_HDR *header, size_t offset)
{
    if (header->dbch_size <= offset)
        return {};
    const auto *name = reinterpret_cast<const WCHAR *>(reinterpret_cast<const char *>(header) + offset);
    const size_t capacity = (header->dbch_size - offset) / sizeof(WCHAR);
    size_t length = 0;
    while (length < capacity && name[length] != 0)
        ++length;
    return QString::fromWCharArray(name, static_cast<qsizetype>(length));
}

// The parts of a device-interface name that the log shows.
struct InterfaceName {
    QStringList parts;   // split at "#"
    QString vendorText;  // last 4 characters of the first field of part 2
    QString productText; // last 4 characters of the second field of part 2
    QStringList items;   // "VID: ", vendor, "PID: ", product, "SerialNumber: ", part 3, "GUID: ", part 4

    explicit InterfaceName(const QString &name) : parts(name.split(QLatin1Char('#'), Qt::KeepEmptyParts))
    {
        if (parts.size() >= 2) {
            const QStringList fields = parts.at(1).split(QLatin1Char('&'), Qt::KeepEmptyParts);
            vendorText = fields.at(0).right(4);
            items << QStringLiteral("VID: ") << vendorText;
            if (fields.size() >= 2) {
                productText = fields.at(1).right(4);
                items << QStringLiteral("PID: ") << productText;
            }
        }
        if (parts.size() >= 3)
            items << QStringLiteral("SerialNumber: ") << parts.at(2);
        if (parts.size() >= 4)
            items << QStringLiteral("GUID: ") << parts.at(3);
    }
    QString guidText() const { return parts.size() >= 4 ? parts.at(3) : QString(); }
    QString itemList() const { return items.join(QLatin1Char(' ')); }
};

// "Access device: " or "Remove device: " with the vendor, product and revision of a USB storage name
// (Disk&Ven_<vendor>&Prod_<product>&Rev_<revision>); nothing with fewer than two parts.
void logUsbStorage(const QString &name, bool arrival)
{
    const QStringList parts = name.split(QLatin1Char('#'), Qt::KeepEmptyParts);
    if (parts.size() < 2)
        return;
    QString text = arrival ? QStringLiteral("Access device: ") : QStringLiteral("Remove device: ");
    const QStringList fields = parts.at(1).split(QLatin1Char('&'), Qt::KeepEmptyParts);
    if (fields.size() >= 2)
        text += QStringLiteral("\r\nVendorID: ") + fields.at(1).mid(4);
    if (fields.size() >= 3)
        text += QStringLiteral("\r\nProduct: ") + fields.at(2).mid(5);
    if (fields.size() >= 4)
        text += QStringLiteral("\r\nProductVersion: ") + fields.at(3).mid(4);
    qInfo() << text;
}

// "接入存储设备---盘符: <%1>" and the like for a drive, "接入 CD 设备" and the like for a medium.
void logVolumeBroadcast(const DEV_BROADCAST_VOLUME *volume, bool arrival)
{
    // The lowest drive of the mask; a mask without a drive letter names nothing.
    int drive = 0;
    while (drive < 26 && !(volume->dbcv_unitmask & (1u << drive)))
        ++drive;
    if (volume->dbcv_flags == 0 && drive < 26) {
        const QString letter(QLatin1Char(char('A' + drive)));
        qInfo() << (arrival ? QStringLiteral("接入存储设备---盘符: <%1>") : QStringLiteral("移除存储设备---盘符: <%1>"))
                       .arg(letter);
    } else if (volume->dbcv_flags == DBTF_MEDIA) {
        qInfo() << (arrival ? "接入 CD 设备" : "移除 CD 设备");
    }
}

} // namespace

void MixwardenWidget::registerDeviceUnplugNotification()
{
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(DEV_BROADCAST_DEVICEINTERFACE_W);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_reserved = 0;
    filter.dbcc_name[0] = L'\0';
    const HWND window = reinterpret_cast<HWND>(winId());
    for (const GUID &classGuid : kNotificationClasses) {
        filter.dbcc_classguid = classGuid;
        if (!RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE))
            qCritical() << "注册失败：" << GetLastError();
    }
}

bool MixwardenWidget::nativeEvent(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "windows_generic_MSG" || !message)
        return false;
    const MSG *msg = static_cast<const MSG *>(message);
    if (msg->message != WM_DEVICECHANGE || (msg->wParam != DBT_DEVICEARRIVAL && msg->wParam != DBT_DEVICEREMOVECOMPLETE))
        return false;
    const auto *header = reinterpret_cast<const DEV_BROADCAST_HDR *>(msg->lParam);
    if (!header || header->dbch_size < sizeof(DEV_BROADCAST_HDR))
        return false;
    const bool arrival = msg->wParam == DBT_DEVICEARRIVAL;
    switch (header->dbch_devicetype) {
    case DBT_DEVTYP_VOLUME:
        if (header->dbch_size >= offsetof(DEV_BROADCAST_VOLUME, dbcv_flags) + sizeof(WORD))
            logVolumeBroadcast(reinterpret_cast<const DEV_BROADCAST_VOLUME *>(header), arrival);
        break;
    case DBT_DEVTYP_PORT:
        // At least one character of the name, if only its terminating zero.
        if (header->dbch_size >= offsetof(DEV_BROADCAST_PORT_W, dbcp_name) + sizeof(WCHAR))
            qInfo() << (arrival ? "接入串行设备:" : "移除串行设备:")
                    << nameWithin(header, offsetof(DEV_BROADCAST_PORT_W, dbcp_name));
        break;
    case DBT_DEVTYP_DEVICEINTERFACE:
        if (header->dbch_size >= offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name))
            logInterfaceBroadcast(nameWithin(header, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)), arrival);
        break;
    default:
        break;
    }
    return false;
}

void MixwardenWidget::logInterfaceBroadcast(const QString &name, bool arrival)
{
    if (name.isEmpty())
        return;
    if (name.contains(QLatin1String("USBSTOR"))) {
        logUsbStorage(name, arrival);
        return;
    }
    const InterfaceName parsed(name);
    if (!arrival) {
        if (parsed.guidText().contains(kUsbDeviceClassText, Qt::CaseInsensitive))
            qInfo() << "Remove device:" << parsed.itemList();
        return;
    }
    // A USB device arrives first and logs nothing; its HID interface, which follows with the same
    // IDs, is the one logged.
    bool ok = false;
    int vendorId = parsed.vendorText.toInt(&ok, 16);
    if (!ok)
        vendorId = 0;
    int productId = parsed.productText.toInt(&ok, 16);
    if (!ok)
        productId = 0;
    const QString &kind = parsed.parts.at(0);
    if (kind == QLatin1String("\\\\?\\USB") && parsed.guidText().contains(kUsbDeviceClassText, Qt::CaseInsensitive)) {
        m_lastUsbVendorId = vendorId;
        m_lastUsbProductId = productId;
    } else if (kind == QLatin1String("\\\\?\\HID") && parsed.guidText().contains(kHidClassText, Qt::CaseInsensitive) &&
               vendorId == m_lastUsbVendorId && productId == m_lastUsbProductId) {
        qInfo() << "Access device:" << parsed.itemList();
    }
}

void MixwardenWidget::onRecordDeviceChanged(int index)
{
    const QString deviceID = m_deviceSelector ? m_deviceSelector->itemData(index, Qt::UserRole).toString() : QString();
    QString deviceName;
    if (m_renderDeviceNames.contains(deviceID))
        deviceName = m_renderDeviceNames.value(deviceID);
    else
        deviceName = m_captureDeviceNames.value(deviceID);
    printfInfo(QStringLiteral("Select audio record device : %1").arg(deviceName));
}
