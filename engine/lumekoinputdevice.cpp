#include "lumekoinputdevice.h"

#include "driverpacket.h"

#include <QDebug>
#include <QThread>

lumekoInputDevice::lumekoInputDevice(QObject *parent) : QObject(parent)
{
    m_objectThread = new QThread;
    m_objectThread->start(QThread::InheritPriority);
    setParent(nullptr);
    moveToThread(m_objectThread);
}

lumekoInputDevice::~lumekoInputDevice()
{
    closeDevice();
    m_objectThread->quit();
    if (!m_objectThread->wait(100))
        m_objectThread->wait();
    delete m_objectThread;
}

bool lumekoInputDevice::openDevice(const wchar_t *devicePath, lumekoDeviceType type)
{
    qInfo() << "Try to open device:" << type;
    closeDevice();
    m_deviceType = type;
    m_handle = CreateFileW(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    const QString path = QString::fromWCharArray(devicePath);
    if (m_handle == INVALID_HANDLE_VALUE) {
        qCritical().noquote() << QStringLiteral("Failed to open device %1, err: %2\n").arg(path).arg(GetLastError());
        m_deviceType = UnknownDevice;
        return false;
    }
    qInfo().noquote() << QStringLiteral("Open device %1 successfully\n").arg(path);
    driverpacket::writeOpen(m_handle, m_deviceType);
    return true;
}

void lumekoInputDevice::closeDevice()
{
    qInfo() << "Try to close device:" << m_deviceType;
    if (m_handle != INVALID_HANDLE_VALUE) {
        driverpacket::writeClose(m_handle, m_deviceType);
        CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }
}
