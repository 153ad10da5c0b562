// HID requests: each handler hands its request to the HID worker (HidTasks), which carries the
// requests out one at a time in the order they came. A request holds the HID mutex from its look-up
// to its end, so HID requests never overlap. The devices belong to the main thread; what they report
// reaches the protocol server's event methods from there.
//
// The main thread never waits for the worker: a request that finds no room in its queue, or whose
// record or data is far larger than any real one, is answered here at once with its failure.
#include "mixwardenwidget.h"

#include "clienttext.h"
#include "orvgeneraldevice.h"
#include "websocketserver.h"

#include <QDebug>
#include <QMetaObject>

#include <functional>
#include <vector>

namespace {

// A device record is six short fields, and an open's "enableReadThread": with the longest serial
// number USB allows (126 characters) its JSON text stays under 300 bytes. A record of more than
// 4 KiB is none.
constexpr qsizetype kMaxHidRecordBytes = 4 * 1024;
// A device's longest report is a few KB; a write of more than 64 KiB (sixteen 4 KB reports) is none.
// Converted to bytes before it waits, a write then holds at most that much.
constexpr qsizetype kMaxHidWriteBytes = 64 * 1024;

const QString kStillWaiting = QStringLiteral("earlier HID requests are still waiting");
const QString kRecordTooLarge = QStringLiteral("the request's device record is too large");
const QString kDataTooLarge = QStringLiteral("the request's data is too large");

// The devices of a request are named by VID and PID only (0 when missing).
int requestedVid(const QJsonObject &deviceInfo)
{
    return deviceInfo.value(QLatin1String("VID")).toInt(0);
}

int requestedPid(const QJsonObject &deviceInfo)
{
    return deviceInfo.value(QLatin1String("PID")).toInt(0);
}

HidTasks::Key deviceKey(const QJsonObject &deviceInfo)
{
    return HidTasks::keyOf(requestedVid(deviceInfo), requestedPid(deviceInfo));
}

// The length of the value's compact JSON text, about (every number counts as its longest), counted
// only until it passes `limit`.
qsizetype jsonLength(const QJsonValue &value, qsizetype limit)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString().size() + 2;
    case QJsonValue::Double:
        return 24;
    case QJsonValue::Bool:
        return 5;
    case QJsonValue::Array: {
        qsizetype length = 2;
        const QJsonArray array = value.toArray();
        for (const QJsonValue &element : array) {
            length += jsonLength(element, limit - length) + 1;
            if (length > limit)
                break;
        }
        return length;
    }
    case QJsonValue::Object: {
        qsizetype length = 2;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end() && length <= limit; ++it)
            length += it.key().size() + 4 + jsonLength(it.value(), limit - length);
        return length;
    }
    default:
        return 4;
    }
}

bool recordTooLarge(const QJsonObject &deviceInfo)
{
    return jsonLength(deviceInfo, kMaxHidRecordBytes) > kMaxHidRecordBytes;
}

// The record of the requested values, as a failed open reports it.
QJsonObject requestedRecord(const QJsonObject &deviceInfo)
{
    return {{QStringLiteral("VID"), requestedVid(deviceInfo)},
            {QStringLiteral("PID"), requestedPid(deviceInfo)},
            {QStringLiteral("SerialNumber"), deviceInfo.value(QLatin1String("SerialNumber")).toString()},
            {QStringLiteral("usagePage"), deviceInfo.value(QLatin1String("usagePage")).toInt(-1)},
            {QStringLiteral("usage"), deviceInfo.value(QLatin1String("usage")).toInt(-1)},
            {QStringLiteral("reportID"), deviceInfo.value(QLatin1String("reportID")).toInt(0) & 0xFF}};
}

const char *requestName(int request)
{
    static const char *const names[] = {"openHidDevice", "closeHidDevice", "writeDataToHidDevice",
                                        "getInputReportFromHidDevice"};
    return names[request];
}

} // namespace

void MixwardenWidget::onOpenHidDevice(QJsonObject deviceInfo)
{
    if (recordTooLarge(deviceInfo))
        return refuseHidRequest(HidRequest::Open, deviceInfo, kRecordTooLarge);
    HidDevices *hid = m_hid.get();
    if (!m_hidTasks.runOpen(deviceKey(deviceInfo), [hid, deviceInfo] { return openHidDevice(*hid, deviceInfo); }))
        return refuseHidRequest(HidRequest::Open, deviceInfo, kStillWaiting);
    noteHidRequestTaken();
}

void MixwardenWidget::onCloseHidDevice(QJsonObject deviceInfo)
{
    // A close has no failure to answer with, and a client must always be able to close what it
    // opened: an oversized record is taken for the VID and PID that find the device, and only they wait.
    if (recordTooLarge(deviceInfo)) {
        qWarning().noquote() << QStringLiteral("closeHidDevice: %1 (more than %2 bytes); only its VID and PID are kept")
                                    .arg(kRecordTooLarge)
                                    .arg(kMaxHidRecordBytes);
        deviceInfo = {{QStringLiteral("VID"), requestedVid(deviceInfo)},
                      {QStringLiteral("PID"), requestedPid(deviceInfo)}};
    }
    HidDevices *hid = m_hid.get();
    if (!m_hidTasks.runClose(deviceKey(deviceInfo), [hid, deviceInfo] { closeHidDevice(*hid, deviceInfo); }))
        return refuseHidRequest(HidRequest::Close, deviceInfo, kStillWaiting);
    noteHidRequestTaken();
}

