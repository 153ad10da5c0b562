/*
 * Wraps one hidapi device handle: it opens a device by VID and PID, with optional usage page,
 * usage and serial filters, reads its interrupt input reports on a background thread, and writes
 * data split into fixed-length reports. hidapi's process-wide initialisation is reference counted
 * through acquireHidLibrary and releaseHidLibrary under one mutex: a successful open acquires
 * once, and the matching close releases once. Report lengths come from the device's HID
 * capabilities or, failing those, from its parsed report descriptor, and are also exported as C
 * functions. OrvGeneralDevice creates both thread objects after the handle opens, and stops and
 * deletes them before hid_close, so neither outlives the handle.
 */
#include "orvgeneraldevice.h"

#include "hidreportdescriptor.h"
#include "orvhidreportdescriptor.h"

#include <QDebug>
#include <QMutexLocker>

#include <algorithm>
#include <cstring>

namespace {

// Buffer size, in wide characters, for the device's strings.
constexpr int MAX_STR = 256;
// Reports used when the device's own lengths are not known.
constexpr int kFallbackReportLength = 64;
// Bounds each blocking read, so the read loop rechecks its stop flag at least this often and
// stopThread waits at most about this long.
constexpr int kReadTimeoutMs = 1500;
// hidapi's text for an overlapped operation that was still pending when its wait ran out
// (ERROR_IO_PENDING): the transfer goes on, so it is not a failure.
const QString kPendingMarker = QStringLiteral("0x000003E5");

// A null pointer gives an empty QString, so callers can pass hidapi's optional strings straight
// in.
QString wideText(const wchar_t *text)
{
    return text ? QString::fromWCharArray(text) : QString();
}

// hidapi's initialisation is global to the process: it stays up while any device is open or
// opening, and is finalised when the last of them lets go. The lock is never destroyed: a close that
// the quit has given up on may return while the program's statics are torn down.
QMutex &hidLibraryMutex()
{
    static QMutex &mutex = *new QMutex;
    return mutex;
}
// The number of devices that are open or opening; it is read and changed only while
// hidLibraryMutex() is held.
int s_hidLibraryUsers = 0;

void acquireHidLibrary()
{
    QMutexLocker lock(&hidLibraryMutex());
    // The post-increment tests the old value, so only the step from 0 to 1 calls hid_init; a
    // second open moves the count from 1 to 2 and skips it.
    if (s_hidLibraryUsers++ == 0)
        hid_init();
}

// True, with hid_exit's result, when this was the last user and the library was finalised.
bool releaseHidLibrary(int *exitResult)
{
    QMutexLocker lock(&hidLibraryMutex());
    // With 2 users the count drops to 1 and the call returns false; with 1 it drops to 0 and falls
    // through to hid_exit. A count already at 0 also reaches hid_exit instead of going negative.
    if (s_hidLibraryUsers > 0 && --s_hidLibraryUsers > 0)
        return false;
    const int result = hid_exit();
    if (exitResult)
        *exitResult = result;
    return true;
}

// Prefers the lengths the system reports for the device path and falls back to parsing the raw
// report descriptor. Both count the report-ID byte, which is taken off at the end. Returns -1 when
// there is no handle or path, when neither source can be read, or when the kind has no report.
int reportLength(hid_device *handle, OrvHidReportDescriptor::Kind kind)
{
    if (!handle)
        return -1;
    const hid_device_info *info = hid_get_device_info(handle);
    if (!info || !info->path)
        return -1;
    int bytes = 0;
    HidReportByteLengths capabilities;
    if (readHidCapabilityLengths(info->path, &capabilities)) {
        bytes = kind == OrvHidReportDescriptor::Input    ? capabilities.input
                : kind == OrvHidReportDescriptor::Output ? capabilities.output
                                                         : capabilities.feature;
    } else {
        QByteArray descriptor;
        if (!readHidReportDescriptor(info->path, &descriptor))
            return -1;
        bytes = OrvHidReportDescriptor(descriptor).reportByteLength(kind);
    }
    // For example, a 65-byte input report gives 64. A length of 1, the report-ID byte alone, gives
    // 0, which callers treat like -1 and replace with kFallbackReportLength.
    return bytes > 0 ? bytes - 1 : -1;
}

} // namespace

