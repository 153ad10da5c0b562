/*
 * Keeps the simulated machine's audio endpoints: each EndpointRecord's presence, plug and enable
 * flags, volume, mute and properties, and the default endpoint for each flow and role. Impl holds
 * that state behind one mutex, and methods ending in Locked expect the mutex held. The COM objects
 * read and change it through Impl. Changes are mirrored into the registry and turned into
 * notifications, which are posted to the dispatcher with a copy of the sink list, so sinks run
 * outside the lock. Activations map interface IDs to factories, and registerClasses exposes the
 * enumerator and the two policy-config classes.
 */
#include "audioendpoints.h"

#include "audioendpoints_p.h"
#include "audioendpointvolume.h"
#include "machine.h"
#include "mmdeviceenumerator.h"
#include "policyconfig.h"
#include "policyconfigvista.h"
#include "sinkslot.h"

#include <QUuid>
#include <algorithm>
#include <cstddef>
#include <string>

namespace sim {

namespace {

QString mmDevicesPath()
{
    return QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio");
}
QString friendlyNameKey()
{
    return QStringLiteral("{a45c254e-df1c-4efd-8020-67d146a850e0},14");
}
QString descriptionKey()
{
    return QStringLiteral("{a45c254e-df1c-4efd-8020-67d146a850e0},2");
}
QString interfaceNameKey()
{
    return QStringLiteral("{b3f8fa53-0004-438e-9003-51a46e139bfc},6");
}

// Role order for every loop that moves defaults, so the default notifications come console,
// multimedia, communications.
const ERole kRoles[] = {eConsole, eMultimedia, eCommunications};

bool validFlow(EDataFlow flow)
{
    return flow == eRender || flow == eCapture;
}

bool validRole(ERole role)
{
    return role == eConsole || role == eMultimedia || role == eCommunications;
}

// Creates the object and queries it for riid, then releases the local reference. The HRESULT the
// caller gets is the query's.
template <class Object, class... Args>
HRESULT handOut(REFIID riid, void **ppv, Args &&...args)
{
    Object *object = new Object(std::forward<Args>(args)...);
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

} // namespace

// The same text form as the key helpers above: the lowercased GUID text, a comma, the decimal pid.
QString propertyKeyText(const PROPERTYKEY &key)
{
    return guidToString(key.fmtid).toLower() + QLatin1Char(',') + QString::number(key.pid);
}

// Unknown values fall back to their number, for traces.
QString flowName(EDataFlow flow)
{
    switch (flow) {
    case eRender:
        return QStringLiteral("eRender");
    case eCapture:
        return QStringLiteral("eCapture");
    case eAll:
        return QStringLiteral("eAll");
    default:
        return QString::number(static_cast<int>(flow));
    }
}

QString roleName(ERole role)
{
    switch (role) {
    case eConsole:
        return QStringLiteral("eConsole");
    case eMultimedia:
        return QStringLiteral("eMultimedia");
    case eCommunications:
        return QStringLiteral("eCommunications");
    default:
        return QString::number(static_cast<int>(role));
    }
}

// ---- EndpointRecord ------------------------------------------------------------------------

DWORD EndpointRecord::state() const
{
    // State by priority: removed or absent gives NOTPRESENT, then unplugged, then disabled. So an
    // absent, unplugged, disabled endpoint reads NOTPRESENT.
    if (removed || !present)
        return DEVICE_STATE_NOTPRESENT;
    if (!plugged)
        return DEVICE_STATE_UNPLUGGED;
    if (!enabled)
        return DEVICE_STATE_DISABLED;
    return DEVICE_STATE_ACTIVE;
}

QString EndpointRecord::friendly() const
{
    // An explicitly set friendly name wins even when it is empty. Otherwise description and
    // interface name combine: "Speakers" and "USB Audio" give "Speakers (USB Audio)". If either
    // part is empty, the result is the description alone.
    if (friendlyNameSet)
        return friendlyName;
    if (description.isEmpty() || interfaceName.isEmpty())
        return description;
    return description + QStringLiteral(" (") + interfaceName + QLatin1Char(')');
}

QString EndpointRecord::propertyText(const QString &key) const
{
    // The three name keys come from the fields; all other keys come from the map, empty when
    // absent.
    if (key == friendlyNameKey())
        return friendly();
    if (key == descriptionKey())
        return description;
    if (key == interfaceNameKey())
        return interfaceName;
    return properties.value(key);
}

QStringList EndpointRecord::propertyKeys() const
{
    // The three name keys come first, and a map entry with the same text is not listed twice.
    QStringList keys{friendlyNameKey(), descriptionKey(), interfaceNameKey()};
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        if (!keys.contains(it.key()))
            keys << it.key();
    }
    return keys;
}

// ---- Impl: reads for the COM objects -------------------------------------------------------

Machine &AudioEndpoints::Impl::machine() const
{
    // An AudioEndpoints built without a machine uses the process-wide instance.
    return m_machine ? *m_machine : Machine::instance();
}

EndpointPtr AudioEndpoints::Impl::findLocked(const QString &id) const
{
    // Linear search in insertion order; callers hold the mutex.
    for (const EndpointPtr &ep : endpoints) {
        if (ep->id == id)
            return ep;
    }
    return nullptr;
}

EndpointPtr AudioEndpoints::Impl::find(const QString &id) const
{
    QMutexLocker lock(&mutex);
    return findLocked(id);
}

// Returns shared pointers, so callers can use the records after the lock is released. stateMask is
// a bit set, so ACTIVE|DISABLED takes both states.
QVector<EndpointPtr> AudioEndpoints::Impl::snapshot(EDataFlow flow, DWORD stateMask) const
{
    QMutexLocker lock(&mutex);
    QVector<EndpointPtr> out;
    for (const EndpointPtr &ep : endpoints) {
        if ((flow == eAll || ep->flow == flow) && (ep->state() & stateMask))
            out << ep;
    }
    return out;
}

EndpointPtr AudioEndpoints::Impl::defaultEndpoint(EDataFlow flow, ERole role) const
{
    // Checked first because defaults is indexed by flow and role. An empty slot, or an ID no
    // longer listed, gives null.
    if (!validFlow(flow) || !validRole(role))
        return nullptr;
    QMutexLocker lock(&mutex);
    return findLocked(defaults[flow][role]);
}

DWORD AudioEndpoints::Impl::stateOf(const EndpointPtr &ep) const
{
    QMutexLocker lock(&mutex);
    return ep->state();
}

QString AudioEndpoints::Impl::propertyOf(const EndpointPtr &ep, const QString &key) const
{
    QMutexLocker lock(&mutex);
    return ep->propertyText(key);
}

QStringList AudioEndpoints::Impl::propertyKeysOf(const EndpointPtr &ep) const
{
    QMutexLocker lock(&mutex);
    return ep->propertyKeys();
}

bool AudioEndpoints::Impl::readVolume(const EndpointPtr &ep, float *level, bool *muted, UINT *channels) const
{
    QMutexLocker lock(&mutex);
    // Answers false once the endpoint is removed, so volume objects a program still holds can
    // report it gone. Each out pointer is optional.
    if (ep->removed)
        return false;
    if (level)
        *level = ep->volume;
    if (muted)
        *muted = ep->muted;
    if (channels)
        *channels = ep->channels;
    return true;
}

QString AudioEndpoints::Impl::interfaceName(REFIID iid) const
{
    QMutexLocker lock(&mutex);
    for (const Activation &a : activations) {
        if (a.iid == iid)
            return a.name;
    }
    // A name for traces; an IID with no activation falls back to its GUID text.
    return guidToString(iid);
}

HRESULT AudioEndpoints::Impl::activate(const EndpointPtr &ep, REFIID iid, void **ppInterface)
{
    // The activation is copied under the lock, and its factory runs after the lock is released. An
    // unknown IID gives E_NOINTERFACE. A state outside the activation's mask gets its refusal:
    // IAudioEndpointVolume on a NOTPRESENT endpoint gets AUDCLNT_E_DEVICE_INVALIDATED.
    Activation activation;
    DWORD state = 0;
    {
        QMutexLocker lock(&mutex);
        auto it = std::find_if(activations.cbegin(), activations.cend(),
                               [&](const Activation &a) { return a.iid == iid; });
        if (it == activations.cend())
            return E_NOINTERFACE;
        activation = *it;
        state = ep->state();
    }
    if (!(state & activation.states))
        return activation.refusal;
    return activation.make(ep, iid, ppInterface);
}

// ---- Impl: sinks ---------------------------------------------------------------------------

HRESULT AudioEndpoints::Impl::registerClient(IMMNotificationClient *client)
{
    // Each registration adds a slot, even for a sink that is already registered. Unregistering
    // removes one slot at a time, the first match.
    auto slot = std::make_shared<SinkSlot>(client);
    QMutexLocker lock(&mutex);
    clients << slot;
    return S_OK;
}

HRESULT AudioEndpoints::Impl::unregisterClient(IMMNotificationClient *client)
{
    // The slot leaves the list under the lock but is retired after the lock is released. It waits
    // only off the dispatcher thread, since a sink that unregisters from inside a delivery is
    // running on that thread.
    std::shared_ptr<SinkSlot> slot;
    {
        QMutexLocker lock(&mutex);
        for (int i = 0; i < clients.size(); ++i) {
            if (clients[i]->sink() == static_cast<IUnknown *>(client)) {
                slot = clients.takeAt(i);
                break;
            }
        }
    }
    if (!slot)
        return E_NOTFOUND;
    slot->retire(!machine().dispatcher().isDispatcherThread());
    return S_OK;
}

HRESULT AudioEndpoints::Impl::registerVolumeCallback(const EndpointPtr &ep, IAudioEndpointVolumeCallback *callback)
{
    auto slot = std::make_shared<SinkSlot>(callback);
    QMutexLocker lock(&mutex);
    if (ep->removed)
        return AUDCLNT_E_DEVICE_INVALIDATED;  // the slot gives its reference back as it goes
    ep->volumeCallbacks << slot;
    return S_OK;
}

HRESULT AudioEndpoints::Impl::unregisterVolumeCallback(const EndpointPtr &ep, IAudioEndpointVolumeCallback *callback)
{
    // Same removal pattern as unregisterClient, on the endpoint's own callback list.
    std::shared_ptr<SinkSlot> slot;
    {
        QMutexLocker lock(&mutex);
        for (int i = 0; i < ep->volumeCallbacks.size(); ++i) {
            if (ep->volumeCallbacks[i]->sink() == static_cast<IUnknown *>(callback)) {
                slot = ep->volumeCallbacks.takeAt(i);
                break;
            }
        }
    }
    if (!slot)
        return E_NOTFOUND;
    slot->retire(!machine().dispatcher().isDispatcherThread());
    return S_OK;
}

// ---- Impl: volume --------------------------------------------------------------------------

HRESULT AudioEndpoints::Impl::setLevel(const EndpointPtr &ep, float level, const GUID *context)
{
    // An unchanged level returns S_OK with no record and no notification. A change is logged in
    // volumeChanges with the caller's context, or GUID_NULL when there is none, and posted to the
    // endpoint's callbacks.
    QMutexLocker lock(&mutex);
    if (ep->removed)
        return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!(level >= 0.0f && level <= 1.0f))  // NaN too
        return E_INVALIDARG;
    if (ep->volume == level)
        return S_OK;
    ep->volume = level;
    const GUID ctx = context ? *context : GUID_NULL;
    volumeChanges.append({ep->id, false, level, ep->muted, ctx});
    notifyVolumeLocked(*ep, ctx);
    return S_OK;
}