void MixwardenWidget::onWriteDataToHidDevice(QJsonObject deviceInfo, QJsonArray dataArray)
{
    if (recordTooLarge(deviceInfo))
        return refuseHidRequest(HidRequest::Write, deviceInfo, kRecordTooLarge);
    if (dataArray.size() > kMaxHidWriteBytes)
        return refuseHidRequest(HidRequest::Write, deviceInfo, kDataTooLarge);
    // Each element's low 8 bits, in order; an element that is not a whole number in int's range is 0.
    QByteArray bytes;
    bytes.reserve(dataArray.size());
    for (const QJsonValue &value : qAsConst(dataArray))
        bytes.append(static_cast<char>(value.toInt(0) & 0xFF));
    HidDevices *hid = m_hid.get();
    if (!m_hidTasks.run(deviceKey(deviceInfo), [hid, deviceInfo, bytes] { writeDataToHidDevice(*hid, deviceInfo, bytes); }))
        return refuseHidRequest(HidRequest::Write, deviceInfo, kStillWaiting);
    noteHidRequestTaken();
}

void MixwardenWidget::onGetInputReportFromHidDevice(QJsonObject deviceInfo)
{
    if (recordTooLarge(deviceInfo))
        return refuseHidRequest(HidRequest::InputReport, deviceInfo, kRecordTooLarge);
    HidDevices *hid = m_hid.get();
    if (!m_hidTasks.run(deviceKey(deviceInfo), [hid, deviceInfo] { getInputReportFromHidDevice(*hid, deviceInfo); }))
        return refuseHidRequest(HidRequest::InputReport, deviceInfo, kStillWaiting);
    noteHidRequestTaken();
}

void MixwardenWidget::refuseHidRequest(HidRequest request, const QJsonObject &deviceInfo, const QString &reason)
{
    if (reason != kStillWaiting) {
        qWarning().noquote() << QStringLiteral("%1 refused: %2 (more than %3 bytes)")
                                    .arg(QLatin1String(requestName(int(request))), reason)
                                    .arg(reason == kDataTooLarge ? kMaxHidWriteBytes : kMaxHidRecordBytes);
    } else if (!m_hidRefusing) {
        m_hidRefusing = true;
        qWarning() << "HID requests are still waiting:" << m_hidTasks.waiting()
                   << "of them; until their queue is down to half, the requests beyond it are answered at once "
                      "with their failure";
    }
    WebSocketServer *server = m_webSocketServer.data();
    if (!server)
        return;
    switch (request) {
    case HidRequest::Open:
        server->unableToOpenDevice(requestedRecord(deviceInfo), QStringLiteral("Unable to open device: ") + reason);
        break;
    case HidRequest::Write:
        server->hidWriteResult(requestedRecord(deviceInfo), -1, QStringLiteral("Hid write error: ") + reason);
        break;
    case HidRequest::InputReport:
        // The request's record as the client sent it, unless that is what was too large.
        server->receivedFromGetInputReport(reason == kRecordTooLarge ? requestedRecord(deviceInfo) : deviceInfo,
                                           QJsonArray(), -1);
        break;
    case HidRequest::Close:
        // A close has no answer of its own.
        break;
    }
}

void MixwardenWidget::noteHidRequestTaken()
{
    if (m_hidRefusing && m_hidTasks.waiting() <= HidTasks::kMaxWaiting / 2)
        m_hidRefusing = false;
}

OrvGeneralDevice *MixwardenWidget::findHidDevice(const HidDevices &hid, const QJsonObject &deviceInfo)
{
    const int vid = requestedVid(deviceInfo);
    const int pid = requestedPid(deviceInfo);
    for (const QPointer<OrvGeneralDevice> &device : hid.list) {
        if (device && device->getVID() == vid && device->getPID() == pid)
            return device;
    }
    return nullptr;
}

