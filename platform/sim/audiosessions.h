// The machine's audio sessions, per endpoint, as Core Audio keeps them: identifiers, process,
// state, names, icon, grouping parameter and the system-sounds flag; the session-notification
// sinks registered on each endpoint's IAudioSessionManager2 and the events sinks registered on
// each session's controls.
//
// The programs reach it through IMMDevice::Activate(IID_IAudioSessionManager2). Tests act on it as
// applications and Windows would: start, rename, regroup, activate, deactivate, expire and
// disconnect sessions. Every notification is posted to the machine's dispatcher thread, in order;
// the machine holds a reference on each sink from its registration until its unregistration, which
// waits for a call in flight.
//
// Injection ("Interface::Method", subject): "IAudioSessionManager2::GetSessionEnumerator" (the
// endpoint ID), "IAudioSessionEnumerator::GetSession" (the index), "IAudioSessionControl::GetState",
// "::GetDisplayName", "::GetIconPath", "::GetGroupingParam", "IAudioSessionControl2::
// GetSessionIdentifier", "::GetSessionInstanceIdentifier", "::GetProcessId" (the session's instance
// identifier) and "IAudioSessionControl::QueryInterface" (the interface name, "IAudioSessionControl2").
// Failed getters leave their out values untouched.
#pragma once

#include "../winplatform.h"

#include <QMap>
#include <QMutex>
#include <QString>
#include <QVector>
#include <memory>
#include <optional>

namespace sim {

class AudioEndpoints;
class Machine;
class SinkSlot;

struct SessionSpec {
    uint32_t pid = 0;
    QString displayName;
    QString iconPath;
    GUID grouping{};
    int state = AudioSessionStateInactive;
    bool systemSounds = false;
    // Empty: "<endpoint ID>|<image's device path>%b{<GUID>}" as Windows forms it (the system
    // sounds session: "<endpoint ID>|#%b{<GUID>}"); tests may give identifiers of another endpoint.
    QString identifier;
    // Empty: the identifier + "|1%b" + the process ID.
    QString instanceIdentifier;
};

struct SessionInfo {
    QString endpointId;
    QString identifier;
    QString instanceIdentifier;
    uint32_t pid = 0;
    QString displayName;
    QString iconPath;
    GUID grouping{};
    int state = 0;
    bool systemSounds = false;
    int eventSinks = 0;
};

class AudioSessions {
public:
    explicit AudioSessions(Machine &machine);
    ~AudioSessions();
    AudioSessions(const AudioSessions &) = delete;
    AudioSessions &operator=(const AudioSessions &) = delete;

    // IAudioSessionManager2 through IMMDevice::Activate, for endpoints in any state but not present.
    void registerActivator(AudioEndpoints &endpoints);

    // --- The world ---------------------------------------------------------------------------
    // A new session on the endpoint; returns its instance identifier, by which the calls below
    // name it. With `notify`, OnSessionCreated reaches every sink of the endpoint.
    QString create(const QString &endpointId, const SessionSpec &spec, bool notify = true);
    // OnSessionCreated to the endpoint's sinks without a new session (null control with `nullControl`).
    void notifySessionCreated(const QString &endpointId, bool nullControl = false);
    // The state changes and OnStateChanged is sent; an expired session (2) leaves later enumerations.
    bool setState(const QString &key, int state);
    // OnStateChanged with any value, changing nothing.
    void sendState(const QString &key, int rawState);
    bool rename(const QString &key, const QString &name, const GUID &context = GUID_NULL);
    bool setIconPath(const QString &key, const QString &path, const GUID &context = GUID_NULL);
    bool setGrouping(const QString &key, const GUID &grouping, const GUID &context = GUID_NULL);
    void sendSimpleVolume(const QString &key, float volume, bool muted);
    void sendChannelVolume(const QString &key, const QVector<float> &volumes, DWORD changed);
    // OnSessionDisconnected with the reason (any value); the session leaves later enumerations.
    bool disconnect(const QString &key, int reason);
    // Moves a session to another endpoint as Windows does when the application's endpoint
    // changes: the old session expires, a new one (new identifiers) appears on the target.
    QString move(const QString &key, const QString &toEndpointId);

    // --- What happened -----------------------------------------------------------------------
    QVector<SessionInfo> sessions(const QString &endpointId = QString()) const;  // listed ones only
    std::optional<SessionInfo> session(const QString &key) const;
    int notificationSinkCount(const QString &endpointId) const;
    int eventSinkCount(const QString &key) const;
    // COM objects of this component that the programs still hold.
    int liveObjects() const;

    // No sessions, no sinks (the machine's references are released).
    void clear();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace sim