extern "C" {

int hid_get_feature_report_lenght(hid_device *handle)
{
    return reportLength(handle, OrvHidReportDescriptor::Feature);
}

int hid_get_input_report_lenght(hid_device *handle)
{
    return reportLength(handle, OrvHidReportDescriptor::Input);
}

int hid_get_output_report_lenght(hid_device *handle)
{
    return reportLength(handle, OrvHidReportDescriptor::Output);
}

} // extern "C"

// ---- OrvGeneralReadThread ----

OrvGeneralReadThread::OrvGeneralReadThread(quint8 reportID, hid_device *handle, QObject *parent)
    : QThread(parent), m_reportID(reportID), m_handle(handle)
{
}

// Joins the thread before QThread's own destructor runs, because a QThread must not be destroyed
// while it is still running.
OrvGeneralReadThread::~OrvGeneralReadThread()
{
    stopThread();
}

// m_stop starts true, so the first call starts the thread; while the thread runs the flag is false
// and later calls do nothing. The mutex makes the test and the set one step, so two callers cannot
// both reach start().
void OrvGeneralReadThread::startThread()
{
    QMutexLocker lock(&m_mutex);
    if (m_stop.load()) {
        m_stop.store(false);
        start(QThread::InheritPriority);
    }
}

// quit() has no effect on run(), which enters no event loop; the loop ends on the flag once the
// current hid_read_timeout returns, at most kReadTimeoutMs later, and wait() blocks the caller
// until then.
void OrvGeneralReadThread::stopThread()
{
    {
        QMutexLocker lock(&m_mutex);
        m_stop.store(true);
    }
    quit();
    wait();
}

void OrvGeneralReadThread::run()
{
    if (!m_handle) {
        qCritical() << "OrvGeneralReadThread::run" << "Device not open!";
        emit sigReadError(0, QStringLiteral("Device not open!"));
        return;
    }
    // The returned length excludes the report-ID byte; 0 or -1 falls back to 64, so the buffer is
    // 65 bytes.
    int length = hid_get_input_report_lenght(m_handle);
    if (length < 1)
        length = kFallbackReportLength;
    // The payload and the report-ID byte in front of it.
    QByteArray buffer(length + 1, '\0');
    qInfo() << "启动接收数据线程。";
    while (!m_stop.load()) {
        buffer.fill('\0');
        buffer[0] = char(m_reportID);
        // Returns the number of bytes read, 0 on a timeout and -1 on an error. A timeout only
        // loops back to check the stop flag.
        const int result = hid_read_timeout(m_handle, reinterpret_cast<unsigned char *>(buffer.data()),
                                            size_t(buffer.size()), kReadTimeoutMs);
        if (result == -1) {
            const QString text = QStringLiteral("Hid read error: %1").arg(wideText(hid_error(m_handle)));
            // A still-pending overlapped read is retried instead of ending the thread.
            if (text.contains(kPendingMarker))
                continue;
            qCritical() << text;
            // Any other error is reported once and ends run(); the thread does not retry.
            emit sigReadError(-1, text);
            return;
        }
        // Only the bytes actually read are emitted, and a timeout emits nothing.
        if (result > 0)
            emit sigReadData(buffer.left(result));
    }
}

// ---- OrvGeneralWriteThread ----

OrvGeneralWriteThread::OrvGeneralWriteThread(quint8 reportID, hid_device *handle, int featureReportLength,
                                             int outputReportLength, QObject *parent)
    : QThread(parent),
      m_featureReportLength(featureReportLength),
      m_outputReportLength(outputReportLength),
      m_reportID(reportID),
      m_handle(handle)
{
}

OrvGeneralWriteThread::~OrvGeneralWriteThread()
{
    stopThread();
}

