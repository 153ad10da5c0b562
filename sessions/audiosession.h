// One Core Audio session of one endpoint: its control interfaces, its cached identity, the session
// record the client gets, and its notifications as signals that carry the session's identity.
#pragma once

#include "winplatform.h"
#include "audiosessionevents.h"
#include "comptr.h"

#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

class AudioSessionEvents;

// Every signal starts with the endpoint ID given through setAudioEndpointID, followed by the
// session identifier, instance identifier, process id and process name. This lets a receiver place
// the notification without querying this object.
class AudioSession : public QObject {
    Q_OBJECT

public:
    explicit AudioSession(QObject *parent = nullptr);
    ~AudioSession() override;

    void setAudioSessionControl(IAudioSessionControl *control);
    void releaseAudioSessionControl();
    void updateAudioSessionInfo();
    QJsonObject getAudioSessionInfo();

    QString getSessionIdentifier();
    QString getSessionInstanceIdentifier();
    QString getDisplayName();
    QString getIconPath();
    QString getGroupingParam();
    int getSessionState();
    DWORD getProcessId();
    // An HRESULT rather than a bool; compare it with S_OK, since SUCCEEDED also holds for S_FALSE.
    HRESULT isSystemSoundsSession();
    QString getProcessName();
    QString getProcessFileName();

    // Set by whoever owns the session; this header derives neither value from the session control.
    void setAudioEndpointID(const QString &audioEndpointID) { m_audioEndpointID = audioEndpointID; }
    void setInDefaultEndpoint(bool inDefaultEndpoint) { m_inDefaultEndpoint = inDefaultEndpoint; }
    QString audioEndpointID() const { return m_audioEndpointID; }
    bool inDefaultEndpoint() const { return m_inDefaultEndpoint; }

signals:
    void sigDisplayNameChanged(QString audioEndpointID, QString sessionIdentifier, QString sessionInstanceIdentifier,
                               int sessionProcessId, QString processName, QString newDisplayName);
    void sigIconPathChanged(QString audioEndpointID, QString sessionIdentifier, QString sessionInstanceIdentifier,
                            int sessionProcessId, QString processName, QString newIconPath);
    // Carries the grouping param from before the change as well as the new one; no other signal
    // carries an old value.
    void sigGroupingParamChanged(QString audioEndpointID, QString sessionIdentifier, QString sessionInstanceIdentifier,
                                 int sessionProcessId, QString processName, QString oldGroupingParam,
                                 QString newGroupingParam);
    void sigAudioSessionStateActive(QString audioEndpointID, QString sessionIdentifier,
                                    QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                    int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    void sigAudioSessionStateInactive(QString audioEndpointID, QString sessionIdentifier,
                                      QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                      int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    // The expiry and disconnect signals are the only two that also pass the object itself, so a
    // receiver can tell exactly which instance ended.
    void sigAudioSessionStateExpired(AudioSession *tmpAudioSession, QString audioEndpointID, QString sessionIdentifier,
                                     QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                     int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    void sigAudioSessionDisconnected(AudioSession *tmpAudioSession, QString audioEndpointID, QString sessionIdentifier,
                                     QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                     int sessionProcessId, QString processName, QString disconnectReason);

private:
    // Holds the fields the signals repeat. The grouping param appears in the state and disconnect
    // signals but not in the name, icon or grouping signals, which is what the flag of identity
    // selects.
    struct Identity {
        QString identifier;
        QString instanceIdentifier;
        int processId = 0;
        QString processName;
        QString groupingParam;
    };
    Identity identity(bool withGrouping);

    void onDisplayNameChanged(QString newDisplayName);
    void onIconPathChanged(QString newIconPath);
    void onGroupingParamChanged(QString newGroupingParam);
    void onAudioSessionStateActive();
    void onAudioSessionStateInactive();
    void onAudioSessionStateExpired();
    void onAudioSessionDisconnected(QString disconnectReason);

    // The live queries; the session mutex is held by the caller.
    QString stringLocked(HRESULT (STDMETHODCALLTYPE IAudioSessionControl2::*get)(LPWSTR *));
    DWORD processIdLocked();
    void releaseLocked();

    QString m_audioEndpointID;
    bool m_inDefaultEndpoint = false;
    // Cached copies of the session's identity, carried by the signals and the session record.
    QString m_sessionIdentifier;
    QString m_sessionInstanceIdentifier;
    // Stored as a signed 32-bit value, although getProcessId returns a DWORD and the signals carry
    // an int.
    int32_t m_processId = 0;
    QString m_processName;
    QString m_processFileName;
    QString m_groupingParam;
    ComPtr<IAudioSessionControl> m_control;
    // The string helper queries this second interface of the same session.
    ComPtr<IAudioSessionControl2> m_control2;
    // The mutex that the *Locked helpers expect their caller to hold.
    QMutex m_mutex;
    ComPtr<AudioSessionEvents> m_events;
};