HRESULT AudioEndpoints::Impl::setMute(const EndpointPtr &ep, bool mute, const GUID *context)
{
    QMutexLocker lock(&mutex);
    if (ep->removed)
        return AUDCLNT_E_DEVICE_INVALIDATED;
    // Unlike setLevel, an unchanged mute answers S_FALSE.
    if (ep->muted == mute)
        return S_FALSE;
    ep->muted = mute;
    const GUID ctx = context ? *context : GUID_NULL;
    volumeChanges.append({ep->id, true, ep->volume, mute, ctx});
    notifyVolumeLocked(*ep, ctx);
    return S_OK;
}

// ---- Impl: policy forms --------------------------------------------------------------------

HRESULT AudioEndpoints::Impl::policySetDefault(const char *form, const char *function, int slot, PCWSTR id, ERole role)
{
    // Shared by the policy-config objects; form and slot name the caller's interface and vtable
    // slot in the log. A null id gives E_POINTER, an injected fault its result, an unknown id
    // E_NOTFOUND, and a bad role or an endpoint that is not ACTIVE E_INVALIDARG. With coupled
    // roles, one call sets all three roles. Every call is logged and traced, failed ones too.
    Machine &m = machine();
    const QString text = id ? QString::fromWCharArray(id) : QString();
    HRESULT hr = S_OK;
    if (!id) {
        hr = E_POINTER;
    } else if (auto f = m.injector().check(function, text)) {
        hr = f->result;
    } else {
        QMutexLocker lock(&mutex);
        const EndpointPtr ep = findLocked(text);
        if (!ep) {
            hr = E_NOTFOUND;
        } else if (!validRole(role) || ep->state() != DEVICE_STATE_ACTIVE) {
            hr = E_INVALIDARG;
        } else {
            for (ERole r : kRoles) {
                if (r == role || coupledRoles)
                    setDefaultLocked(ep->flow, r, ep->id);
            }
        }
    }
    {
        QMutexLocker lock(&mutex);
        policyCalls.append({QLatin1String(form), slot, text, static_cast<int>(role), hr, false});
    }
    m.trace().record(function, text + QLatin1Char(' ') + roleName(role), hr);
    return hr;
}

