// One opened interface of a HID device, with its input-report reader and its write routine.
#pragma once

#include <hidapi.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

#ifdef _WIN32
#define ORV_EXPORT __declspec(dllexport)
#else
#define ORV_EXPORT __attribute__((visibility("default")))
#endif

// Report lengths of an open hidapi handle, exported by the program under these names: the byte
// length of the longest report of that kind (report-ID byte included) minus 1; -1 when the device
// has no report of that kind or its reports cannot be read.
extern "C" {
ORV_EXPORT int hid_get_feature_report_lenght(hid_device *handle);
ORV_EXPORT int hid_get_input_report_lenght(hid_device *handle);
ORV_EXPORT int hid_get_output_report_lenght(hid_device *handle);
}

// The kind of report that a write sends; any other value is sent as an output report.
enum OrvGeneralHidReport {
    FeatureReport = 0,
    OutputReport = 2,
};

// Reads the device's interrupt input reports until it is stopped or a read fails.
class OrvGeneralReadThread : public QThread {
    Q_OBJECT
public:
    OrvGeneralReadThread(quint8 reportID, hid_device *handle, QObject *parent = nullptr);
    ~OrvGeneralReadThread() override;

    // Clears the stop flag and starts the thread, when the flag is set.
    void startThread();
    // Sets the stop flag and waits until the thread has finished; the current read returns first.
    void stopThread();
    bool isStopped() const { return m_stop.load(); }

signals:
    void sigReadData(QByteArray data);
    void sigReadError(int readResult, QString errorString);

protected:
    void run() override;

private:
    QMutex m_mutex;
    std::atomic<bool> m_stop{true};
    quint8 m_reportID = 0;
    hid_device *m_handle = nullptr;
};

// Carries the write routine, which runs in the thread of its caller; the thread only waits to be stopped.
class OrvGeneralWriteThread : public QThread {
    Q_OBJECT
public:
    OrvGeneralWriteThread(quint8 reportID, hid_device *handle, int featureReportLength, int outputReportLength,
                          QObject *parent = nullptr);
    ~OrvGeneralWriteThread() override;

    void startThread();
    void stopThread();
    bool isStopped();

signals:
    // The payload bytes written, or -1 after a failure; "Success" or the failure text.
    void sigWriteResult(int writeResult, QString errorString);

public slots:
    // Sends data in chunks of one report each, the report ID in front and the last chunk padded with
    // zeros. Returns the payload bytes sent before any failure.
    int writeData(QByteArray data, OrvGeneralHidReport hidReport = OutputReport, bool getReportAfterSendReport = false);

protected:
    void run() override;

private:
    QMutex m_writeMutex;
    QMutex m_waitMutex;
    QWaitCondition m_waitCondition;
    bool m_stop = true;
    int m_featureReportLength = 64;
    int m_outputReportLength = 64;
    quint8 m_reportID = 0;
    hid_device *m_handle = nullptr;
};

class OrvGeneralDevice : public QObject {
    Q_OBJECT
public:
    explicit OrvGeneralDevice(QObject *parent = nullptr);
    ~OrvGeneralDevice() override;

    bool openDevice(bool enableReadThread, int vid, int pid, QString serialNumber, int usagePage, int usage,
                    quint8 reportID);
    void closeDevice();
    // One input report fetched on request; its payload bytes go into data as lower-case hex strings.
    int getInputReport(QJsonArray &data);
    void writeData(QByteArray data, OrvGeneralHidReport hidReport, bool getReportAfterSendReport);

    QJsonObject getDeviceInfo();
    int getVID() const { return m_VID; }
    int getPID() const { return m_PID; }

    void tryToStartReadThread();
    void tryToStartWriteThread();

signals:
    void sigUnableToOpenDevice(QJsonObject deviceInfo, QString errorString);
    void sigDeviceOpened(QJsonObject deviceInfo);
    void sigDeviceClosed(QJsonObject deviceInfo);
    void sigWriteResult(QJsonObject deviceInfo, int writeResult, QString errorString);

private slots:
    void onReadData(QByteArray data);
    void onReadError(int readResult, QString errorString);
    void onWriteResult(int writeResult, QString errorString);

private:
    OrvGeneralReadThread *m_readThread = nullptr;
    OrvGeneralWriteThread *m_writeThread = nullptr;
    QString m_errorString;
    int m_featureReportLength = 64;
    int m_inputReportLength = 64;
    int m_outputReportLength = 64;
    int m_VID = 0;
    int m_PID = 0;
    QString m_serialNumber;
    int m_usagePage = -1;
    int m_usage = -1;
    quint8 m_reportID = 0;
    hid_device *m_handle = nullptr;
    QMutex m_mutex;
};