// Follows the same start-once rule as the reader, except that m_stop is a plain bool guarded by
// m_waitMutex.
void OrvGeneralWriteThread::startThread()
{
    QMutexLocker lock(&m_waitMutex);
    if (m_stop) {
        m_stop = false;
        start(QThread::InheritPriority);
    }
}

// The flag is set and the waiter woken under the mutex that run() waits on, so the wake cannot
// fall between run()'s check of the flag and its wait.
void OrvGeneralWriteThread::stopThread()
{
    {
        QMutexLocker lock(&m_waitMutex);
        m_stop = true;
        m_waitCondition.wakeAll();
    }
    quit();
    wait();
}

// Locks because m_stop is not atomic here.
bool OrvGeneralWriteThread::isStopped()
{
    QMutexLocker lock(&m_waitMutex);
    return m_stop;
}

// Does no I/O. The wait releases m_waitMutex while asleep, so stopThread can take it, and the loop
// absorbs spurious wakeups.
void OrvGeneralWriteThread::run()
{
    QMutexLocker lock(&m_waitMutex);
    while (!m_stop)
        m_waitCondition.wait(&m_waitMutex);
}

// Runs in the caller's thread under m_writeMutex, so concurrent callers send whole messages one
// after another. For example, with a length of 64, a 150-byte message goes out as bytes 0-63, then
// 64-127, then the last 22 bytes padded with zeros: three sends of 65 bytes each, returning 150.
int OrvGeneralWriteThread::writeData(QByteArray data, OrvGeneralHidReport hidReport, bool getReportAfterSendReport)
{
    // Only a read-back after a feature report would use it; nothing reads one back.
    Q_UNUSED(getReportAfterSendReport)
    QMutexLocker lock(&m_writeMutex);
    if (!m_handle)
        return -1;
    // Lengths below 1 given at construction are looked up from the device on first use and cached.
    // A device that still reports none is looked up again on the next write.
    if (m_featureReportLength < 1)
        m_featureReportLength = hid_get_feature_report_lenght(m_handle);
    if (m_outputReportLength < 1)
        m_outputReportLength = hid_get_output_report_lenght(m_handle);

    const bool feature = hidReport == FeatureReport;
    int length = feature ? m_featureReportLength : m_outputReportLength;
    if (length < 1)
        length = kFallbackReportLength;
    // Every send is length + 1 bytes, the report ID followed by a full payload; for a 64-byte
    // output report that is 65 bytes.
    QByteArray buffer(length + 1, '\0');
    buffer[0] = char(m_reportID);
    // Empty data sends nothing and emits no sigWriteResult.
    if (data.isEmpty())
        return 0;

    QString errorText;
    // Sends the whole buffer; false on a failure, with its text in errorText.
    auto sendBuffer = [&]() {
        const auto *bytes = reinterpret_cast<const unsigned char *>(buffer.constData());
        const int result = feature ? hid_send_feature_report(m_handle, bytes, size_t(buffer.size()))
                                   : hid_write(m_handle, bytes, size_t(buffer.size()));
        // The error text is built on every send because the pending check reads it; it is replaced
        // with "Success" when the send counts as done.
        errorText = (feature ? QStringLiteral("Send hid feature report return an error:: %1")
                             : QStringLiteral("Hid write error: %1"))
                        .arg(wideText(hid_error(m_handle)));
        // A still-pending overlapped write counts as sent.
        if (result == -1 && !errorText.contains(kPendingMarker))
            return false;
        errorText = QStringLiteral("Success");
        return true;
    };

    bool failed = false;
    qsizetype offset = 0;
    // Full chunks go out first. With a length of 64 and 150 bytes, this loop sends bytes 0-63 and
    // 64-127 and leaves 22 bytes.
    while (data.size() - offset >= length) {
        std::memcpy(buffer.data() + 1, data.constData() + offset, size_t(length));
        if (!sendBuffer()) {
            failed = true;
            break;
        }
        offset += length;
    }
    // The remainder goes in one last report, zero-filled first so that no bytes of the previous
    // chunk follow it.
    if (!failed && offset < data.size()) {
        std::fill(buffer.begin() + 1, buffer.end(), '\0');
        std::memcpy(buffer.data() + 1, data.constData() + offset, size_t(data.size() - offset));
        if (sendBuffer()) {
            offset = data.size();
        } else {
            failed = true;
            qCritical() << "OrvGeneralWriteThread::writeData" << errorText;
        }
    }

    // After a failure the signal carries -1, while the return value still counts the full chunks
    // that were sent before it.
    if (failed) {
        emit sigWriteResult(-1, errorText);
    } else {
        emit sigWriteResult(int(offset), QStringLiteral("Success"));
    }
    return int(offset);
}