HRESULT AudioEndpoints::Impl::policySetVisibility(const char *form, const char *function, int slot, PCWSTR id,
                                                  INT visible)
{
    Machine &m = machine();
    const QString text = id ? QString::fromWCharArray(id) : QString();
    HRESULT hr = S_OK;
    if (!id) {
        hr = E_POINTER;
    } else if (auto f = m.injector().check(function, text)) {
        hr = f->result;
    } else {
        QMutexLocker lock(&mutex);
        const EndpointPtr ep = findLocked(text);
        if (!ep) {
            hr = E_NOTFOUND;
        } else {
            // Visibility is the enabled flag. stateChangedLocked is told "shown" only when the
            // flag is turned on, which lets promoteOnShow hand it the defaults.
            const DWORD before = ep->state();
            ep->enabled = visible != 0;
            stateChangedLocked(*ep, before, visible != 0);
        }
    }
    {
        QMutexLocker lock(&mutex);
        policyCalls.append({QLatin1String(form), slot, text, visible, hr, false});
    }
    m.trace().record(function, text + QLatin1Char(' ') + QString::number(visible), hr);
    return hr;
}

// Logs a call to a vtable slot the simulation does not serve, flagged as unexpected, and answers
// E_NOTIMPL.
HRESULT AudioEndpoints::Impl::policyUnexpected(const char *form, const char *function, int slot)
{
    {
        QMutexLocker lock(&mutex);
        policyCalls.append({QLatin1String(form), slot, QString(), 0, E_NOTIMPL, true});
    }
    machine().trace().record(function, QStringLiteral("unexpected slot %1").arg(slot), E_NOTIMPL);
    return E_NOTIMPL;
}

