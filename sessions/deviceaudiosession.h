// The audio sessions of one active endpoint: enumerated through its session manager, filtered,
// kept up to date by new-session notices (batched), with each application's own endpoint read
// from Windows' per-application endpoint store, and their signals relayed with the endpoint ID.
#pragma once

#include "winplatform.h"
#include "audiosessionnotifications.h"
#include "comptr.h"

#include <QJsonArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVector>

class AudioSession;
class AudioSessionNotifications;

// Owns its AudioSession objects through m_sessions and deletes them itself; it is created without
// a parent, so its owner deletes it, which also unregisters the sink.
class DeviceAudioSession : public QObject {
    Q_OBJECT

public:
    // A null sessionManager gives an endpoint with an empty list and no new-session notices;
    // otherwise the constructor runs a full enumeration at once.
    DeviceAudioSession(bool isCapture, QString deviceID, IAudioSessionManager2 *sessionManager);
    ~DeviceAudioSession() override;

    QString deviceID() const { return m_deviceID; }
    bool isCapture() const { return m_isCapture; }

    // With reset true the list is rebuilt from scratch; with false, only sessions that are new or
    // have changed state are added.
    void refreshDeviceAudioSession(bool reset);
    // Takes m_mutex, so it must not be called while that mutex is held.
    QJsonArray getAudioSessionInfos();
    // Does not lock; refreshDeviceAudioSession calls it with m_mutex held.
    bool isRepetitiveAudioSession(AudioSession *candidate);
    // Sets the session's in-default flag and endpoint ID from the first matching registry entry;
    // with no match or no store it changes nothing.
    void checkAudioSessionDefaultEndpoint(AudioSession *session);
    // The new-session batching interval.
    int refreshInterval() const { return m_refreshTimer ? m_refreshTimer->interval() : 500; }
    // True from the first new-session notice until its batched refresh starts.
    bool refreshPending() const { return m_refreshTimer && m_refreshTimer->isActive(); }

signals:
    // Emitted only when a refresh added or removed an entry, and then with the whole list rather
    // than a delta.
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
    // Emitted after the session has already left the list.
    void sigAudioSessionStateExpired(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                     QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                     int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    void sigAudioSessionDisconnected(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                     QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                     int sessionProcessId, QString processName, QString disconnectReason);

public slots:
    // Runs on this object's thread through a queued connection from the sink, and arms the
    // batching timer instead of refreshing at once.
    void onSessionCreated();
    void onDisplayNameChanged(QString audioEndpointID, QString sessionIdentifier, QString sessionInstanceIdentifier,
                              int sessionProcessId, QString processName, QString newDisplayName);
    void onIconPathChanged(QString audioEndpointID, QString sessionIdentifier, QString sessionInstanceIdentifier,
                           int sessionProcessId, QString processName, QString newIconPath);
    void onGroupingParamChanged(QString audioEndpointID, QString sessionIdentifier, QString sessionInstanceIdentifier,
                                int sessionProcessId, QString processName, QString oldGroupingParam,
                                QString newGroupingParam);
    void onAudioSessionStateActive(QString audioEndpointID, QString sessionIdentifier,
                                   QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                   int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    void onAudioSessionStateInactive(QString audioEndpointID, QString sessionIdentifier,
                                     QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                     int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    // The first argument is the emitting session, which is used to take it out of the list.
    void onAudioSessionStateExpired(AudioSession *tmpAudioSession, QString audioEndpointID, QString sessionIdentifier,
                                    QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                    int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    void onAudioSessionDisconnected(AudioSession *tmpAudioSession, QString audioEndpointID, QString sessionIdentifier,
                                    QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                    int sessionProcessId, QString processName, QString disconnectReason);

private:
    void onRefreshTimeout();
    void connectSession(AudioSession *session);
    // Takes a session that leaves the list out of it; it is deleted once its signal has returned.
    void removeSession(AudioSession *session);

    bool m_isCapture;
    QString m_deviceID;
    // Null when constructed without a manager; every refresh then ends at once without emitting.
    ComPtr<IAudioSessionManager2> m_sessionManager;
    ComPtr<AudioSessionNotifications> m_notifications;
    // QPointer entries turn null if a session is deleted elsewhere; every loop over the list skips
    // null entries.
    QVector<QPointer<AudioSession>> m_sessions;
    // Guards m_sessions. It is not recursive, which is why the list is emitted only after it is
    // released.
    QMutex m_mutex;
    // A child of this object, held as a QPointer so that a deleted timer falls back to single-shot
    // refreshes.
    QPointer<QTimer> m_refreshTimer;
};
