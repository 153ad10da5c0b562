// Inside the audio endpoints: the endpoint records and the state the COM objects of this component
// share. Only the component's own files include this.
#pragma once

#include "audioendpoints.h"
#include "recordlog.h"

#include <atomic>

namespace sim {

class SinkSlot;

// The key of a property as the endpoint's registry key names it: "{fmtid},pid", fmtid in lower case.
QString propertyKeyText(const PROPERTYKEY &key);
QString flowName(EDataFlow flow);  // "eRender", "eCapture", "eAll"
QString roleName(ERole role);      // "eConsole", "eMultimedia", "eCommunications"

// One endpoint. id, guid, registryPath and flow never change once the record is listed; the other
// fields are guarded by the component's mutex. COM objects keep the record alive, so an endpoint
// that Core Audio forgot (removed) still answers, as not present.
struct EndpointRecord {
    QString id;
    QString guid;
    QString registryPath;
    EDataFlow flow = eRender;
    QString description;
    QString interfaceName;
    bool friendlyNameSet = false;  // false: derived from description and interface name
    QString friendlyName;
    QMap<QString, QString> properties;  // other property-store values by propertyKeyText()
    bool present = true;
    bool plugged = true;
    bool enabled = true;
    bool removed = false;
    float volume = 1.0f;
    bool muted = false;
    UINT channels = 2;
    EndpointAudio audio;
    QVector<std::shared_ptr<SinkSlot>> volumeCallbacks;

    DWORD state() const;
    QString friendly() const;
    QString propertyText(const QString &key) const;
    QStringList propertyKeys() const;  // the keys the property store lists, friendly name first
};

using EndpointPtr = std::shared_ptr<EndpointRecord>;

struct AudioEndpoints::Impl {
    explicit Impl(Machine *machine) : m_machine(machine) {}
    Machine &machine() const;

    // --- Used by the COM objects -------------------------------------------------------------
    EndpointPtr find(const QString &id) const;
    QVector<EndpointPtr> snapshot(EDataFlow flow, DWORD stateMask) const;
    EndpointPtr defaultEndpoint(EDataFlow flow, ERole role) const;
    DWORD stateOf(const EndpointPtr &ep) const;
    QString propertyOf(const EndpointPtr &ep, const QString &key) const;
    QStringList propertyKeysOf(const EndpointPtr &ep) const;

    HRESULT registerClient(IMMNotificationClient *client);
    HRESULT unregisterClient(IMMNotificationClient *client);
    HRESULT registerVolumeCallback(const EndpointPtr &ep, IAudioEndpointVolumeCallback *callback);
    HRESULT unregisterVolumeCallback(const EndpointPtr &ep, IAudioEndpointVolumeCallback *callback);

    // The endpoint-volume setters: the world part after the argument checks and injection.
    HRESULT setLevel(const EndpointPtr &ep, float level, const GUID *context);
    HRESULT setMute(const EndpointPtr &ep, bool mute, const GUID *context);
    bool readVolume(const EndpointPtr &ep, float *level, bool *muted, UINT *channels) const;

    HRESULT activate(const EndpointPtr &ep, REFIID iid, void **ppInterface);
    QString interfaceName(REFIID iid) const;

    // The policy-configuration forms. `form` is "current" or "older", `function` the method's name
    // that tracing and injection use.
    HRESULT policySetDefault(const char *form, const char *function, int slot, PCWSTR id, ERole role);
    HRESULT policySetVisibility(const char *form, const char *function, int slot, PCWSTR id, INT visible);
    HRESULT policyUnexpected(const char *form, const char *function, int slot);

    // --- World changes (mutex held) ----------------------------------------------------------
    // Notifications are posted to the dispatcher with the mutex held, so they keep the order of
    // the changes; they are delivered later, with no lock held.
    void notifyClientsLocked(std::function<void(IMMNotificationClient *)> call);
    void notifyStateLocked(const EndpointRecord &ep);
    void notifyPropertyLocked(const QString &id, const PROPERTYKEY &key);
    void notifyVolumeLocked(const EndpointRecord &ep, const GUID &context);
    void notifyDefaultLocked(EDataFlow flow, ERole role, const QString &id);  // empty id: null
    // Sets default[flow][role]; notifies when it changed. Empty id: no default.
    void setDefaultLocked(EDataFlow flow, ERole role, const QString &id);
    // After a state change: gives up or fills default slots, notifies the state first.
    void stateChangedLocked(EndpointRecord &ep, DWORD before, bool shown);
    // The active endpoint after `leaving` in enumeration order (wrapping round), or none.
    QString successorLocked(const EndpointRecord &leaving) const;
    // Sets one of the flags the state follows from, with what the state change brings.
    bool setFlag(const QString &id, bool EndpointRecord::*flag, bool value);
    // DeviceState in the endpoint's registry key; with `all`, the names too.
    void mirrorLocked(const EndpointRecord &ep, bool all);
    EndpointPtr findLocked(const QString &id) const;

    struct Activation {
        GUID iid;
        QString name;
        DWORD states;
        HRESULT refusal;
        std::function<HRESULT(const EndpointPtr &ep, REFIID iid, void **ppInterface)> make;
    };

    mutable QMutex mutex;
    QVector<EndpointPtr> endpoints;  // enumeration order
    QString defaults[2][3];          // [flow][role], an endpoint ID or empty
    QVector<std::shared_ptr<SinkSlot>> clients;
    bool coupledRoles = false;
    bool promoteOnShow = false;
    RecordLog<PolicyCall> policyCalls;
    RecordLog<VolumeChange> volumeChanges;
    QVector<Activation> activations;
    std::atomic<int> liveObjects{0};
    std::function<void(const QString &id)> leftActive;

private:
    Machine *m_machine;
};

} // namespace sim