// ---- Impl: world changes -------------------------------------------------------------------

void AudioEndpoints::Impl::notifyClientsLocked(std::function<void(IMMNotificationClient *)> call)
{
    // With no clients nothing is posted. Sinks registered after this call miss this event. The
    // shared pointers in the copy keep each slot object alive until delivery, even if the sink
    // unregisters in between.
    if (clients.isEmpty())
        return;
    // A copy of its own (not a list sharing its data with the registry's), so that the lanes' threads
    // and registering threads never touch one buffer.
    machine().dispatcher().post(Dispatcher::Devices, [sinks = SinkList(clients.cbegin(), clients.cend()),
                                                      call = std::move(call)] {
        for (const std::shared_ptr<SinkSlot> &slot : sinks)
            slot->deliver<IMMNotificationClient>(call);
    });
}

void AudioEndpoints::Impl::notifyStateLocked(const EndpointRecord &ep)
{
    // ID and state are copied at post time, so the delivery reports this change even if the state
    // moves again before it runs.
    notifyClientsLocked([id = ep.id.toStdWString(), state = ep.state()](IMMNotificationClient *c) {
        c->OnDeviceStateChanged(id.c_str(), state);
    });
}

void AudioEndpoints::Impl::notifyPropertyLocked(const QString &id, const PROPERTYKEY &key)
{
    notifyClientsLocked([id = id.toStdWString(), key](IMMNotificationClient *c) {
        c->OnPropertyValueChanged(id.c_str(), key);
    });
}

void AudioEndpoints::Impl::notifyVolumeLocked(const EndpointRecord &ep, const GUID &context)
{
    if (ep.volumeCallbacks.isEmpty())
        return;
    machine().dispatcher().post(Dispatcher::Volumes, [sinks = SinkList(ep.volumeCallbacks.cbegin(),
                                                                        ep.volumeCallbacks.cend()),
                                                      context, level = ep.volume,
                                                      muted = ep.muted, channels = ep.channels] {
        // Room for every channel's value after the fixed part; a fresh copy for each callback, as
        // the data is the callback's for the duration of the call only.
        const size_t size = offsetof(AUDIO_VOLUME_NOTIFICATION_DATA, afChannelVolumes) +
                            std::max<UINT>(channels, 1) * sizeof(float);
        for (const std::shared_ptr<SinkSlot> &slot : sinks) {
            slot->deliver<IAudioEndpointVolumeCallback>([&](IAudioEndpointVolumeCallback *cb) {
                // Zeroed room for at least one float after the fixed part. With 2 channels that is
                // 8 extra bytes; with 0 channels there is still room for one float, but no channel
                // value is written.
                std::unique_ptr<unsigned char[]> bytes(new unsigned char[size]());
                auto *data = new (bytes.get()) AUDIO_VOLUME_NOTIFICATION_DATA{};
                data->guidEventContext = context;
                data->bMuted = muted ? TRUE : FALSE;
                data->fMasterVolume = level;
                data->nChannels = channels;
                // Every channel reports the master level.
                for (UINT i = 0; i < channels; ++i)
                    std::memcpy(bytes.get() + offsetof(AUDIO_VOLUME_NOTIFICATION_DATA, afChannelVolumes) +
                                    i * sizeof(float),
                                &level, sizeof(float));
                cb->OnNotify(data);
            });
        }
    });
}

void AudioEndpoints::Impl::setDefaultLocked(EDataFlow flow, ERole role, const QString &id)
{
    // No notification when the slot already holds this ID.
    QString &slot = defaults[flow][role];
    if (slot == id)
        return;
    slot = id;
    notifyDefaultLocked(flow, role, id);
}

void AudioEndpoints::Impl::notifyDefaultLocked(EDataFlow flow, ERole role, const QString &id)
{
    // An empty ID, meaning no default is left, is reported as a null device ID.
    notifyClientsLocked([flow, role, none = id.isEmpty(), wid = id.toStdWString()](IMMNotificationClient *c) {
        c->OnDefaultDeviceChanged(flow, role, none ? nullptr : wid.c_str());
    });
}

QString AudioEndpoints::Impl::successorLocked(const EndpointRecord &leaving) const
{
    // Searches forward, cyclically, from the leaving record's place for the next ACTIVE endpoint
    // of the same flow. With [A, B, C] and B leaving, it tries C, then A. If the record is not
    // listed, at stays -1 and the search starts at index 0. It returns empty when no candidate is
    // found.
    const int n = endpoints.size();
    int at = -1;
    for (int i = 0; i < n; ++i) {
        if (endpoints[i].get() == &leaving)
            at = i;
    }
    for (int step = 1; step <= n; ++step) {
        const EndpointRecord &candidate = *endpoints[(at + step + n) % n];
        if (&candidate != &leaving && candidate.flow == leaving.flow && candidate.state() == DEVICE_STATE_ACTIVE)
            return candidate.id;
    }
    return {};
}

