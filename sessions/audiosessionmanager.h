// The entry point of the audio sessions: one session list per active render and capture endpoint,
// endpoint arrivals, removals and default changes, every session change relayed as one signal,
// and the session changes of an application held back while its own endpoint is being changed.
#pragma once

#include "winplatform.h"
#include "comptr.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

class DeviceAudioSession;
class QThread;

// Holds one DeviceAudioSession per endpoint in m_devices; its private slots take exactly the
// arguments of the DeviceAudioSession signals of the same names, and its own signals repeat those
// signatures, so the signals of each endpoint can be relayed argument for argument.
class AudioSessionManager : public QObject {
    Q_OBJECT

public:
    AudioSessionManager(bool useOwnThread, QObject *parent = nullptr);
    ~AudioSessionManager() override;

    // Returns one JSON object covering all endpoints, while getDeviceAudioSessionInfos returns the
    // array of a single endpoint, the form that sigUpdateDeviceAudioSessionInfos carries.
    QJsonObject getAudioSessionInfos(bool reset);
    QJsonArray getDeviceAudioSessionInfos(QString deviceID);
    QString getDefaultRenderDeviceID();
    QString getDefaultCaptureDeviceID();
    // Arrivals are split by flow so that the new entry is listed as render or capture; removal
    // takes only the ID, since an endpoint ID names one endpoint whatever its flow.
    void onRenderDeviceAdded(const QString &deviceID);
    void onCaptureDeviceAdded(const QString &deviceID);
    void onDeviceRemoved(QString deviceID);
    void onDefaultRenderDeviceChanged(QString deviceID);
    void onDefaultCaptureDeviceChanged(QString deviceID);

    // Moves one application to its own endpoint of the flow: 1 when it is (or already was) there,
    // 0 when setting it failed, -1 for pid 0, -2 for an empty name, -3 for an empty endpoint ID.
    int setAppDefaultAudioEndpoint(DWORD pid, QString appName, QString audioEndpointID, QString fromAudioEndpointID,
                                   EDataFlow flow);
    // Read and written per process ID and flow, the same pair that readBackAppEndpointID takes.
    QString getPersistedDefaultAudioEndpoint(DWORD pid, EDataFlow flow);
    bool setPersistedDefaultAudioEndpoint(DWORD pid, EDataFlow flow, QString deviceID);
    // How long after a per-application change the endpoints concerned are refreshed.
    static constexpr int kAppEndpointRefreshDelayMs = 250;

signals:
    void sigUpdateDeviceAudioSessionInfos(QString deviceID, QJsonArray deviceAudioSessionInfos);
    void sigDisplayNameChanged(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                               QString sessionInstanceIdentifier, int sessionProcessId, QString processName,
                               QString newDisplayName);
    void sigIconPathChanged(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                            QString sessionInstanceIdentifier, int sessionProcessId, QString processName,
                            QString newIconPath);
    void sigGroupingParamChanged(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                 QString sessionInstanceIdentifier, int sessionProcessId, QString processName,
                                 QString oldGroupingParam, QString newGroupingParam);
    void sigAudioSessionStateActive(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                    QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                    int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    void sigAudioSessionStateInactive(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                      QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                      int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    void sigAudioSessionStateExpired(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                     QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                     int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    void sigAudioSessionDisconnected(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                     QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                     int sessionProcessId, QString processName, QString disconnectReason);
    // Reports the outcome of a per-application change by application name and endpoint ID; only
    // success or failure is carried, so the negative codes of setAppDefaultAudioEndpoint are not
    // told apart here.
    void sigFinishSetAppDefaultAudioEndpoint(QString appName, QString audioEndpointID, bool success);

public slots:
    void tryToUpdateDeviceAudioSessionsInfo(QString deviceID);

private slots:
    // Receives the whole list of one endpoint, rebuilt by DeviceAudioSession after each change,
    // not a delta.
    void onUpdateDeviceAudioSessionInfos(QString deviceID, QJsonArray deviceAudioSessionInfos);
    void onDisplayNameChanged(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                              QString sessionInstanceIdentifier, int sessionProcessId, QString processName,
                              QString newDisplayName);
    void onIconPathChanged(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                           QString sessionInstanceIdentifier, int sessionProcessId, QString processName,
                           QString newIconPath);
    void onGroupingParamChanged(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                QString sessionInstanceIdentifier, int sessionProcessId, QString processName,
                                QString oldGroupingParam, QString newGroupingParam);
    void onAudioSessionStateActive(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                   QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                   int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    void onAudioSessionStateInactive(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                     QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                     int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    void onAudioSessionStateExpired(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                    QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                    int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    // Unlike DeviceAudioSession's own expired and disconnected slots, these take no session
    // pointer, because the endpoint has already taken the session out of its list.
    void onAudioSessionDisconnected(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                    QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                    int sessionProcessId, QString processName, QString disconnectReason);

private:
    void resetAllDeviceAudioSessionInfos();
    void clearDeviceAudioSessions();
    // Appends the entries of the active endpoints of one flow (manager mutex held).
    void addDevicesLocked(EDataFlow flow);
    // The entry of the active endpoint with this ID, appended and announced (manager mutex held).
    void addDeviceLocked(EDataFlow flow, const QString &deviceID, const char *label);
    void connectDevice(DeviceAudioSession *device);
    QString defaultDeviceID(EDataFlow flow);
    // Takes a process name, the same value that every session signal carries as processName.
    bool isHeldBack(const QString &processName);
    QString readBackAppEndpointID(DWORD pid, EDataFlow flow);

    QThread *m_thread = nullptr;
    // The Core Audio endpoint enumerator through which endpoints are reached by ID.
    ComPtr<IMMDeviceEnumerator> m_enumerator;
    // Not recursive, so a method that holds it must not call one that takes it; the Locked suffix
    // marks methods that run with it held.
    QMutex m_mutex;
    // QPointer entries turn null when their DeviceAudioSession is deleted, so any loop over them
    // must skip null entries.
    QVector<QPointer<DeviceAudioSession>> m_devices;
    QString m_defaultRenderDeviceID;
    QString m_defaultCaptureDeviceID;
    // Has its own lock, m_settingMutex, apart from m_mutex, so wherever both are held they must be
    // taken in one consistent order.
    QMap<QString, QString> m_settingAppEndpoints;
    QMutex m_settingMutex;
    ComPtr<IAudioPolicyConfigFactory> m_policyFactory;
    // Owns the delayed refreshes, on the thread that constructed the manager.
    QObject *m_mainThreadContext = nullptr;
    bool m_comInitialized = false;
};