// ---- OrvGeneralDevice ----

OrvGeneralDevice::OrvGeneralDevice(QObject *parent) : QObject(parent) {}

OrvGeneralDevice::~OrvGeneralDevice()
{
    closeDevice();
}

// Acquires the library before enumerating and releases it on every path that keeps no handle, so
// the count follows the number of open devices. Only the first enumeration entry that passes all
// filters is tried; -1 for usagePage or usage, and an empty serial number, mean no filter.
bool OrvGeneralDevice::openDevice(bool enableReadThread, int vid, int pid, QString serialNumber, int usagePage,
                                  int usage, quint8 reportID)
{
    QMutexLocker lock(&m_mutex);
    qInfo() << "openDevice(): handle =" << static_cast<const void *>(m_handle);
    // An already-open device returns true with its earlier settings; this call's arguments are not
    // compared with them.
    if (m_handle) {
        qInfo() << "当前USB设备已打开！";
        return true;
    }

    acquireHidLibrary();
    bool matched = false;
    QString openError;
    hid_device *handle = nullptr;
    // hid_enumerate treats 0 as any vendor or product, so the exact comparisons below still apply;
    // with vid 0, only devices whose vendor ID is 0 match.
    hid_device_info *devices = hid_enumerate(static_cast<unsigned short>(vid), static_cast<unsigned short>(pid));
    for (const hid_device_info *entry = devices; entry; entry = entry->next) {
        if (entry->vendor_id != vid || entry->product_id != pid)
            continue;
        if (usagePage != -1 && entry->usage_page != usagePage)
            continue;
        if (usage != -1 && entry->usage != usage)
            continue;
        if (!serialNumber.isEmpty() && wideText(entry->serial_number) != serialNumber)
            continue;
        matched = true;
        qInfo("openDevice(): Find device, path = %s", entry->path ? entry->path : "");
        if (entry->path)
            handle = hid_open_path(entry->path);
        // Taken now: finalising the library below may discard it.
        if (!handle)
            openError = wideText(hid_error(nullptr));
        // A matching entry whose open fails still ends the search, and later matching entries are
        // not tried.
        break;
    }
    hid_free_enumeration(devices);

    if (handle) {
        m_handle = handle;
        m_VID = vid;
        m_PID = pid;
        m_usagePage = usagePage;
        m_usage = usage;

        wchar_t wstr[MAX_STR];
        // Each string starts from an empty buffer, so a failed call shows no earlier string.
        auto clear = [&wstr]() { std::fill(wstr, wstr + MAX_STR, L'\0'); };
        auto text = [&wstr]() {
            // Forces a terminator into the last slot in case a string fills the whole buffer.
            wstr[MAX_STR - 1] = L'\0';
            return QString::fromWCharArray(wstr);
        };

        clear();
        int result = hid_get_manufacturer_string(m_handle, wstr, MAX_STR);
        qInfo() << QStringLiteral("hid_get_manufacturer_string(handle, wstr, MAX_STR) return %1; Manufacturer String: %2;")
                       .arg(QString::number(result), text());
        clear();
        result = hid_get_product_string(m_handle, wstr, MAX_STR);
        qInfo() << QStringLiteral("hid_get_product_string(handle, wstr, MAX_STR) return %1; Product String: %2;")
                       .arg(QString::number(result), text());
        clear();
        result = hid_get_serial_number_string(m_handle, wstr, MAX_STR);
        m_serialNumber = text();
        qInfo() << QStringLiteral(
                       "hid_get_serial_number_string(handle, wstr, MAX_STR) return %1; Serial Number String: (%2) %3;")
                       .arg(QString::number(result), QString::number(int(wstr[0])), m_serialNumber);
        clear();
        result = hid_get_indexed_string(m_handle, 1, wstr, MAX_STR);
        qInfo() << QStringLiteral("hid_get_indexed_string(handle, wstr, MAX_STR) return %1; Indexed String: %2;")
                       .arg(QString::number(result), text());

        // Cached here so that the write thread, built next, receives them; a value below 1 is
        // queried again when it is used.
        m_featureReportLength = hid_get_feature_report_lenght(m_handle);
        m_inputReportLength = hid_get_input_report_lenght(m_handle);
        m_outputReportLength = hid_get_output_report_lenght(m_handle);
        m_reportID = reportID;

        // The reader is optional, but the writer is always started, because writeData does nothing
        // without it.
        if (enableReadThread)
            tryToStartReadThread();
        tryToStartWriteThread();

        // Emitted while m_mutex is held, so a slot connected directly must not call this object's
        // locking methods.
        emit sigDeviceOpened(getDeviceInfo());
        return true;
    }

    // Balances the acquire above, because no handle is kept.
    releaseHidLibrary(nullptr);
    // matched separates a device that was not found from one that was found but would not open;
    // openError was captured before the release.
    m_errorString = QStringLiteral("Unable to open device: ") +
                    (matched ? openError : QStringLiteral("device not found"));
    qCritical() << m_errorString;
    QJsonObject requested;
    requested.insert(QStringLiteral("VID"), vid);
    requested.insert(QStringLiteral("PID"), pid);
    requested.insert(QStringLiteral("SerialNumber"), serialNumber);
    requested.insert(QStringLiteral("usagePage"), usagePage);
    requested.insert(QStringLiteral("usage"), usage);
    requested.insert(QStringLiteral("reportID"), int(reportID));
    emit sigUnableToOpenDevice(requested, m_errorString);
    return false;
}