void AudioEndpoints::Impl::stateChangedLocked(EndpointRecord &ep, DWORD before, bool shown)
{
    const DWORD after = ep.state();
    // Nothing happens unless the derived state really changed; for example, disabling an endpoint
    // that is already unplugged stays UNPLUGGED.
    if (after == before)
        return;
    // The observer hears of an endpoint leaving ACTIVE before the registry write, the notification
    // and the default moves.
    if (before == DEVICE_STATE_ACTIVE && leftActive)
        leftActive(ep.id);
    mirrorLocked(ep, false);
    notifyStateLocked(ep);
    // Roles that pointed at the endpoint move to its successor, or to nothing.
    if (before == DEVICE_STATE_ACTIVE) {
        const QString next = successorLocked(ep);
        for (ERole role : kRoles) {
            if (defaults[ep.flow][role] == ep.id)
                setDefaultLocked(ep.flow, role, next);
        }
    }
    // A newly active endpoint takes any empty role. With promoteOnShow it takes every role when it
    // was just made visible.
    if (after == DEVICE_STATE_ACTIVE) {
        for (ERole role : kRoles) {
            if (defaults[ep.flow][role].isEmpty() || (shown && promoteOnShow))
                setDefaultLocked(ep.flow, role, ep.id);
        }
    }
}

// Sets one flag through a member pointer and applies the state change; only enabling counts as
// being shown. An unknown ID changes nothing and gives false.
bool AudioEndpoints::Impl::setFlag(const QString &id, bool EndpointRecord::*flag, bool value)
{
    QMutexLocker lock(&mutex);
    const EndpointPtr ep = findLocked(id);
    if (!ep)
        return false;
    const DWORD before = ep->state();
    (*ep).*flag = value;
    stateChangedLocked(*ep, before, flag == &EndpointRecord::enabled && value);
    return true;
}

void AudioEndpoints::Impl::mirrorLocked(const EndpointRecord &ep, bool all)
{
    // Removed records are not written. Every other record gets DeviceState, and with all also its
    // description and interface name.
    if (ep.removed)
        return;
    Registry &registry = machine().registry();
    registry.setMachineValue(ep.registryPath, QStringLiteral("DeviceState"), RegistryValue::dword(ep.state()));
    if (!all)
        return;
    const QString properties = ep.registryPath + QStringLiteral("\\Properties");
    registry.setMachineValue(properties, descriptionKey(), RegistryValue::string(ep.description));
    registry.setMachineValue(properties, interfaceNameKey(), RegistryValue::string(ep.interfaceName));
}

// ---- AudioEndpoints ------------------------------------------------------------------------

AudioEndpoints::AudioEndpoints() : AudioEndpoints(nullptr) {}

AudioEndpoints::AudioEndpoints(Machine &machine) : AudioEndpoints(&machine) {}

AudioEndpoints::AudioEndpoints(Machine *machine) : d(std::make_unique<Impl>(machine))
{
    Impl *impl = d.get();
    addActivation(IID_IAudioEndpointVolume, QStringLiteral("IAudioEndpointVolume"),
                  DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED | DEVICE_STATE_UNPLUGGED, AUDCLNT_E_DEVICE_INVALIDATED,
                  [impl](const EndpointPtr &ep, REFIID iid, void **ppInterface) {
                      return handOut<AudioEndpointVolume>(iid, ppInterface, *impl, ep);
                  });
}

AudioEndpoints::~AudioEndpoints() = default;

void AudioEndpoints::registerClasses(ComRuntime &com)
{
    // The three factories capture this Impl by pointer, so every object they create works on this
    // AudioEndpoints.
    Impl *impl = d.get();
    com.registerClass(CLSID_MMDeviceEnumerator, QStringLiteral("MMDeviceEnumerator"), [impl](REFIID riid, void **ppv) {
        return handOut<MMDeviceEnumerator>(riid, ppv, *impl);
    });
    com.registerClass(CLSID_PolicyConfig, QStringLiteral("PolicyConfig"), [impl](REFIID riid, void **ppv) {
        return handOut<PolicyConfig>(riid, ppv, *impl);
    });
    com.registerClass(CLSID_PolicyConfigVista, QStringLiteral("PolicyConfigVista"), [impl](REFIID riid, void **ppv) {
        return handOut<PolicyConfigVista>(riid, ppv, *impl);
    });
}

void AudioEndpoints::addActivator(REFIID iid, const QString &name, DWORD states, HRESULT refusal, Activator make)
{
    // Adapts an activator that takes the endpoint ID to the record-based form Impl stores.
    addActivation(iid, name, states, refusal, [make = std::move(make)](const EndpointPtr &ep, REFIID riid, void **pp) {
        return make(ep->id, riid, pp);
    });
}

void AudioEndpoints::addActivation(REFIID iid, const QString &name, DWORD states, HRESULT refusal,
                                   std::function<HRESULT(const EndpointPtr &, REFIID, void **)> make)
{
    QMutexLocker lock(&d->mutex);
    Impl::Activation a{iid, name, states, refusal, std::move(make)};
    // A second registration for the same IID replaces the first and keeps its place in the list.
    for (Impl::Activation &existing : d->activations) {
        if (existing.iid == iid) {
            existing = std::move(a);
            return;
        }
    }
    d->activations << std::move(a);
}