bool MixwardenWidget::openHidDevice(HidDevices &hid, QJsonObject deviceInfo)
{
    qInfo() << "onOpenHidDevice() :" << ClientText(deviceInfo);
    QMutexLocker lock(&hid.mutex);
    if (findHidDevice(hid, deviceInfo)) {
        lock.unlock();
        qInfo() << "onOpenHidDevice() : The device has been opened.";
        return true;
    }

    auto *device = new OrvGeneralDevice;
    // Its read and write threads' signals and its deletion are carried out by the main event loop.
    device->moveToThread(hid.owner);
    {
        QMutexLocker serverLock(&hid.serverMutex);
        if (WebSocketServer *server = hid.server) {
            connect(device, &OrvGeneralDevice::sigUnableToOpenDevice, server, &WebSocketServer::unableToOpenDevice,
                    Qt::QueuedConnection);
            connect(device, &OrvGeneralDevice::sigDeviceOpened, server, &WebSocketServer::deviceDidConnect,
                    Qt::QueuedConnection);
            connect(device, &OrvGeneralDevice::sigDeviceClosed, server, &WebSocketServer::deviceDidDisconnect,
                    Qt::QueuedConnection);
            connect(device, &OrvGeneralDevice::sigWriteResult, server, &WebSocketServer::hidWriteResult);
        }
    }

    const quint8 reportID = static_cast<quint8>(deviceInfo.value(QLatin1String("reportID")).toInt(0) & 0xFF);
    const int usage = deviceInfo.value(QLatin1String("usage")).toInt(-1);
    const int usagePage = deviceInfo.value(QLatin1String("usagePage")).toInt(-1);
    const QString serialNumber = deviceInfo.value(QLatin1String("SerialNumber")).toString();
    const bool enableReadThread = deviceInfo.value(QLatin1String("enableReadThread")).toBool(true);
    // The device reports its outcome during the call, through the connections above.
    const bool opened = device->openDevice(enableReadThread, requestedVid(deviceInfo), requestedPid(deviceInfo),
                                           serialNumber, usagePage, usage, reportID);
    if (opened) {
        hid.list.append(device);
    } else {
        // Nothing to address: it would be found only by VID and PID 0, and would stay until shutdown.
        // It has no thread and nothing queued for it, and only this request has seen it.
        delete device;
    }
    lock.unlock();
    qInfo() << "onOpenHidDevice() : end";
    return opened;
}

void MixwardenWidget::closeHidDevice(HidDevices &hid, QJsonObject deviceInfo)
{
    qInfo() << "onCloseHidDevice() :" << ClientText(deviceInfo);
    QMutexLocker lock(&hid.mutex);
    if (OrvGeneralDevice *device = findHidDevice(hid, deviceInfo)) {
        hid.list.removeOne(device);
        // Closed here, on the HID worker: its threads' ends and hid_close may take as long as the device
        // keeps them (the read thread's time-out at least), which the main thread must not wait for. The
        // client hears it as deviceDidDisconnect; the main loop then deletes what is left.
        device->closeDevice();
        device->deleteLater();
    }
    lock.unlock();
    qInfo() << "onCloseHidDevice() : end";
}

void MixwardenWidget::writeDataToHidDevice(HidDevices &hid, QJsonObject deviceInfo, QByteArray bytes)
{
    QMutexLocker lock(&hid.mutex);
    OrvGeneralDevice *device = findHidDevice(hid, deviceInfo);
    if (!device)
        return;
    device->writeData(bytes, OutputReport, false);
}

void MixwardenWidget::getInputReportFromHidDevice(HidDevices &hid, QJsonObject deviceInfo)
{
    QMutexLocker lock(&hid.mutex);
    OrvGeneralDevice *device = findHidDevice(hid, deviceInfo);
    if (!device)
        return;
    QJsonArray data;
    const int result = device->getInputReport(data);
    QMutexLocker serverLock(&hid.serverMutex);
    if (hid.server)
        QMetaObject::invokeMethod(hid.server, "receivedFromGetInputReport", Qt::QueuedConnection,
                                  Q_ARG(QJsonObject, deviceInfo), Q_ARG(QJsonArray, data), Q_ARG(int, result));
}

void MixwardenWidget::closeHidDevicesAtQuit(const QList<OrvGeneralDevice *> &devices)
{
    std::vector<std::function<void()>> closes;
    QList<QJsonObject> records;
    for (OrvGeneralDevice *device : devices) {
        // The event loop has ended, so what a close reports would reach no one; and a close that
        // returns late must not reach the protocol server while it goes.
        QObject::disconnect(device, nullptr, nullptr, nullptr);
        records << device->getDeviceInfo();
        closes.push_back([device] { device->closeDevice(); });
    }
    const std::vector<bool> closed = HidTasks::runTogether(std::move(closes), HidTasks::kCloseWaitMs);
    for (qsizetype i = 0; i < devices.size(); ++i) {
        if (closed[size_t(i)]) {
            // Closed: what is left goes here, on its own thread.
            delete devices.at(i);
            continue;
        }
        const QJsonObject &record = records.at(i);
        qWarning().noquote() << QStringLiteral("The HID device VID %1 PID %2 (serial number \"%3\") has not closed "
                                               "after %4 ms: it is left open, with what it uses, until the process ends")
                                    .arg(QString::number(record.value(QLatin1String("VID")).toInt()),
                                         QString::number(record.value(QLatin1String("PID")).toInt()),
                                         ClientText(record.value(QLatin1String("SerialNumber")).toString()).toString(),
                                         QString::number(HidTasks::kCloseWaitMs));
        // Kept until the process ends, where its close may still return and find it.
        static auto *kept = new QList<OrvGeneralDevice *>;
        kept->append(devices.at(i));
    }
}