// The writer, then the reader, are stopped and deleted before hid_close, so no thread still holds
// the handle. The library is released only when a handle was open, matching the one acquire of a
// successful open.
void OrvGeneralDevice::closeDevice()
{
    QMutexLocker lock(&m_mutex);
    if (m_writeThread) {
        qInfo() << "Try to stop write thread.";
        m_writeThread->stopThread();
        delete m_writeThread;
        m_writeThread = nullptr;
    }
    if (m_readThread) {
        qInfo() << "Try to stop read thread.";
        m_readThread->stopThread();
        delete m_readThread;
        m_readThread = nullptr;
    }
    if (m_handle) {
        hid_device *handle = m_handle;
        hid_close(handle);
        m_handle = nullptr;
        qInfo() << "hid_close(): handle =" << static_cast<const void *>(handle);
        int exitResult = 0;
        if (releaseHidLibrary(&exitResult))
            qInfo() << "hid_exit(): result =" << exitResult;
        // The identity fields are not cleared on close, so the signal carries the closed device's
        // VID, PID and other settings.
        emit sigDeviceClosed(getDeviceInfo());
    }
}

// Requests one input report directly and does not touch the read thread. Byte 0, the report ID, is
// skipped, and values are appended to data without clearing it, unpadded: a result of 4 with bytes
// 02 0a ff 00 appends "a", "ff" and "0". Returns hidapi's result, which counts byte 0, or -1.
int OrvGeneralDevice::getInputReport(QJsonArray &data)
{
    QMutexLocker lock(&m_mutex);
    if (!m_handle)
        return -1;
    if (m_inputReportLength < 1) {
        m_inputReportLength = hid_get_input_report_lenght(m_handle);
        if (m_inputReportLength < 1)
            m_inputReportLength = kFallbackReportLength;
    }
    QByteArray buffer(m_inputReportLength + 1, '\0');
    buffer[0] = char(m_reportID);
    const int result =
        hid_get_input_report(m_handle, reinterpret_cast<unsigned char *>(buffer.data()), size_t(buffer.size()));
    if (result != -1) {
        // Keeps the loop inside the buffer even if the result exceeds its size.
        const int end = std::min(result, int(buffer.size()));
        for (int i = 1; i < end; ++i)
            data.append(QString::number(uchar(buffer[i]), 16));
    } else {
        const QString text = wideText(hid_error(m_handle));
        qCritical("Get hid input report return an error: %ls", qUtf16Printable(text));
    }
    return result;
}