QString AudioEndpoints::add(const EndpointSpec &spec)
{
    // A flow other than render or capture adds nothing and returns an empty ID.
    if (!validFlow(spec.flow))
        return {};
    // The GUID is lowercased and given braces if it lacks a leading one; an empty GUID is replaced
    // by a fresh random UUID.
    QString guid = (spec.guid.isEmpty() ? QUuid::createUuid().toString(QUuid::WithBraces) : spec.guid).toLower();
    if (!guid.startsWith(QLatin1Char('{')))
        guid = QLatin1Char('{') + guid + QLatin1Char('}');

    auto ep = std::make_shared<EndpointRecord>();
    ep->guid = guid;
    ep->flow = spec.flow;
    // The ID is the flow's prefix followed by the GUID, so one GUID can appear once per flow.
    ep->id = (spec.flow == eRender ? QStringLiteral("{0.0.0.00000000}.") : QStringLiteral("{0.0.1.00000000}.")) + guid;
    ep->registryPath =
        mmDevicesPath() + (spec.flow == eRender ? QStringLiteral("\\Render\\") : QStringLiteral("\\Capture\\")) + guid;
    ep->description = spec.deviceDescription;
    ep->interfaceName = spec.interfaceName;
    ep->friendlyNameSet = !spec.friendlyName.isEmpty();
    ep->friendlyName = spec.friendlyName;
    ep->present = spec.present;
    ep->plugged = spec.plugged;
    ep->enabled = spec.enabled;
    ep->volume = std::clamp(spec.volume, 0.0f, 1.0f);
    ep->muted = spec.muted;
    ep->channels = spec.channels;
    ep->audio = spec.audio;

    QMutexLocker lock(&d->mutex);
    // A duplicate ID adds nothing and returns empty; nothing has been written to the registry at
    // this point.
    if (d->findLocked(ep->id))
        return {};
    Registry &registry = d->machine().registry();
    registry.createKey(ep->registryPath);
    for (auto it = spec.registryValues.cbegin(); it != spec.registryValues.cend(); ++it) {
        // Value keys are split at the last '/'. "Properties/x" writes value x under the endpoint
        // key's Properties subkey, with any further '/' turned into '\'. A key with no '/' writes
        // on the endpoint key itself.
        const int cut = it.key().lastIndexOf(QLatin1Char('/'));
        const QString sub = cut < 0 ? QString() : it.key().left(cut);
        const QString name = it.key().mid(cut + 1);
        QString path = ep->registryPath;
        if (!sub.isEmpty())
            path += QLatin1Char('\\') + QString(sub).replace(QLatin1Char('/'), QLatin1Char('\\'));
        registry.setMachineValue(path, name, it.value());
        // Text properties are in the property store too, as Windows reads them from there.
        if (sub.compare(QLatin1String("Properties"), Qt::CaseInsensitive) == 0 && it.value().type == REG_SZ)
            ep->properties.insert(name.toLower(), Registry::fromWideBytes(it.value().data));
    }
    // The record is mirrored, listed and announced before it claims empty defaults, so
    // OnDeviceAdded is posted before any OnDefaultDeviceChanged.
    d->mirrorLocked(*ep, true);
    d->endpoints << ep;
    d->notifyClientsLocked([id = ep->id.toStdWString()](IMMNotificationClient *c) { c->OnDeviceAdded(id.c_str()); });
    if (ep->state() == DEVICE_STATE_ACTIVE) {
        for (ERole role : kRoles) {
            if (d->defaults[ep->flow][role].isEmpty())
                d->setDefaultLocked(ep->flow, role, ep->id);
        }
    }
    return ep->id;
}

bool AudioEndpoints::remove(const QString &id, bool removeRegistryKey)
{
    QMutexLocker lock(&d->mutex);
    const EndpointPtr ep = d->findLocked(id);
    if (!ep)
        return false;
    // The successor is found while the record is still listed, so the search starts from its
    // place.
    const QString next = d->successorLocked(*ep);
    d->endpoints.removeOne(ep);
    // Marked removed so COM objects still holding the record fail from now on. Clients get
    // OnDeviceRemoved rather than a state change, and mirrorLocked is not run, so the registry's
    // DeviceState stays as it was.
    ep->removed = true;
    if (d->leftActive)
        d->leftActive(id);
    d->notifyClientsLocked([wid = id.toStdWString()](IMMNotificationClient *c) { c->OnDeviceRemoved(wid.c_str()); });
    for (ERole role : kRoles) {
        if (d->defaults[ep->flow][role] == id)
            d->setDefaultLocked(ep->flow, role, next);
    }
    if (removeRegistryKey)
        d->machine().registry().deleteKey(ep->registryPath);
    return true;
}

void AudioEndpoints::setPresent(const QString &id, bool present)
{
    d->setFlag(id, &EndpointRecord::present, present);
}

void AudioEndpoints::setPlugged(const QString &id, bool plugged)
{
    d->setFlag(id, &EndpointRecord::plugged, plugged);
}

