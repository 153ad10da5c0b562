// The machine's audio endpoints, as Core Audio keeps them: IDs, data flow, state, names and other
// properties, master volume and mute, the default endpoint per flow and role, the registered
// notification clients and volume callbacks, and the MMDevices registry keys that mirror them.
//
// The programs reach it through the Windows declarations (IMMDeviceEnumerator, IMMDevice,
// IPropertyStore, IAudioEndpointVolume and the two policy-configuration forms). Tests act on it
// directly, as Windows, the user or another program would. Every notification is posted to the
// machine's dispatcher thread, in the order the changes were made, never called on the caller's
// thread; Machine::waitIdle() returns once they are delivered.
//
// Injection: calls check the injector under "Interface::Method" (for instance
// "IMMDeviceEnumerator::GetDevice", "IAudioEndpointVolume::SetMute",
// "IPolicyConfig::SetEndpointVisibility", "IPolicyConfigVista::SetDefaultEndpoint") with the
// endpoint ID as subject where there is one; EnumAudioEndpoints uses "eRender", "eCapture" or
// "eAll"; GetDefaultAudioEndpoint the flow or the role ("eConsole", ...); IMMDevice::Activate either
// the endpoint ID or the interface name ("IAudioEndpointVolume", "IAudioClient",
// "IAudioSessionManager2"); IMMDeviceCollection::Item the endpoint ID or the index ("0", "1", ...);
// IPropertyStore::GetValue the endpoint ID or the key ("{a45c254e-df1c-4efd-8020-67d146a850e0},14").
// A fired rule's result is returned and out values are left as the call leaves them on failure
// (null interface pointers; numbers and flags untouched). Two success results have a meaning of
// their own: EnumAudioEndpoints hands out an empty collection, GetValue an empty value.
// Every call is traced under the same name, with its arguments and result.
#pragma once

#include "../winplatform.h"
#include "registry.h"

#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <memory>

namespace sim {

class ComRuntime;
class Machine;
struct EndpointRecord;

// The endpoint's shared-mode audio engine: its mix format, periods and clock (see audioengine.h).
struct EndpointAudio {
    DWORD sampleRate = 48000;
    int channels = 2;           // of the mix format; 0 and odd counts are allowed, for tests
    WORD bitsPerSample = 32;
    bool floatingPoint = true;  // IEEE float samples, else integer PCM
    bool extensible = true;     // WAVEFORMATEXTENSIBLE (cbSize 22), else a plain WAVEFORMATEX
    DWORD channelMask = 0;      // 0: the usual mask for the channel count
    REFERENCE_TIME defaultPeriod = 100000;  // 10 ms, the engine period
    REFERENCE_TIME minimumPeriod = 30000;   // 3 ms
    bool audioClient3 = true;               // the client answers a query for IAudioClient3
    // InitializeSharedAudioStream accepts formats other than the mix format (off: as Windows does
    // for a 16-bit stream on a float engine, AUDCLNT_E_UNSUPPORTED_FORMAT).
    bool client3AcceptsAnyFormat = false;
    double clockRate = 1.0;         // the endpoint's audio clock against real time (0.995: 0.5 % slow)
    bool signalOnInvalidate = true;  // an invalidated stream's event is set once more
    QString filter;                 // the driver filter the endpoint sits on, for virtual endpoints
};

struct EndpointSpec {
    EDataFlow flow = eRender;
    QString guid;               // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case; empty: a new one
    QString deviceDescription;  // PKEY_Device_DeviceDesc, e.g. "Speakers" or "lumeko - Chat"
    QString interfaceName;      // the adapter's name, e.g. "Realtek(R) Audio"
    QString friendlyName;       // empty: deviceDescription + " (" + interfaceName + ")"
    bool present = true;        // false: DEVICE_STATE_NOTPRESENT
    bool plugged = true;        // false: DEVICE_STATE_UNPLUGGED
    bool enabled = true;        // false (hidden): DEVICE_STATE_DISABLED
    float volume = 1.0f;        // master volume scalar, 0 to 1
    bool muted = false;
    UINT channels = 2;
    EndpointAudio audio;
    // Further values of the endpoint's registry key, relative to it: "Properties/{fmtid},pid" or a
    // direct value name. Description, interface name and DeviceState are written from the fields above.
    QMap<QString, RegistryValue> registryValues;
};

// One call that reached a policy-configuration object.
struct PolicyCall {
    QString form;        // "current" or "older"
    int slot = 0;        // the method's slot in its interface
    QString endpointId;
    int argument = 0;    // the role for set-default-endpoint, the visible flag for set-endpoint-visibility
    HRESULT result = S_OK;
    bool unexpected = false;  // one of the slots the programs never call (E_NOTIMPL)
};

class AudioEndpoints {
public:
    AudioEndpoints();  // on Machine::instance()
    explicit AudioEndpoints(Machine &machine);
    ~AudioEndpoints();
    AudioEndpoints(const AudioEndpoints &) = delete;
    AudioEndpoints &operator=(const AudioEndpoints &) = delete;

    // Puts MMDeviceEnumerator and both policy-configuration forms into the class table.
    void registerClasses(ComRuntime &com);
    // What IMMDevice::Activate hands out for an interface: `make` is called for an endpoint whose
    // state is in `states`; in any other state Activate returns `refusal`. `name` is the subject
    // that injection rules for IMMDevice::Activate can name. IAudioEndpointVolume is built in
    // (every state but not present, else AUDCLNT_E_DEVICE_INVALIDATED); other interfaces give
    // E_NOINTERFACE until they are added. A later call for the same IID replaces the earlier one.
    using Activator = std::function<HRESULT(const QString &endpointId, REFIID iid, void **ppInterface)>;
    void addActivator(REFIID iid, const QString &name, DWORD states, HRESULT refusal, Activator make);

