// The handle of one virtual capture endpoint's driver filter (Microphone, Stream): tells the driver
// that the endpoint is opened and closed.
#pragma once

#include "lumekochannels.h"
#include "winplatform.h"

#include <QObject>
#include <QString>

class QThread;

class lumekoInputDevice : public QObject {
    Q_OBJECT
public:
    explicit lumekoInputDevice(QObject *parent = nullptr);
    ~lumekoInputDevice() override;

    bool openDevice(const wchar_t *devicePath, lumekoDeviceType type);
    void closeDevice();

    void setDeviceName(QString name) { m_deviceName = name; }
    void setDeviceID(QString id) { m_deviceID = id; }
    void setPairedRenderDeviceID(QString id) { m_pairedRenderDeviceID = id; }

private:
    QThread *m_objectThread = nullptr;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    lumekoDeviceType m_deviceType = UnknownDevice;
    QString m_deviceName;
    QString m_deviceID;
    QString m_pairedRenderDeviceID;
};