void AudioEndpoints::setEnabled(const QString &id, bool enabled)
{
    d->setFlag(id, &EndpointRecord::enabled, enabled);
}

bool AudioEndpoints::exists(const QString &id) const
{
    return d->find(id) != nullptr;
}

DWORD AudioEndpoints::state(const QString &id) const
{
    const EndpointPtr ep = d->find(id);
    // 0 for an unknown ID.
    return ep ? d->stateOf(ep) : 0;
}

bool AudioEndpoints::visible(const QString &id) const
{
    QMutexLocker lock(&d->mutex);
    const EndpointPtr ep = d->findLocked(id);
    // Reports the enabled flag only, whatever the presence or plug state.
    return ep && ep->enabled;
}

QString AudioEndpoints::registryPath(const QString &id) const
{
    const EndpointPtr ep = d->find(id);
    return ep ? ep->registryPath : QString();
}

QStringList AudioEndpoints::ids(EDataFlow flow, DWORD stateMask) const
{
    QStringList out;
    // The records come from a snapshot, so the list is built after the lock is released.
    for (const EndpointPtr &ep : d->snapshot(flow, stateMask))
        out << ep->id;
    return out;
}

QString AudioEndpoints::findByName(EDataFlow flow, const QString &name) const
{
    QMutexLocker lock(&d->mutex);
    for (const EndpointPtr &ep : d->endpoints) {
        // First match in insertion order; the friendly name is the derived one when none was set.
        if ((flow == eAll || ep->flow == flow) && ep->friendly() == name)
            return ep->id;
    }
    return {};
}

QString AudioEndpoints::findByDescription(EDataFlow flow, const QString &description) const
{
    QMutexLocker lock(&d->mutex);
    for (const EndpointPtr &ep : d->endpoints) {
        if ((flow == eAll || ep->flow == flow) && ep->description == description)
            return ep->id;
    }
    return {};
}

QString AudioEndpoints::defaultEndpoint(EDataFlow flow, ERole role) const
{
    if (!validFlow(flow) || !validRole(role))
        return {};
    QMutexLocker lock(&d->mutex);
    // The stored ID, empty when no endpoint holds the role.
    return d->defaults[flow][role];
}

bool AudioEndpoints::setDefault(EDataFlow flow, ERole role, const QString &id)
{
    if (!validFlow(flow) || !validRole(role))
        return false;
    QMutexLocker lock(&d->mutex);
    const EndpointPtr ep = d->findLocked(id);
    // Only an ACTIVE endpoint of the same flow can be set. Unlike the policy calls, only this one
    // role changes, whatever coupledRoles says.
    if (!ep || ep->flow != flow || ep->state() != DEVICE_STATE_ACTIVE)
        return false;
    d->setDefaultLocked(flow, role, id);
    return true;
}

void AudioEndpoints::setCoupledRoles(bool coupled)
{
    QMutexLocker lock(&d->mutex);
    d->coupledRoles = coupled;
}

void AudioEndpoints::setPromoteOnShow(bool promote)
{
    QMutexLocker lock(&d->mutex);
    d->promoteOnShow = promote;
}

EndpointAudio AudioEndpoints::audio(const QString &id) const
{
    QMutexLocker lock(&d->mutex);
    const EndpointPtr ep = d->findLocked(id);
    return ep ? ep->audio : EndpointAudio{};
}

void AudioEndpoints::setAudio(const QString &id, const EndpointAudio &audio)
{
    QMutexLocker lock(&d->mutex);
    if (const EndpointPtr ep = d->findLocked(id))
        ep->audio = audio;
}

void AudioEndpoints::setLeftActiveObserver(std::function<void(const QString &id)> observer)
{
    QMutexLocker lock(&d->mutex);
    d->leftActive = std::move(observer);
}

float AudioEndpoints::volume(const QString &id) const
{
    QMutexLocker lock(&d->mutex);
    const EndpointPtr ep = d->findLocked(id);
    return ep ? ep->volume : 0.0f;
}

bool AudioEndpoints::muted(const QString &id) const
{
    QMutexLocker lock(&d->mutex);
    const EndpointPtr ep = d->findLocked(id);
    return ep && ep->muted;
}

void AudioEndpoints::setVolumeFromOutside(const QString &id, float level, const GUID &eventContext)
{
    if (!(level == level))  // NaN: nothing to set
        return;
    // Clamped, so 1.5 sets 1.0. Unlike setLevel, nothing goes to volumeChanges, and an unchanged
    // or unknown endpoint notifies no one.
    level = std::clamp(level, 0.0f, 1.0f);
    QMutexLocker lock(&d->mutex);
    const EndpointPtr ep = d->findLocked(id);
    if (!ep || ep->volume == level)
        return;
    ep->volume = level;
    d->notifyVolumeLocked(*ep, eventContext);
}

void AudioEndpoints::setMuteFromOutside(const QString &id, bool muted, const GUID &eventContext)
{
    QMutexLocker lock(&d->mutex);
    const EndpointPtr ep = d->findLocked(id);
    // As with the volume, callbacks hear only of a real change; nothing is logged.
    if (!ep || ep->muted == muted)
        return;
    ep->muted = muted;
    d->notifyVolumeLocked(*ep, eventContext);
}