    // --- The world ---------------------------------------------------------------------------
    // Adds an endpoint with its registry key and returns its ID ("{0.0.0.00000000}.{guid}" render,
    // "{0.0.1.00000000}.{guid}" capture). Notifies OnDeviceAdded; an active endpoint fills empty
    // default slots of its flow, each filled role notified.
    QString add(const EndpointSpec &spec);
    // Core Audio forgets the endpoint (OnDeviceRemoved); its registry key stays unless told.
    bool remove(const QString &id, bool removeRegistryKey = false);
    // State changes notify OnDeviceStateChanged with the new state. An endpoint that leaves the
    // active state gives up its default roles: the next active endpoint of its flow after it in
    // enumeration order (wrapping round) takes each of them, or none is left; one
    // OnDefaultDeviceChanged per role that changed, eConsole, eMultimedia, eCommunications. An
    // endpoint that becomes active fills the empty default slots of its flow.
    void setPresent(const QString &id, bool present);
    void setPlugged(const QString &id, bool plugged);
    void setEnabled(const QString &id, bool enabled);

    bool exists(const QString &id) const;
    DWORD state(const QString &id) const;  // 0 for an unknown ID
    // Shown (not hidden through the policy object or setEnabled), whatever its other state.
    bool visible(const QString &id) const;
    // The endpoint's registry key, "HKEY_LOCAL_MACHINE\SOFTWARE\...\MMDevices\Audio\Render\{guid}"
    // (or Capture); empty for an unknown ID.
    QString registryPath(const QString &id) const;
    // IDs of the flow whose state is in the mask, in enumeration order (the order they were added).
    QStringList ids(EDataFlow flow, DWORD stateMask = DEVICE_STATEMASK_ALL) const;
    // The first endpoint of the flow with this friendly name, or with this device description.
    QString findByName(EDataFlow flow, const QString &name) const;
    QString findByDescription(EDataFlow flow, const QString &description) const;

    // Empty when the role has no default.
    QString defaultEndpoint(EDataFlow flow, ERole role) const;
    // Another program sets the default for one role; notified when it changes. The endpoint must be
    // active and of the flow.
    bool setDefault(EDataFlow flow, ERole role, const QString &id);
    // Policies: setting a role through the policy object sets all three (off by default); showing an
    // endpoint (visibility 1, or setEnabled(true)) that becomes active makes it the default for
    // every role (off by default).
    void setCoupledRoles(bool coupled);
    void setPromoteOnShow(bool promote);

    // The endpoint's audio engine settings; a change applies to streams activated afterwards.
    EndpointAudio audio(const QString &id) const;
    void setAudio(const QString &id, const EndpointAudio &audio);
    // Called (with the endpoints' lock held) when an endpoint leaves the active state or goes.
    void setLeftActiveObserver(std::function<void(const QString &id)> observer);

    float volume(const QString &id) const;
    bool muted(const QString &id) const;
    // Another program, or Windows, changes the volume or mute; every callback of the endpoint is
    // notified with this event context, when the value changes.
    void setVolumeFromOutside(const QString &id, float level, const GUID &eventContext = GUID_NULL);
    void setMuteFromOutside(const QString &id, bool muted, const GUID &eventContext = GUID_NULL);

    // Property-store values as text (VT_LPWSTR). Setting the friendly name, description or
    // interface name keeps the derived friendly name and the registry mirror in step. Notifies
    // OnPropertyValueChanged with the key. An empty text reads back as VT_EMPTY.
    void setProperty(const QString &id, const PROPERTYKEY &key, const QString &value);
    QString property(const QString &id, const PROPERTYKEY &key) const;
    // OnPropertyValueChanged for any key, without changing anything.
    void notifyPropertyChanged(const QString &id, const PROPERTYKEY &key);
    // The other notifications with any arguments, without changing anything: a state value Windows
    // never sends, a flow such as eAll, an empty ID (sent as null) for the default.
    void sendStateNotification(const QString &id, DWORD state);
    void sendDefaultNotification(EDataFlow flow, ERole role, const QString &id);

    // --- What happened -----------------------------------------------------------------------
    int notificationClientCount() const;
    int volumeCallbackCount(const QString &id) const;
    // COM objects of this component (enumerators, devices, collections, stores, endpoint volumes,
    // policy objects) that the programs still hold.
    int liveObjects() const;
    // The newest policy calls (RecordLog keeps a bounded number), and how many there were since the
    // last clear.
    QVector<PolicyCall> policyCalls() const;
    int64_t policyCallCount() const;
    void clearPolicyCalls();
    // Volume and mute changes that reached the endpoint through IAudioEndpointVolume (calls that
    // changed nothing are only in the trace), with the context they carried (GUID_NULL for none):
    // the newest ones, and the count of all since the last clear.
    struct VolumeChange {
        QString endpointId;
        bool isMute = false;
        float level = 0;
        bool muted = false;
        GUID eventContext{};
    };
    QVector<VolumeChange> volumeChanges() const;
    int64_t volumeChangeCount() const;
    void clearVolumeChanges();

    // Back to no endpoints, no defaults, no clients, policies off, records cleared; the machine's
    // references to sinks still registered are released. COM objects the programs still hold keep
    // answering, for endpoints that are no longer there. Registry keys are left to the registry's
    // own clear.
    void clear();

    struct Impl;
    Impl &impl() { return *d; }

private:
    explicit AudioEndpoints(Machine *machine);
    void addActivation(REFIID iid, const QString &name, DWORD states, HRESULT refusal,
                       std::function<HRESULT(const std::shared_ptr<EndpointRecord> &, REFIID, void **)> make);

    std::unique_ptr<Impl> d;
};

} // namespace sim