// Does nothing when no device is open, since there is then no write thread; the outcome reaches
// callers only through sigWriteResult.
void OrvGeneralDevice::writeData(QByteArray data, OrvGeneralHidReport hidReport, bool getReportAfterSendReport)
{
    // Held so that a close cannot take the write thread away in the middle of a write.
    QMutexLocker lock(&m_mutex);
    if (!m_writeThread)
        return;
    m_writeThread->writeData(data, hidReport, getReportAfterSendReport);
}

// Takes no lock; it reads the fields as they stand, including after a close.
QJsonObject OrvGeneralDevice::getDeviceInfo()
{
    QJsonObject info;
    info.insert(QStringLiteral("VID"), m_VID);
    info.insert(QStringLiteral("PID"), m_PID);
    info.insert(QStringLiteral("SerialNumber"), m_serialNumber);
    info.insert(QStringLiteral("usagePage"), m_usagePage);
    info.insert(QStringLiteral("usage"), m_usage);
    info.insert(QStringLiteral("reportID"), int(m_reportID));
    return info;
}

// Called from openDevice with m_mutex held. A running reader is kept; otherwise the old object is
// deleted and replaced by one bound to the current handle and report ID.
void OrvGeneralDevice::tryToStartReadThread()
{
    if (m_readThread && !m_readThread->isStopped())
        return;
    qInfo() << "Try to start read thread.";
    delete m_readThread;
    m_readThread = new OrvGeneralReadThread(m_reportID, m_handle);
    // The thread object belongs with the device, wherever the open was called from.
    m_readThread->moveToThread(thread());
    // The signals are emitted from run() on the worker thread, and this receiver lives in another
    // thread, so the default connection queues them into the device's thread.
    connect(m_readThread, &OrvGeneralReadThread::sigReadData, this, &OrvGeneralDevice::onReadData);
    connect(m_readThread, &OrvGeneralReadThread::sigReadError, this, &OrvGeneralDevice::onReadError);
    m_readThread->startThread();
}

void OrvGeneralDevice::tryToStartWriteThread()
{
    if (m_writeThread && !m_writeThread->isStopped())
        return;
    qInfo() << "Try to start write thread.";
    delete m_writeThread;
    // Passes the cached lengths, so the writer queries the device only for those below 1.
    m_writeThread = new OrvGeneralWriteThread(m_reportID, m_handle, m_featureReportLength, m_outputReportLength);
    m_writeThread->moveToThread(thread());
    // sigWriteResult is emitted in whichever thread called writeData, so this connection is direct
    // when that is the device's thread and queued otherwise.
    connect(m_writeThread, &OrvGeneralWriteThread::sigWriteResult, this, &OrvGeneralDevice::onWriteResult);
    m_writeThread->startThread();
}

void OrvGeneralDevice::onReadData(QByteArray data)
{
    // Input reports from the interrupt stream have no taker.
    Q_UNUSED(data)
}

void OrvGeneralDevice::onReadError(int readResult, QString errorString)
{
    // The read thread has logged the failure and ended; the device stays open for writes.
    Q_UNUSED(readResult)
    Q_UNUSED(errorString)
}

// Attaches the device's identity, so a listener with several devices can tell which one wrote.
void OrvGeneralDevice::onWriteResult(int writeResult, QString errorString)
{
    emit sigWriteResult(getDeviceInfo(), writeResult, errorString);
}