void AudioEndpoints::setProperty(const QString &id, const PROPERTYKEY &key, const QString &value)
{
    const QString keyText = propertyKeyText(key);
    QMutexLocker lock(&d->mutex);
    const EndpointPtr ep = d->findLocked(id);
    if (!ep)
        return;
    // Taken before the change, so the code can tell whether the derived friendly name moved.
    const QString friendlyBefore = ep->friendly();
    // The three name keys set fields, and description and interface name are mirrored to the
    // registry. Other keys go to the map, keyed by their lowercased text.
    if (keyText == friendlyNameKey()) {
        ep->friendlyNameSet = true;
        ep->friendlyName = value;
    } else if (keyText == descriptionKey()) {
        ep->description = value;
        d->mirrorLocked(*ep, true);
    } else if (keyText == interfaceNameKey()) {
        ep->interfaceName = value;
        d->mirrorLocked(*ep, true);
    } else {
        ep->properties.insert(keyText, value);
    }
    d->notifyPropertyLocked(id, key);
    // A derived friendly name follows its parts, and Windows reports that too.
    if (keyText != friendlyNameKey() && ep->friendly() != friendlyBefore)
        d->notifyPropertyLocked(id, PKEY_Device_FriendlyName);
}

QString AudioEndpoints::property(const QString &id, const PROPERTYKEY &key) const
{
    QMutexLocker lock(&d->mutex);
    const EndpointPtr ep = d->findLocked(id);
    return ep ? ep->propertyText(propertyKeyText(key)) : QString();
}

void AudioEndpoints::notifyPropertyChanged(const QString &id, const PROPERTYKEY &key)
{
    QMutexLocker lock(&d->mutex);
    // Posts the notification without changing anything; the ID need not be a listed endpoint.
    d->notifyPropertyLocked(id, key);
}

void AudioEndpoints::sendStateNotification(const QString &id, DWORD state)
{
    QMutexLocker lock(&d->mutex);
    // Sends the given state as it is, whatever the record's real state.
    d->notifyClientsLocked([wid = id.toStdWString(), state](IMMNotificationClient *c) {
        c->OnDeviceStateChanged(wid.c_str(), state);
    });
}

void AudioEndpoints::sendDefaultNotification(EDataFlow flow, ERole role, const QString &id)
{
    QMutexLocker lock(&d->mutex);
    // Posts OnDefaultDeviceChanged without touching defaults, and with no check of flow or role.
    d->notifyDefaultLocked(flow, role, id);
}

int AudioEndpoints::notificationClientCount() const
{
    QMutexLocker lock(&d->mutex);
    return d->clients.size();
}

int AudioEndpoints::volumeCallbackCount(const QString &id) const
{
    QMutexLocker lock(&d->mutex);
    const EndpointPtr ep = d->findLocked(id);
    return ep ? ep->volumeCallbacks.size() : 0;
}

int AudioEndpoints::liveObjects() const
{
    return d->liveObjects.load();
}

QVector<PolicyCall> AudioEndpoints::policyCalls() const
{
    QMutexLocker lock(&d->mutex);
    return d->policyCalls.records();
}

int64_t AudioEndpoints::policyCallCount() const
{
    QMutexLocker lock(&d->mutex);
    return d->policyCalls.total();
}

void AudioEndpoints::clearPolicyCalls()
{
    QMutexLocker lock(&d->mutex);
    d->policyCalls.clear();
}

QVector<AudioEndpoints::VolumeChange> AudioEndpoints::volumeChanges() const
{
    QMutexLocker lock(&d->mutex);
    return d->volumeChanges.records();
}

int64_t AudioEndpoints::volumeChangeCount() const
{
    QMutexLocker lock(&d->mutex);
    return d->volumeChanges.total();
}

void AudioEndpoints::clearVolumeChanges()
{
    QMutexLocker lock(&d->mutex);
    d->volumeChanges.clear();
}

void AudioEndpoints::clear()
{
    // Takes every notification client and volume callback out, marks all records removed, tells
    // the observer about each, and clears defaults, flags and logs. The slots are then retired
    // outside the lock. No client notifications are posted, and the registry is left as it is.
    QVector<std::shared_ptr<SinkSlot>> sinks;
    {
        QMutexLocker lock(&d->mutex);
        sinks = d->clients;
        d->clients.clear();
        for (const EndpointPtr &ep : d->endpoints) {
            sinks += ep->volumeCallbacks;
            ep->volumeCallbacks.clear();
            ep->removed = true;
            // The observer is called for every record, whatever its state.
            if (d->leftActive)
                d->leftActive(ep->id);
        }
        d->endpoints.clear();
        for (auto &flow : d->defaults) {
            for (QString &role : flow)
                role.clear();
        }
        d->coupledRoles = false;
        d->promoteOnShow = false;
        d->policyCalls.clear();
        d->volumeChanges.clear();
    }
    // The machine's references to the programs' sinks go, as at their unregistration.
    const bool wait = !d->machine().dispatcher().isDispatcherThread();
    for (const std::shared_ptr<SinkSlot> &slot : sinks)
        slot->retire(wait);
}

} // namespace sim
