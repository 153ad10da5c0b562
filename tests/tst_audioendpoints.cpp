// The simulated machine's audio endpoints, through the Windows declarations the programs use:
// enumeration, defaults per role, properties, endpoint volume and its callbacks, the notification
// clients, both policy-configuration forms and the MMDevices registry keys. The sim:: control API
// only sets the machine up and looks inside it.
#include "comptr.h"
#include "nativesettings.h"
#include "sim/machine.h"
#include "winplatform.h"

#include "testsupport.h"

#include <QSettings>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace {

sim::Machine &machine()
{
    return sim::Machine::instance();
}

sim::AudioEndpoints &endpoints()
{
    return machine().endpoints();
}

// The machine with no endpoints, but with the endpoint classes in its class table.
void emptyMachine()
{
    // clear() also drops the endpoint classes: clearAndReset shows CoCreateInstance then fails
    // with REGDB_E_CLASSNOTREG. Registering them again lets enumerator() and the policy classes
    // still be created on the emptied machine.
    machine().clear();
    endpoints().registerClasses(machine().com());
}

// Core Audio calls take wide strings. Callers pass .c_str() of the returned temporary, which lives
// until the end of the full expression holding the call, so the pointer is valid for that call
// only.
std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

// Two different event contexts. Volume tests pass one of them to a setter and check that each
// notification carries back the same GUID. When nullptr was passed, the notification carries
// GUID_NULL instead.
const GUID kOwnContext = {0x1f2e3d4c, 0x5b6a, 0x4978, {0x86, 0x95, 0xa4, 0xb3, 0xc2, 0xd1, 0xe0, 0xf1}};
const GUID kOtherContext = {0x70615243, 0x1122, 0x4334, {0x95, 0x56, 0x67, 0x78, 0x89, 0x9a, 0xab, 0xbc}};

// Events are kept as text so recorded and expected lists compare as plain string lists. For
// example, id X with DEVICE_STATE_DISABLED gives "state X 2", since the state is printed as its
// number.
QString stateEvent(const QString &id, DWORD state)
{
    return QStringLiteral("state %1 %2").arg(id).arg(state);
}

QString defaultEvent(EDataFlow flow, ERole role, const QString &id)
{
    // Flow and role are printed as enum numbers, so eRender with eConsole gives "default 0 0
    // <id>"; sinksMayCallBackIn filters on that prefix. An empty id, which TestClient makes from a
    // null LPCWSTR, is printed as "null".
    return QStringLiteral("default %1 %2 %3").arg(flow).arg(role).arg(id.isEmpty() ? QStringLiteral("null") : id);
}

// The property key as text: the lower-cased GUID text of its format id, a comma, then the pid. It
// is used both in recorded property events and in the expected lists, so both sides go through the
// same formatting.
QString keyText(const PROPERTYKEY &key)
{
    return sim::guidToString(key.fmtid).toLower() + QLatin1Char(',') + QString::number(key.pid);
}

// ---- sinks, as the programs implement them ----

class TestClient final : public IMMNotificationClient {
public:
    // A count of living TestClient objects, shared by all instances. cleanup() requires it to be 0
    // after the machine is reset. That shows both the test's ComPtrs and the machine gave back
    // every reference they held.
    static std::atomic<int> &live()
    {
        static std::atomic<int> count{0};
        return count;
    }
    TestClient() { ++live(); }

    // This follows the COM rules. A null out pointer gives E_POINTER. IUnknown or the sink's own
    // IID hands back this object with one AddRef. Any other IID nulls the out pointer and returns
    // E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMMNotificationClient) {
            *ppv = static_cast<IMMNotificationClient *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count starts at 1 for the creator (see m_refs), so `new TestClient` handed to a ComPtr
    // is owned once. Release deletes the object at 0, which is why the destructor is private.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

    // Each notification method only formats its arguments and passes them to record(). The event
    // list therefore shows exactly what the machine delivered, in delivery order.
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override
    {
        return record(stateEvent(QString::fromWCharArray(id), state));
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override
    {
        return record(QStringLiteral("added ") + QString::fromWCharArray(id));
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override
    {
        return record(QStringLiteral("removed ") + QString::fromWCharArray(id));
    }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override
    {
        // A null id means the flow and role have no default left, as
        // hidingTheLastEndpointLeavesNoDefault expects. It becomes an empty QString, which
        // defaultEvent prints as "null".
        return record(defaultEvent(flow, role, id ? QString::fromWCharArray(id) : QString()));
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override
    {
        return record(QStringLiteral("property %1 %2").arg(QString::fromWCharArray(id), keyText(key)));
    }

    QStringList events() const
    {
        // Returns a copy taken under the lock. Callbacks append on the machine's dispatcher thread
        // while the test thread reads.
        std::lock_guard<std::mutex> g(m_mutex);
        return m_events;
    }
    void clearEvents()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_events.clear();
    }
    // Stays true only while every callback so far ran on the machine's dispatcher thread. Tests
    // check it to show notifications are delivered there, not on the thread that caused the
    // change.
    bool allOnDispatcher() const { return !m_offDispatcher; }
    // Read by sinkReferencesAreBalanced to see that registering adds exactly one reference and
    // unregistering removes it. For example, the count is 2 while registered and back to 1 after.
    ULONG refs() const { return m_refs; }
    // Runs inside every callback, after the event is recorded. Set it before registering.
    std::function<void(const QString &)> hook;

private:
    ~TestClient() { --live(); }
    // Marks an off-dispatcher call first, then appends under the lock. The hook runs after the
    // lock is released, so a hook may call back into the machine, block or unregister without
    // holding up readers of events().
    HRESULT record(const QString &event)
    {
        if (!machine().dispatcher().isDispatcherThread())
            m_offDispatcher = true;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_events << event;
        }
        if (hook)
            hook(event);
        return S_OK;
    }

    // Atomic because the machine's threads AddRef and Release the sink while the test thread does
    // too.
    std::atomic<ULONG> m_refs{1};
    mutable std::mutex m_mutex;
    QStringList m_events;
    // Once set by any call on another thread, it is never cleared for the rest of the object's
    // life.
    std::atomic<bool> m_offDispatcher{false};
};

// A plain copy of the fields of one OnNotify call, so tests can inspect them after the callback
// has returned.
struct VolumeNotification {
    GUID context{};
    bool muted = false;
    float level = 0;
    UINT channels = 0;
    // One entry per channel, nChannels of them. For example, the stereo headphones at 0.6 give
    // {0.6, 0.6}, and the mono headset microphone gives a single entry.
    QVector<float> channelLevels;
};

class TestVolumeCallback final : public IAudioEndpointVolumeCallback {
public:
    // A count of living TestVolumeCallback objects, checked against 0 by cleanup() after the
    // machine reset, as for TestClient.
    static std::atomic<int> &live()
    {
        static std::atomic<int> count{0};
        return count;
    }
    TestVolumeCallback() { ++live(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IAudioEndpointVolumeCallback) {
            *ppv = static_cast<IAudioEndpointVolumeCallback *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // Deletes the object when the last reference goes; both the test's ComPtr and a registration
    // hold one.
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    // Records whether the call is on the dispatcher thread, copies the notification data, stores
    // it under the lock, then runs the hook outside the lock. A hook may therefore block, as the
    // delivery tests do, without holding up notifications() readers.
    HRESULT STDMETHODCALLTYPE OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA data) override
    {
        if (!machine().dispatcher().isDispatcherThread())
            m_offDispatcher = true;
        VolumeNotification n;
        n.context = data->guidEventContext;
        n.muted = data->bMuted != FALSE;
        n.level = data->fMasterVolume;
        n.channels = data->nChannels;
        // Reads exactly nChannels entries of the channel array, no more.
        for (UINT i = 0; i < data->nChannels; ++i)
            n.channelLevels << data->afChannelVolumes[i];
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_notifications << n;
        }
        if (hook)
            hook();
        return S_OK;
    }

    // Returns a copy under the lock, for the same reason as TestClient::events().
    QVector<VolumeNotification> notifications() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_notifications;
    }
    bool allOnDispatcher() const { return !m_offDispatcher; }
    ULONG refs() const { return m_refs; }
    // Runs after each notification is stored. Like TestClient::hook, it must be set before
    // registering.
    std::function<void()> hook;

private:
    ~TestVolumeCallback() { --live(); }
    std::atomic<ULONG> m_refs{1};
    mutable std::mutex m_mutex;
    QVector<VolumeNotification> m_notifications;
    std::atomic<bool> m_offDispatcher{false};
};

// A one-shot gate that a dispatcher work item blocks on until the test opens it.
class Gate {
public:
    // Sets the flag under the lock, then wakes every waiter. A wait() that starts after open()
    // returns at once, because the predicate already holds.
    void open()
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> g(m_mutex);
        // The predicate form sends spurious wakeups back to waiting. The gate never closes again
        // once opened.
        m_cv.wait(g, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// Spins (inside a callback) until `done` holds, with a generous bound so a broken machine cannot
// hang the suite; the bound is a safety net, never what a test checks.
void spinUntil(const std::function<bool()> &done)
{
    // For example, if done() never turns true, the loop yields for about 20 seconds and returns.
    // The test's own checks afterwards then fail, rather than the suite hanging.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
}

// ---- calls through the declarations ----

ComPtr<IMMDeviceEnumerator> enumerator()
{
    ComPtr<IMMDeviceEnumerator> e;
    // The HRESULT is dropped. On failure the out pointer is null, as clearAndReset shows, so the
    // returned ComPtr is empty and callers such as device() test it before use.
    CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, e.outVoid());
    return e;
}

// Returns an empty pointer when no enumerator could be made or GetDevice fails. GetDevice finds
// endpoints in any state, even not present, as getDeviceInAnyState checks.
ComPtr<IMMDevice> device(const QString &id)
{
    ComPtr<IMMDevice> d;
    if (ComPtr<IMMDeviceEnumerator> e = enumerator())
        e->GetDevice(wide(id).c_str(), d.out());
    return d;
}

// Empty when the endpoint is unknown or Activate fails. A not-present endpoint, for example,
// refuses with AUDCLNT_E_DEVICE_INVALIDATED.
ComPtr<IAudioEndpointVolume> endpointVolume(const QString &id)
{
    ComPtr<IAudioEndpointVolume> v;
    if (ComPtr<IMMDevice> d = device(id))
        d->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, v.outVoid());
    return v;
}

QString deviceId(IMMDevice *d)
{
    // GetId hands back a CoTaskMem string that the caller owns. It is copied and freed here, which
    // keeps cleanup()'s live-allocation count level.
    LPWSTR text = nullptr;
    if (FAILED(d->GetId(&text)))
        return {};
    const QString id = QString::fromWCharArray(text);
    CoTaskMemFree(text);
    return id;
}

// Reads one property through a read-only store. Text comes back only for VT_LPWSTR. Any other
// type, a failed GetValue or a failed open gives an empty string, and the optional type
// out-parameter lets callers tell a real empty value from VT_EMPTY.
QString propertyText(IMMDevice *d, const PROPERTYKEY &key, VARTYPE *type = nullptr)
{
    ComPtr<IPropertyStore> store;
    if (FAILED(d->OpenPropertyStore(STGM_READ, store.out())))
        return {};
    PROPVARIANT value;
    // Initialised before GetValue so that the type written to `type` and the PropVariantClear
    // below act on a defined value even when GetValue fails.
    PropVariantInit(&value);
    QString text;
    if (SUCCEEDED(store->GetValue(key, &value)) && value.vt == VT_LPWSTR)
        text = QString::fromWCharArray(value.pwszVal);
    if (type)
        *type = value.vt;
    // Frees whatever the store allocated into the value. Skipping it would leave a live allocation
    // that cleanup() reports.
    PropVariantClear(&value);
    return text;
}

QStringList collectionIds(IMMDeviceCollection *c)
{
    QStringList ids;
    UINT count = 0;
    // A failed GetCount leaves count at 0, so the result is then an empty list.
    c->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> d;
        // Items that fail are skipped, so the list can be shorter than the count, as when
        // injectionSubjects fails one index.
        if (SUCCEEDED(c->Item(i, d.out())))
            ids << deviceId(d.get());
    }
    return ids;
}

QStringList enumerate(EDataFlow flow, DWORD mask)
{
    ComPtr<IMMDeviceCollection> c;
    // Failure becomes the one-entry list "failed", which enumerationByStateMask compares like an
    // id. A successful enumeration with nothing in it gives an empty list.
    if (FAILED(enumerator()->EnumAudioEndpoints(flow, mask, c.out())))
        return {QStringLiteral("failed")};
    return collectionIds(c.get());
}

QString defaultId(EDataFlow flow, ERole role)
{
    ComPtr<IMMDevice> d;
    // Empty when GetDefaultAudioEndpoint fails, for example E_NOTFOUND once no active endpoint of
    // the flow is left.
    if (FAILED(enumerator()->GetDefaultAudioEndpoint(flow, role, d.out())))
        return {};
    return deviceId(d.get());
}

// A registered client that unregisters itself when it goes.
class Registration {
public:
    // Registers in the constructor and keeps the HRESULT. The client is not AddRef'd here, so the
    // test's ComPtr must outlive this object. Tests declare the ComPtr first, so it is destroyed
    // after.
    explicit Registration(TestClient *client) : m_enumerator(enumerator()), m_client(client)
    {
        m_result = m_enumerator->RegisterEndpointNotificationCallback(client);
    }
    ~Registration()
    {
        // Unregisters only after a successful registration. A client that already unregistered
        // itself makes this call return E_NOTFOUND, which is ignored here.
        if (SUCCEEDED(m_result))
            m_enumerator->UnregisterEndpointNotificationCallback(m_client);
    }
    HRESULT result() const { return m_result; }

private:
    ComPtr<IMMDeviceEnumerator> m_enumerator;
    TestClient *m_client;
    HRESULT m_result;
};

sim::EndpointSpec spec(EDataFlow flow, const QString &description, const QString &guid = {})
{
    // A minimal endpoint for tests: flow, description and the fixed adapter name "Test Adapter".
    // An empty guid leaves the id to the machine. The state flags keep their defaults, which
    // enumerate as active unless the caller changes them.
    sim::EndpointSpec s;
    s.flow = flow;
    s.guid = guid;
    s.deviceDescription = description;
    s.interfaceName = QStringLiteral("Test Adapter");
    return s;
}

// The driver's endpoints, as the controller's registry scan picks them out: the four values it
// tests, as text through the native settings.
struct ScannedEndpoint {
    // The name of the endpoint's registry subkey. Tests prefix it with the flow's
    // "{0.0.x.00000000}." part to get the full endpoint id.
    QString group;
    QString description;
    QString idFromInterfacePath;  // third "#" part of {9c119480-...},1
    QString idFromInstancePath;   // third "\" part of {9c119480-...},2
};

QVector<ScannedEndpoint> scanDriverEndpoints(const QString &flowKey, const QStringList &descriptions,
                                             const QStringList &filters)
{
    QVector<ScannedEndpoint> found;
    // Reads the flow's key through QSettings, the way the controller reads the real registry, not
    // through the sim:: registry API.
    std::unique_ptr<QSettings> settings = openNativeSettings(
        QStringLiteral("\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\") +
        flowKey);
    for (const QString &group : settings->childGroups()) {
        settings->beginGroup(group);
        // Value names here are raw "{fmtid},pid" pairs under Properties. QSettings takes the
        // "Properties/" prefix as a subkey path.
        const QString adapter =
            settings->value(QStringLiteral("Properties/{b3f8fa53-0004-438e-9003-51a46e139bfc},6")).toString();
        const QString hardwareId =
            settings->value(QStringLiteral("Properties/{a8b865dd-2e3d-4094-ad97-e593a70c75d6},8")).toString();
        const QString description =
            settings->value(QStringLiteral("Properties/{a45c254e-df1c-4efd-8020-67d146a850e0},2")).toString();
        const QString filterPath =
            settings->value(QStringLiteral("Properties/{233164c8-1b2c-4c7d-bc68-b671687a2567},1")).toString();
        // True when the filter path ends, case-insensitively, with any of the given endings. An
        // empty `filters` list matches nothing.
        const bool filterMatches = std::any_of(filters.cbegin(), filters.cend(), [&](const QString &f) {
            return filterPath.endsWith(f, Qt::CaseInsensitive);
        });
        // An endpoint is kept only when all four values agree: the driver's adapter name, a
        // hardware id that is empty or one of two spellings differing in the case of "root", a
        // listed description, and a matching filter path.
        if (adapter == QLatin1String("lumeko Virtual Audio Device") &&
            (hardwareId.isEmpty() || hardwareId == QLatin1String("root\\lumekoVirtualAudioDriver") ||
             hardwareId == QLatin1String("ROOT\\lumekoVirtualAudioDriver")) &&
            descriptions.contains(description) && filterMatches) {
            // For example, "a#b#X#c" splits into a, b, X, c, and value(2) gives X. When a path has
            // fewer than three parts, value(2) gives an empty string instead of failing.
            const QStringList hashParts =
                settings->value(QStringLiteral("Properties/{9c119480-ddc2-4954-a150-5bd240d454ad},1"))
                    .toString()
                    .split(QLatin1Char('#'));
            const QStringList slashParts =
                settings->value(QStringLiteral("Properties/{9c119480-ddc2-4954-a150-5bd240d454ad},2"))
                    .toString()
                    .split(QLatin1Char('\\'));
            found.append({group, description, hashParts.value(2), slashParts.value(2)});
        }
        // Each group entered at the top of the loop is left here, so value() keys in the next pass
        // are read relative to that endpoint's key alone.
        settings->endGroup();
    }
    return found;
}

// Descriptions of the driver's render endpoints that the scan accepts. The "Microphone" entry is a
// render endpoint too: it appears in the default machine's render list.
const QStringList kRenderShortNames = {
    QStringLiteral("lumeko - Aux"),        QStringLiteral("lumeko - Aux2"),   QStringLiteral("lumeko - Aux3"),
    QStringLiteral("lumeko - Browser"),    QStringLiteral("lumeko - Chat"),   QStringLiteral("lumeko - Gaming"),
    QStringLiteral("lumeko - Media"),      QStringLiteral("lumeko - Microphone"), QStringLiteral("lumeko - Stream")};
// Filter-path endings accepted for render. filterMatches asks only that a path ends with one of
// them; an entry is not paired with a description.
const QStringList kRenderFilters = {
    QStringLiteral("lumeko.Aux.WaveSpeaker"),     QStringLiteral("lumeko.Aux2.WaveSpeaker"),
    QStringLiteral("lumeko.Aux3.WaveSpeaker"),    QStringLiteral("lumeko.Browser.WaveSpeaker"),
    QStringLiteral("lumeko.Chat.WaveSpeaker"),    QStringLiteral("lumeko.ChatCapture.WaveSpeaker"),
    QStringLiteral("lumeko.Game.WaveSpeaker"),    QStringLiteral("lumeko.Media.WaveSpeaker"),
    QStringLiteral("lumeko.Stream.WaveSpeaker")};
const QStringList kCaptureShortNames = {QStringLiteral("lumeko - Microphone"), QStringLiteral("lumeko - Stream")};
const QStringList kCaptureFilters = {QStringLiteral("lumeko.ChatCapture.Wave"), QStringLiteral("lumeko.Stream.Wave")};

// Each call looks its endpoint up by description on the current machine, so it follows any reset
// between tests and is never stale.
QString speakers()
{
    return endpoints().findByDescription(eRender, QStringLiteral("Speakers"));
}
QString headphones()
{
    return endpoints().findByDescription(eRender, QStringLiteral("Headphones"));
}
QString usbMicrophone()
{
    return endpoints().findByDescription(eCapture, QStringLiteral("Microphone"));
}

// Calls a policy method by its slot number, as the programs do.
template <class Fn>
Fn slotFunction(void *object, int slot)
{
    // Reads the object's vtable pointer from its first word and takes entry `slot` as a function.
    // The caller passes the object again as the first argument. For example, slot 14 of the
    // current form serves SetEndpointVisibility, per policyFormsServeTheirSlots_data.
    void **vtable = *static_cast<void ***>(object);
    return reinterpret_cast<Fn>(vtable[slot]);
}
using SetDefaultSlot = HRESULT (*)(void *self, PCWSTR id, ERole role);
using SetVisibilitySlot = HRESULT (*)(void *self, PCWSTR id, INT visible);

} // namespace

// QtTest runs init() before and cleanup() after every private slot, and runs each data-driven slot
// once per row of its _data function.
class TstAudioEndpoints : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    // The default machine
    void defaultMachineEndpoints();
    void defaultMachineRegistryScan();
    void clearAndReset();

    // Enumeration and lookup
    void enumerationByStateMask_data();
    void enumerationByStateMask();
    void collectionIsASnapshot();
    void getDeviceInAnyState();
    void noDefaultEndpoint();
    void queryInterfaceAndIdentity();

    // Activation and properties
    void activateEndpointVolumeByState_data();
    void activateEndpointVolumeByState();
    void activatorsExtendActivate();
    void friendlyName_data();
    void friendlyName();
    void propertyChangeNotifiesAndMirrors();
    void madeUpNotificationsChangeNothing();

    // Endpoint volume
    void levelIsStoredExactly_data();
    void levelIsStoredExactly();
    void levelOutOfRangeIsRejected_data();
    void levelOutOfRangeIsRejected();
    void everyCallbackOfTheEndpointHearsEachChange();
    void muteAndLevelChangesInOrder();
    void changesFromOutsideCarryTheirContext();
    void injectedReadsLeaveOutValue_data();
    void injectedReadsLeaveOutValue();

    // Delivery
    void sinksMayCallBackIn();
    void unregisterWaitsForCallInFlight_data();
    void unregisterWaitsForCallInFlight();
    void unregisteredSinkGetsNothingMore_data();
    void unregisteredSinkGetsNothingMore();
    void sinksOfTwoKindsAreCalledAtOnce();
    void clientUnregistersItselfInCallback();
    void sinkReferencesAreBalanced();

    // Defaults, visibility and state
    void hidingTheDefaultReelectsEachRole();
    void hidingTheLastEndpointLeavesNoDefault();
    void showing_data();
    void showing();
    void visibilityWithoutChange();
    void setDefaultEndpoint_data();
    void setDefaultEndpoint();
    void rolesMoveSeparately();
    void addAndRemove();
    void stateFollowsFlags_data();
    void stateFollowsFlags();

    // Policy forms
    void policyFormsServeTheirSlots_data();
    void policyFormsServeTheirSlots();
    void fillerSlotsAreUnexpected();
    void removedPolicyClass();

    // Registry mirror
    void registryMirrorFollowsModel();

    // Injection and trace
    void injectionSubjects_data();
    void injectionSubjects();
    void injectedSuccessGivesEmptyResults();
    void injectedPolicyFailureChangesNothing();

private:
    // The live COM allocation count just after init()'s reset. cleanup() requires the count to be
    // back at this value, so a test that keeps a CoTaskMem string or an uncleared PROPVARIANT
    // fails.
    int m_allocationsAtStart = 0;
};

void TstAudioEndpoints::init()
{
    // Every test starts from the default machine, whatever the previous test changed, hid or
    // removed.
    machine().reset();
    m_allocationsAtStart = machine().com().liveAllocations();
}

void TstAudioEndpoints::cleanup()
{
    // Injection rules go first, so they cannot fail the checks below. waitIdle then lets queued
    // notifications finish before objects are counted.
    machine().injector().clear();
    QVERIFY(machine().waitIdle());
    // Every test releases what it holds and frees what it was handed.
    QCOMPARE(endpoints().liveObjects(), 0);
    QCOMPARE(machine().com().liveAllocations(), m_allocationsAtStart);
    QVERIFY(machine().com().problems().isEmpty());
    // Every test must have unregistered its notification clients, through Registration or
    // explicitly, before it ends.
    QCOMPARE(endpoints().notificationClientCount(), 0);
    // The machine gives back its references to sinks still registered when it is cleared.
    machine().reset();
    // Both counts reach 0 only if the test's ComPtrs are gone and the machine released the sinks
    // it still held. Together they show the reference counts balanced.
    QCOMPARE(TestClient::live().load(), 0);
    QCOMPARE(TestVolumeCallback::live().load(), 0);
}

// ============================================================================================
// The default machine
// ============================================================================================

void TstAudioEndpoints::defaultMachineEndpoints()
{
    // Expected friendly names, in enumeration order. Each one must also start with its description
    // plus " (", as checked below.
    const QStringList renderNames = {
        QStringLiteral("Speakers (Realtek(R) Audio)"),
        QStringLiteral("Headphones (USB Headset)"),
        QStringLiteral("lumeko - Aux (lumeko Virtual Audio Device)"),
        QStringLiteral("lumeko - Aux2 (lumeko Virtual Audio Device)"),
        QStringLiteral("lumeko - Aux3 (lumeko Virtual Audio Device)"),
        QStringLiteral("lumeko - Browser (lumeko Virtual Audio Device)"),
        QStringLiteral("lumeko - Chat (lumeko Virtual Audio Device)"),
        QStringLiteral("lumeko - Gaming (lumeko Virtual Audio Device)"),
        QStringLiteral("lumeko - Media (lumeko Virtual Audio Device)"),
        QStringLiteral("lumeko - Microphone (lumeko Virtual Audio Device)"),
        QStringLiteral("lumeko - Stream (lumeko Virtual Audio Device)"),
    };
    const QStringList captureNames = {
        QStringLiteral("Microphone (USB Headset)"),
        QStringLiteral("lumeko - Microphone (lumeko Virtual Audio Device)"),
        QStringLiteral("lumeko - Stream (lumeko Virtual Audio Device)"),
    };
    // Render ids are "{0.0.0.00000000}." and capture ids "{0.0.1.00000000}.", each followed by a
    // lower-case braced GUID of 36 characters.
    const QRegularExpression renderId(QStringLiteral("^\\{0\\.0\\.0\\.00000000\\}\\.\\{[0-9a-f-]{36}\\}$"));
    const QRegularExpression captureId(QStringLiteral("^\\{0\\.0\\.1\\.00000000\\}\\.\\{[0-9a-f-]{36}\\}$"));

    for (EDataFlow flow : {eRender, eCapture}) {
        const QStringList ids = enumerate(flow, DEVICE_STATE_ACTIVE);
        QStringList names;
        for (const QString &id : ids) {
            QVERIFY2((flow == eRender ? renderId : captureId).match(id).hasMatch(), qPrintable(id));
            ComPtr<IMMDevice> d = device(id);
            names << propertyText(d.get(), PKEY_Device_FriendlyName);
            const QString description = propertyText(d.get(), PKEY_Device_DeviceDesc);
            // The friendly name is built from the description, so it must begin with that
            // description and an opening parenthesis.
            QVERIFY(names.last().startsWith(description + QStringLiteral(" (")));
        }
        QCOMPARE(names, flow == eRender ? renderNames : captureNames);
        // Nothing else is there in another state.
        QCOMPARE(enumerate(flow, DEVICE_STATEMASK_ALL), ids);
    }

    // Fixed IDs, so runs are reproducible.
    QCOMPARE(speakers(), QStringLiteral("{0.0.0.00000000}.{962794af-82d8-4408-9c9c-31f9a89343ba}"));
    // The same two ids appear after every reset, so traces and stored settings from earlier runs
    // still match.
    QCOMPARE(usbMicrophone(), QStringLiteral("{0.0.1.00000000}.{c899695f-25b7-41bd-ab8b-1cb43d26cf00}"));
    // On the default machine, all three roles of each flow start on the PC's own device.
    for (ERole role : {eConsole, eMultimedia, eCommunications}) {
        QCOMPARE(defaultId(eRender, role), speakers());
        QCOMPARE(defaultId(eCapture, role), usbMicrophone());
    }

    // The PC's own devices are audible; their volumes are ordinary ones.
    for (const QString &id : {speakers(), headphones(), usbMicrophone()}) {
        ComPtr<IAudioEndpointVolume> v = endpointVolume(id);
        float level = -1;
        BOOL muted = TRUE;
        QCOMPARE(v->GetMasterVolumeLevelScalar(&level), S_OK);
        QCOMPARE(v->GetMute(&muted), S_OK);
        // Strictly between 0 and 1, so neither silent nor at full volume, and not muted.
        QVERIFY(level > 0 && level < 1);
        QCOMPARE(muted, FALSE);
    }
}

void TstAudioEndpoints::defaultMachineRegistryScan()
{
    // One row per flow: the registry subkey name, the EDataFlow, the id prefix, and the
    // descriptions and filter endings given to the scan.
    struct Flow {
        const char *key;
        EDataFlow flow;
        const char *prefix;
        QStringList names;
        QStringList filters;
    };
    const Flow flows[] = {{"Render", eRender, "{0.0.0.00000000}.", kRenderShortNames, kRenderFilters},
                          {"Capture", eCapture, "{0.0.1.00000000}.", kCaptureShortNames, kCaptureFilters}};
    for (const Flow &f : flows) {
        const QString base = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                                            "MMDevices\\Audio\\") +
                             QLatin1String(f.key);
        // One key per endpoint, listed sorted through the native settings.
        QStringList keys = machine().registry().subKeys(base);
        // One subkey per endpoint of the flow, as the model counts them.
        QCOMPARE(keys.size(), endpoints().ids(f.flow).size());
        // subKeys' order is not relied on; sorting it makes the comparison with the sorted
        // childGroups list independent of that order.
        std::sort(keys.begin(), keys.end());
        QCOMPARE(openNativeSettings(QStringLiteral("\\") + base)->childGroups(), keys);

        const QVector<ScannedEndpoint> found =
            scanDriverEndpoints(QLatin1String(f.key), f.names, f.filters);
        QStringList descriptions;
        for (const ScannedEndpoint &e : found) {
            const QString id = QLatin1String(f.prefix) + e.group;
            // Both path values carry the full endpoint id as their third part, so either way of
            // splitting yields the same id.
            QCOMPARE(e.idFromInterfacePath, id);
            QCOMPARE(e.idFromInstancePath, id);
            QCOMPARE(endpoints().state(id), DWORD(DEVICE_STATE_ACTIVE));
            QCOMPARE(endpoints().property(id, PKEY_Device_DeviceDesc), e.description);
            descriptions << e.description;

            std::unique_ptr<QSettings> key =
                openNativeSettings(QStringLiteral("\\") + base + QLatin1Char('\\') + e.group);
            // DeviceState holds the state number as decimal text; "1" is DEVICE_STATE_ACTIVE.
            QCOMPARE(key->value(QStringLiteral("DeviceState")).toString(), QStringLiteral("1"));
            // Both driver-file values must name the same inf file, one exactly and one as a prefix
            // followed by a colon.
            QCOMPARE(key->value(QStringLiteral("Properties/{a8b865dd-2e3d-4094-ad97-e593a70c75d6},5")).toString(),
                     QStringLiteral("oem42.inf"));
            QVERIFY(key->value(QStringLiteral("Properties/{83da6326-97a6-4088-9453-a1923f573b29},3"))
                        .toString()
                        .startsWith(QStringLiteral("oem42.inf:")));
            // The filter path names the driver's filter at instance 0000.
            QVERIFY(key->value(QStringLiteral("Properties/{233164c8-1b2c-4c7d-bc68-b671687a2567},1"))
                        .toString()
                        .contains(QStringLiteral("ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\")));
        }
        std::sort(descriptions.begin(), descriptions.end());
        QStringList expected = f.names;
        std::sort(expected.begin(), expected.end());
        QCOMPARE(descriptions, expected);  // each driver endpoint once; the PC's own are left out
    }
}

void TstAudioEndpoints::clearAndReset()
{
    const QStringList before = endpoints().ids(eAll);
    const QString speakersKey = endpoints().registryPath(speakers());
    // The key exists before clear(), so its absence after clear() shows the clear actually removed
    // it.
    QVERIFY(machine().registry().keyExists(speakersKey));

    machine().clear();
    QVERIFY(endpoints().ids(eAll).isEmpty());
    QVERIFY(endpoints().defaultEndpoint(eRender, eConsole).isEmpty());
    QVERIFY(!machine().registry().keyExists(speakersKey));
    // A non-null sentinel. After the failed CoCreateInstance it must be null, showing the out
    // pointer was written and not left as it was.
    void *p = reinterpret_cast<void *>(uintptr_t(1));
    QCOMPARE(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &p),
             REGDB_E_CLASSNOTREG);
    QVERIFY(!p);

    machine().reset();
    // reset() brings back the same ids in the same order, the default roles and the registry keys.
    QCOMPARE(endpoints().ids(eAll), before);
    QCOMPARE(endpoints().defaultEndpoint(eRender, eCommunications), speakers());
    QVERIFY(machine().registry().keyExists(speakersKey));
}

// ============================================================================================
// Enumeration and lookup
// ============================================================================================

void TstAudioEndpoints::enumerationByStateMask_data()
{
    QTest::addColumn<int>("flow");
    QTest::addColumn<DWORD>("mask");
    QTest::addColumn<QStringList>("expected");  // descriptions, in enumeration order

    const QString a = QStringLiteral("active"), d = QStringLiteral("disabled"), n = QStringLiteral("not present"),
                  u = QStringLiteral("unplugged"), c = QStringLiteral("capture");
    QTest::newRow("active") << int(eRender) << DWORD(DEVICE_STATE_ACTIVE) << QStringList{a};
    QTest::newRow("disabled") << int(eRender) << DWORD(DEVICE_STATE_DISABLED) << QStringList{d};
    QTest::newRow("not present") << int(eRender) << DWORD(DEVICE_STATE_NOTPRESENT) << QStringList{n};
    QTest::newRow("unplugged") << int(eRender) << DWORD(DEVICE_STATE_UNPLUGGED) << QStringList{u};
    QTest::newRow("active or unplugged") << int(eRender) << DWORD(DEVICE_STATE_ACTIVE | DEVICE_STATE_UNPLUGGED)
                                         << QStringList{u, a};
    // The order follows insertion in the test body: unplugged, disabled, active, not present. The
    // mask only filters, it never reorders.
    QTest::newRow("all") << int(eRender) << DWORD(DEVICE_STATEMASK_ALL) << QStringList{u, d, a, n};
    // eAll lists render before capture here, matching the order the endpoints were added.
    QTest::newRow("both flows") << int(eAll) << DWORD(DEVICE_STATE_ACTIVE) << QStringList{a, c};
    QTest::newRow("capture") << int(eCapture) << DWORD(DEVICE_STATEMASK_ALL) << QStringList{c};
    // A zero mask and a bit outside DEVICE_STATEMASK_ALL both make EnumAudioEndpoints fail, which
    // enumerate() reports as "failed".
    QTest::newRow("no state") << int(eRender) << DWORD(0) << QStringList{QStringLiteral("failed")};
    QTest::newRow("unknown state bit") << int(eRender) << DWORD(0x10) << QStringList{QStringLiteral("failed")};
    // 3 is past eAll, so it is not a valid flow.
    QTest::newRow("unknown flow") << 3 << DWORD(DEVICE_STATE_ACTIVE) << QStringList{QStringLiteral("failed")};
}

void TstAudioEndpoints::enumerationByStateMask()
{
    QFETCH(int, flow);
    QFETCH(DWORD, mask);
    QFETCH(QStringList, expected);

    // Five endpoints in a fixed order, each described by its state. The expected lists can then
    // state both membership and order in readable names.
    emptyMachine();
    sim::EndpointSpec s = spec(eRender, QStringLiteral("unplugged"));
    s.plugged = false;
    endpoints().add(s);
    s = spec(eRender, QStringLiteral("disabled"));
    s.enabled = false;
    endpoints().add(s);
    endpoints().add(spec(eRender, QStringLiteral("active")));
    s = spec(eRender, QStringLiteral("not present"));
    s.present = false;
    endpoints().add(s);
    endpoints().add(spec(eCapture, QStringLiteral("capture")));

    QStringList found;
    for (const QString &id : enumerate(static_cast<EDataFlow>(flow), mask))
        found << (id == QLatin1String("failed") ? id : endpoints().property(id, PKEY_Device_DeviceDesc));
    QCOMPARE(found, expected);
}

void TstAudioEndpoints::collectionIsASnapshot()
{
    ComPtr<IMMDeviceCollection> c;
    QCOMPARE(enumerator()->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, c.out()), S_OK);
    const QStringList before = collectionIds(c.get());
    QCOMPARE(before.first(), speakers());

    // The collection keeps the ids it had when it was made. Disabling its first member and adding
    // a new endpoint change neither its count nor its order.
    endpoints().setEnabled(speakers(), false);
    endpoints().add(spec(eRender, QStringLiteral("late")));

    QCOMPARE(collectionIds(c.get()), before);
    // The endpoint it holds reports its state now.
    ComPtr<IMMDevice> first;
    QCOMPARE(c->Item(0, first.out()), S_OK);
    DWORD state = 0;
    QCOMPARE(first->GetState(&state), S_OK);
    QCOMPARE(state, DWORD(DEVICE_STATE_DISABLED));

    ComPtr<IMMDevice> beyond;
    // An index equal to the count is one past the end. It gives E_INVALIDARG and a null out
    // pointer.
    QCOMPARE(c->Item(UINT(before.size()), beyond.out()), E_INVALIDARG);
    QVERIFY(!beyond);
}

void TstAudioEndpoints::getDeviceInAnyState()
{
    const QString id = headphones();
    for (bool hidden : {false, true}) {
        // Once enabled, once disabled: GetDevice finds the endpoint either way.
        endpoints().setEnabled(id, !hidden);
        ComPtr<IMMDevice> d = device(id);
        QVERIFY(d);
        QCOMPARE(deviceId(d.get()), id);
    }
    endpoints().setPresent(id, false);
    QVERIFY(device(id));

    ComPtr<IMMDeviceEnumerator> e = enumerator();
    // The headphones' GUID under the capture prefix, so a known GUID with the wrong flow part is
    // still not found. indexOf(".{") finds the dot before the brace, and +1 keeps "{guid}".
    const QString capturePrefixed = QStringLiteral("{0.0.1.00000000}.") + id.mid(id.indexOf(QLatin1String(".{")) + 1);
    for (const QString &unknown : {QString(), QStringLiteral("{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}"),
                                   capturePrefixed}) {
        // A non-null sentinel; each failing GetDevice must null it.
        IMMDevice *d = reinterpret_cast<IMMDevice *>(uintptr_t(1));
        QCOMPARE(e->GetDevice(wide(unknown).c_str(), &d), E_NOTFOUND);
        QVERIFY(!d);
    }
    // The trace records the id text as args, so the last call is the capture-prefixed one with its
    // E_NOTFOUND.
    const QVector<sim::TraceRecord> calls = machine().trace().calls(QStringLiteral("IMMDeviceEnumerator::GetDevice"));
    QCOMPARE(calls.last().result, int64_t(E_NOTFOUND));
    QCOMPARE(calls.last().args, capturePrefixed);
}

void TstAudioEndpoints::noDefaultEndpoint()
{
    emptyMachine();
    // Only a render endpoint exists. The capture default is therefore missing (E_NOTFOUND), while
    // eAll or an out-of-range role are argument errors (E_INVALIDARG).
    endpoints().add(spec(eRender, QStringLiteral("only render")));
    ComPtr<IMMDeviceEnumerator> e = enumerator();
    IMMDevice *d = reinterpret_cast<IMMDevice *>(uintptr_t(1));
    QCOMPARE(e->GetDefaultAudioEndpoint(eCapture, eConsole, &d), E_NOTFOUND);
    QVERIFY(!d);
    QCOMPARE(e->GetDefaultAudioEndpoint(eAll, eConsole, &d), E_INVALIDARG);
    QCOMPARE(e->GetDefaultAudioEndpoint(eRender, ERole_enum_count, &d), E_INVALIDARG);
    QVERIFY(!d);
    // Adding the one render endpoint made it the default for every role, communications included.
    QVERIFY(!defaultId(eRender, eCommunications).isEmpty());
}

void TstAudioEndpoints::queryInterfaceAndIdentity()
{
    ComPtr<IMMDevice> d = device(usbMicrophone());
    ComPtr<IMMEndpoint> endpoint;
    QCOMPARE(d->QueryInterface(IID_IMMEndpoint, endpoint.outVoid()), S_OK);
    EDataFlow flow = eAll;
    QCOMPARE(endpoint->GetDataFlow(&flow), S_OK);
    QCOMPARE(flow, eCapture);

    // One object: IUnknown is the same whichever interface it is asked from.
    ComPtr<IUnknown> fromDevice, fromEndpoint;
    QCOMPARE(d->QueryInterface(IID_IUnknown, fromDevice.outVoid()), S_OK);
    QCOMPARE(endpoint->QueryInterface(IID_IUnknown, fromEndpoint.outVoid()), S_OK);
    // COM identity: the IUnknown pointer must be the same whichever interface it is asked from, or
    // callers comparing objects would see two.
    QCOMPARE(fromDevice.get(), fromEndpoint.get());

    ComPtr<IMMDeviceEnumerator> e = enumerator();
    for (IUnknown *object : {static_cast<IUnknown *>(d.get()), static_cast<IUnknown *>(e.get())}) {
        void *p = reinterpret_cast<void *>(uintptr_t(1));
        // The volume interface is reached only through Activate. QueryInterface refuses it on both
        // the device and the enumerator, nulling the sentinel.
        QCOMPARE(object->QueryInterface(IID_IAudioEndpointVolume, &p), E_NOINTERFACE);
        QVERIFY(!p);
    }
    QCOMPARE(d->QueryInterface(IID_IMMDevice, nullptr), E_POINTER);
}

// ============================================================================================
// Activation and properties
// ============================================================================================

void TstAudioEndpoints::activateEndpointVolumeByState_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<bool>("plugged");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<HRESULT>("expected");
    QTest::newRow("active") << true << true << true << S_OK;
    QTest::newRow("disabled") << true << true << false << S_OK;
    QTest::newRow("unplugged") << true << false << true << S_OK;
    // Only a not-present endpoint refuses the volume interface; disabled and unplugged endpoints
    // still hand it out.
    QTest::newRow("not present") << false << true << true << AUDCLNT_E_DEVICE_INVALIDATED;
}

void TstAudioEndpoints::activateEndpointVolumeByState()
{
    QFETCH(bool, present);
    QFETCH(bool, plugged);
    QFETCH(bool, enabled);
    QFETCH(HRESULT, expected);

    const QString id = headphones();
    // All three flags are written, so every row starts from the headphones' default state with
    // just its own flags changed.
    endpoints().setPresent(id, present);
    endpoints().setPlugged(id, plugged);
    endpoints().setEnabled(id, enabled);
    ComPtr<IMMDevice> d = device(id);
    void *p = reinterpret_cast<void *>(uintptr_t(1));
    QCOMPARE(d->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, &p), expected);
    // The out pointer is non-null exactly when Activate succeeded. A failure must not leave the
    // sentinel.
    QCOMPARE(p != nullptr, SUCCEEDED(expected));
    if (p)
        static_cast<IAudioEndpointVolume *>(p)->Release();

    // Interfaces nobody serves yet.
    p = reinterpret_cast<void *>(uintptr_t(1));
    QCOMPARE(d->Activate(IID_IMMDeviceEnumerator, CLSCTX_ALL, nullptr, &p), E_NOINTERFACE);
    QVERIFY(!p);
}

void TstAudioEndpoints::activatorsExtendActivate()
{
    // An interface that a later part of the machine serves, on active endpoints only.
    const IID iid = {0x3c9a1f07, 0x52be, 0x4d18, {0x9e, 0x64, 0x0b, 0x7f, 0xa2, 0xd5, 0x31, 0xc8}};
    QStringList activatedFor;
    // Registers a factory for this IID, named "ITestStream" in traces and injection subjects. It
    // is served only in DEVICE_STATE_ACTIVE; other states get AUDCLNT_E_DEVICE_INVALIDATED without
    // the factory running.
    endpoints().addActivator(iid, QStringLiteral("ITestStream"), DEVICE_STATE_ACTIVE, AUDCLNT_E_DEVICE_INVALIDATED,
                             [&](const QString &id, REFIID, void **pp) {
                                 activatedFor << id;
                                 *pp = static_cast<IMMNotificationClient *>(new TestClient);
                                 return S_OK;
                             });
    bool objectMatchesResult = true;
    const auto activate = [&](const QString &id) {
        ComPtr<IUnknown> object;
        const HRESULT hr = device(id)->Activate(iid, CLSCTX_ALL, nullptr, object.outVoid());
        // Accumulates over every call: any call whose object presence disagrees with its HRESULT
        // turns it false for good.
        objectMatchesResult = objectMatchesResult && bool(object) == SUCCEEDED(hr);
        return hr;
    };
    QCOMPARE(activate(speakers()), S_OK);
    endpoints().setEnabled(headphones(), false);
    QCOMPARE(activate(headphones()), AUDCLNT_E_DEVICE_INVALIDATED);
    // Fails the next Activate for the ITestStream subject once. The injected failure stops the
    // call before the factory, so activatedFor keeps only the first, successful call.
    machine().injector().failOnce(QStringLiteral("IMMDevice::Activate"), E_OUTOFMEMORY, 0,
                                  QStringLiteral("ITestStream"));
    QCOMPARE(activate(speakers()), E_OUTOFMEMORY);
    QCOMPARE(activatedFor, QStringList{speakers()});
    QVERIFY(objectMatchesResult);
    // Activate is traced as the endpoint id and the interface name, separated by a space.
    QCOMPARE(machine().trace().calls(QStringLiteral("IMMDevice::Activate")).last().args,
             speakers() + QStringLiteral(" ITestStream"));
}

void TstAudioEndpoints::friendlyName_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("adapter");
    QTest::addColumn<bool>("override");
    QTest::addColumn<QString>("overrideName");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");

    // The friendly name is description + " (" + adapter + ")" when there is an adapter name.
    // Without one, it is the description alone. A set override replaces it, and an empty override
    // reads back as VT_EMPTY.
    QTest::newRow("derived") << "lumeko - Chat" << "lumeko Virtual Audio Device" << false << QString() << int(VT_LPWSTR)
                             << "lumeko - Chat (lumeko Virtual Audio Device)";
    QTest::newRow("no adapter name") << "Line In" << QString() << false << QString() << int(VT_LPWSTR) << "Line In";
    QTest::newRow("overridden") << "Speakers" << "Realtek(R) Audio" << true << "Desk speakers" << int(VT_LPWSTR)
                                << "Desk speakers";
    QTest::newRow("empty") << "Speakers" << "Realtek(R) Audio" << true << QString() << int(VT_EMPTY) << QString();
}

void TstAudioEndpoints::friendlyName()
{
    QFETCH(QString, description);
    QFETCH(QString, adapter);
    QFETCH(bool, override);
    QFETCH(QString, overrideName);
    QFETCH(int, type);
    QFETCH(QString, name);

    emptyMachine();
    sim::EndpointSpec s = spec(eRender, description);
    // Overwrites the adapter name that spec() set, possibly with an empty one for the second row.
    s.interfaceName = adapter;
    const QString id = endpoints().add(s);
    if (override)
        endpoints().setProperty(id, PKEY_Device_FriendlyName, overrideName);

    ComPtr<IMMDevice> d = device(id);
    // The sentinel 0xffff shows propertyText really wrote the type, even when the type is
    // VT_EMPTY.
    VARTYPE vt = 0xffff;
    QCOMPARE(propertyText(d.get(), PKEY_Device_FriendlyName, &vt), name);
    QCOMPARE(int(vt), type);
    QCOMPARE(propertyText(d.get(), PKEY_Device_DeviceDesc), description);
    // A key the endpoint has no value for reads as empty, successfully.
    ComPtr<IPropertyStore> store;
    QCOMPARE(d->OpenPropertyStore(STGM_READ, store.out()), S_OK);
    PROPVARIANT v;
    PropVariantInit(&v);
    // The same format id with pid 999, a key no endpoint has. The read still succeeds, with an
    // empty value.
    const PROPERTYKEY missing = {PKEY_Device_FriendlyName.fmtid, 999};
    QCOMPARE(store->GetValue(missing, &v), S_OK);
    QCOMPARE(v.vt, VARTYPE(VT_EMPTY));
    // The store was opened with STGM_READ, so writing is refused.
    QCOMPARE(store->SetValue(PKEY_Device_FriendlyName, v), STG_E_ACCESSDENIED);
}

void TstAudioEndpoints::propertyChangeNotifiesAndMirrors()
{
    const QString id = headphones();
    ComPtr<TestClient> client(new TestClient);
    Registration registration(client.get());

    // Changing the description produces two notifications: one for the description, then one for
    // the friendly name derived from it. notifyPropertyChanged sends one for any key without
    // changing a value.
    endpoints().setProperty(id, PKEY_Device_DeviceDesc, QStringLiteral("Headset"));
    const PROPERTYKEY other = {{0x9855c4cd, 0xdf8c, 0x449c, {0xa1, 0x81, 0x81, 0x91, 0xb6, 0x8b, 0xd0, 0x6c}}, 0};
    endpoints().notifyPropertyChanged(id, other);
    QVERIFY(machine().waitIdle());

    QCOMPARE(client->events(), (QStringList{QStringLiteral("property %1 %2").arg(id, keyText(PKEY_Device_DeviceDesc)),
                                            QStringLiteral("property %1 %2").arg(id, keyText(PKEY_Device_FriendlyName)),
                                            QStringLiteral("property %1 %2").arg(id, keyText(other))}));
    QVERIFY(client->allOnDispatcher());
    // The friendly name is derived again from the new description and the unchanged adapter name.
    QCOMPARE(propertyText(device(id).get(), PKEY_Device_FriendlyName), QStringLiteral("Headset (USB Headset)"));
    // The new description is also written to the endpoint's registry Properties value.
    QCOMPARE(machine().registry().stringValue(endpoints().registryPath(id) + QStringLiteral("\\Properties"),
                                              QStringLiteral("{a45c254e-df1c-4efd-8020-67d146a850e0},2")),
             QStringLiteral("Headset"));
}

void TstAudioEndpoints::madeUpNotificationsChangeNothing()
{
    const QString id = headphones();
    ComPtr<TestClient> client(new TestClient);
    Registration registration(client.get());
    // State 16 is not a valid state, and eAll is not a valid flow for a default. The machine
    // delivers these notifications as given, yet neither the endpoint's state nor the defaults
    // move.
    endpoints().sendStateNotification(id, 16);
    endpoints().sendDefaultNotification(eAll, eConsole, id);
    endpoints().sendDefaultNotification(eCapture, eCommunications, QString());
    QVERIFY(machine().waitIdle());
    QCOMPARE(client->events(), (QStringList{stateEvent(id, 16), defaultEvent(eAll, eConsole, id),
                                            defaultEvent(eCapture, eCommunications, QString())}));
    QCOMPARE(endpoints().state(id), DWORD(DEVICE_STATE_ACTIVE));
    QCOMPARE(defaultId(eCapture, eCommunications), usbMicrophone());
}

// ============================================================================================
// Endpoint volume
// ============================================================================================

void TstAudioEndpoints::levelIsStoredExactly_data()
{
    QTest::addColumn<float>("level");
    // Close neighbours and the ends of the range. memcmp below asks for the same bit pattern back,
    // so any rounding on the way would fail the row.
    QTest::newRow("0.505") << 0.505f;
    QTest::newRow("0.504") << 0.504f;
    QTest::newRow("zero") << 0.0f;
    QTest::newRow("one") << 1.0f;
    QTest::newRow("tiny") << 1e-7f;
}

void TstAudioEndpoints::levelIsStoredExactly()
{
    QFETCH(float, level);
    const QString id = headphones();
    ComPtr<IAudioEndpointVolume> v = endpointVolume(id);
    ComPtr<TestVolumeCallback> cb(new TestVolumeCallback);
    QCOMPARE(v->RegisterControlChangeNotify(cb.get()), S_OK);

    QCOMPARE(v->SetMasterVolumeLevelScalar(level, &kOwnContext), S_OK);
    float read = -1;
    QCOMPARE(v->GetMasterVolumeLevelScalar(&read), S_OK);
    // The read must return exactly the bits that were stored, not a near value.
    QCOMPARE(std::memcmp(&read, &level, sizeof(float)), 0);
    QVERIFY(machine().waitIdle());
    const QVector<VolumeNotification> n = cb->notifications();
    // One change, one notification, carrying the same exact level.
    QCOMPARE(n.size(), 1);
    QCOMPARE(std::memcmp(&n[0].level, &level, sizeof(float)), 0);
    QCOMPARE(v->UnregisterControlChangeNotify(cb.get()), S_OK);
}

void TstAudioEndpoints::levelOutOfRangeIsRejected_data()
{
    QTest::addColumn<float>("level");
    QTest::newRow("below zero") << -0.01f;
    QTest::newRow("above one") << 1.0001f;
    // NaN is refused as well as values outside 0 to 1.
    QTest::newRow("NaN") << std::nanf("");
}

void TstAudioEndpoints::levelOutOfRangeIsRejected()
{
    QFETCH(float, level);
    const QString id = headphones();
    const float before = endpoints().volume(id);
    ComPtr<IAudioEndpointVolume> v = endpointVolume(id);
    ComPtr<TestVolumeCallback> cb(new TestVolumeCallback);
    QCOMPARE(v->RegisterControlChangeNotify(cb.get()), S_OK);
    QCOMPARE(v->SetMasterVolumeLevelScalar(level, nullptr), E_INVALIDARG);
    QVERIFY(machine().waitIdle());
    // A refused set changes nothing: not the stored level, not the callbacks, not the record of
    // changes.
    QCOMPARE(endpoints().volume(id), before);
    QVERIFY(cb->notifications().isEmpty());
    QVERIFY(endpoints().volumeChanges().isEmpty());
    QCOMPARE(v->UnregisterControlChangeNotify(cb.get()), S_OK);
}

void TstAudioEndpoints::everyCallbackOfTheEndpointHearsEachChange()
{
    const QString id = headphones();
    // Two volume objects of the headphones and one of the speakers. Callbacks are counted per
    // endpoint, not per object, so the headphones have 2 and the speakers' callback hears none of
    // their changes.
    ComPtr<IAudioEndpointVolume> first = endpointVolume(id), second = endpointVolume(id),
                                 elsewhere = endpointVolume(speakers());
    ComPtr<TestVolumeCallback> a(new TestVolumeCallback), b(new TestVolumeCallback), other(new TestVolumeCallback);
    QCOMPARE(first->RegisterControlChangeNotify(a.get()), S_OK);
    QCOMPARE(second->RegisterControlChangeNotify(b.get()), S_OK);
    QCOMPARE(elsewhere->RegisterControlChangeNotify(other.get()), S_OK);
    QCOMPARE(endpoints().volumeCallbackCount(id), 2);

    QCOMPARE(first->SetMasterVolumeLevelScalar(0.6f, &kOwnContext), S_OK);
    QCOMPARE(second->SetMasterVolumeLevelScalar(0.6f, &kOtherContext), S_OK);  // unchanged: nothing to tell
    QCOMPARE(second->SetMasterVolumeLevelScalar(0.25f, nullptr), S_OK);
    QVERIFY(machine().waitIdle());

    for (TestVolumeCallback *cb : {a.get(), b.get()}) {
        const QVector<VolumeNotification> n = cb->notifications();
        QCOMPARE(n.size(), 2);
        // In call order: first the own-context set to 0.6, then the nullptr-context set to 0.25,
        // which arrives as GUID_NULL.
        QCOMPARE(n[0].context, kOwnContext);
        QCOMPARE(n[0].level, 0.6f);
        QCOMPARE(n[1].context, GUID_NULL);
        QCOMPARE(n[1].level, 0.25f);
        for (const VolumeNotification &x : n) {
            QCOMPARE(x.muted, false);
            // The headphones are stereo, and each channel reports the master level.
            QCOMPARE(x.channels, UINT(2));
            QCOMPARE(x.channelLevels, (QVector<float>{x.level, x.level}));
        }
        QVERIFY(cb->allOnDispatcher());
    }
    QVERIFY(other->notifications().isEmpty());
    // Three set calls but only two changes recorded: the unchanged 0.6 counts as nothing.
    QCOMPARE(endpoints().volumeChanges().size(), 2);
    QCOMPARE(endpoints().volumeChanges().at(0).eventContext, kOwnContext);

    QCOMPARE(first->UnregisterControlChangeNotify(a.get()), S_OK);
    // Any object of the endpoint can unregister a callback of the endpoint.
    QCOMPARE(first->UnregisterControlChangeNotify(b.get()), S_OK);
    // Already unregistered, so the second attempt finds nothing and does not release again.
    QCOMPARE(first->UnregisterControlChangeNotify(b.get()), E_NOTFOUND);
    QCOMPARE(elsewhere->UnregisterControlChangeNotify(other.get()), S_OK);
}

void TstAudioEndpoints::muteAndLevelChangesInOrder()
{
    // Aux3 starts muted at 0.8: unmute, then full volume, as a pinning sequence does.
    const QString id = endpoints().findByDescription(eRender, QStringLiteral("lumeko - Aux3"));
    ComPtr<IAudioEndpointVolume> v = endpointVolume(id);
    ComPtr<TestVolumeCallback> cb(new TestVolumeCallback);
    QCOMPARE(v->RegisterControlChangeNotify(cb.get()), S_OK);

    QCOMPARE(v->SetMute(FALSE, &kOwnContext), S_OK);
    // Unmuting an endpoint that is already unmuted returns S_FALSE and sends nothing.
    QCOMPARE(v->SetMute(FALSE, &kOwnContext), S_FALSE);
    QCOMPARE(v->SetMasterVolumeLevelScalar(1.0f, &kOwnContext), S_OK);
    QCOMPARE(v->SetMute(TRUE, nullptr), S_OK);
    QVERIFY(machine().waitIdle());

    const QVector<VolumeNotification> n = cb->notifications();
    // Three notifications for four calls. The first still reports the untouched level 0.8, and the
    // last reports the mute with GUID_NULL, because nullptr was passed.
    QCOMPARE(n.size(), 3);
    QCOMPARE(n[0].muted, false);
    QCOMPARE(n[0].level, 0.8f);
    QCOMPARE(n[1].muted, false);
    QCOMPARE(n[1].level, 1.0f);
    QCOMPARE(n[2].muted, true);
    QCOMPARE(n[2].context, GUID_NULL);
    BOOL muted = FALSE;
    QCOMPARE(v->GetMute(&muted), S_OK);
    QCOMPARE(muted, TRUE);

    const QVector<sim::AudioEndpoints::VolumeChange> changes = endpoints().volumeChanges();
    QCOMPARE(changes.size(), 3);
    // changes[0] is the unmute, recorded as a mute change. changes[1] is the level change to 1.0,
    // and changes[2] the mute at the end.
    QCOMPARE(changes[0].isMute, true);
    QCOMPARE(changes[1].isMute, false);
    QCOMPARE(changes[1].level, 1.0f);
    QCOMPARE(changes[2].muted, true);
    QCOMPARE(v->UnregisterControlChangeNotify(cb.get()), S_OK);
}

void TstAudioEndpoints::changesFromOutsideCarryTheirContext()
{
    const QString id = usbMicrophone();
    ComPtr<IAudioEndpointVolume> v = endpointVolume(id);
    ComPtr<TestVolumeCallback> cb(new TestVolumeCallback);
    QCOMPARE(v->RegisterControlChangeNotify(cb.get()), S_OK);

    endpoints().setVolumeFromOutside(id, 0.505f, kOtherContext);
    endpoints().setVolumeFromOutside(id, 0.505f, kOtherContext);  // unchanged
    // No context is given here, so this notification carries GUID_NULL; the repeated level before
    // it sent nothing.
    endpoints().setMuteFromOutside(id, true);
    QVERIFY(machine().waitIdle());

    const QVector<VolumeNotification> n = cb->notifications();
    QCOMPARE(n.size(), 2);
    QCOMPARE(n[0].context, kOtherContext);
    QCOMPARE(n[0].level, 0.505f);
    QCOMPARE(n[0].channels, UINT(1));  // the headset microphone is mono
    QCOMPARE(n[1].context, GUID_NULL);
    QCOMPARE(n[1].muted, true);
    // Only changes made through the interface are in the record.
    QVERIFY(endpoints().volumeChanges().isEmpty());
    QCOMPARE(v->UnregisterControlChangeNotify(cb.get()), S_OK);
}

void TstAudioEndpoints::injectedReadsLeaveOutValue_data()
{
    QTest::addColumn<QString>("function");
    QTest::newRow("level") << "IAudioEndpointVolume::GetMasterVolumeLevelScalar";
    QTest::newRow("mute") << "IAudioEndpointVolume::GetMute";
}

void TstAudioEndpoints::injectedReadsLeaveOutValue()
{
    QFETCH(QString, function);
    const QString id = speakers();
    ComPtr<IAudioEndpointVolume> v = endpointVolume(id);
    // Fails the next matching read on the speakers, once. `rule` is the handle that fired() is
    // asked about below.
    const int rule = machine().injector().failOnce(function, E_ACCESSDENIED, 0, id);

    // Sentinels: a failed read must leave its out parameter as it was. For example, muted stays 7
    // instead of becoming FALSE.
    float level = 0.125f;
    BOOL muted = 7;
    const HRESULT hr = function.endsWith(QLatin1String("GetMute")) ? v->GetMute(&muted)
                                                                    : v->GetMasterVolumeLevelScalar(&level);
    QCOMPARE(hr, E_ACCESSDENIED);
    QCOMPARE(level, 0.125f);
    QCOMPARE(muted, 7);
    QCOMPARE(machine().injector().fired(rule), 1);
    // The next call works again.
    QCOMPARE(v->GetMasterVolumeLevelScalar(&level), S_OK);
    // 0.55 is the speakers' starting level on the default machine.
    QCOMPARE(level, 0.55f);
}

// ============================================================================================
// Delivery
// ============================================================================================

void TstAudioEndpoints::sinksMayCallBackIn()
{
    // A sink that asks the machine from inside its callback: nothing of the machine is locked then.
    ComPtr<IMMDeviceEnumerator> e = enumerator();
    ComPtr<TestClient> client(new TestClient);
    QStringList seen;
    client->hook = [&](const QString &event) {
        // Reacts only to "default 0 0", that is render and console, and ignores every other event.
        if (!event.startsWith(QLatin1String("default 0 0")))
            return;
        // The default already reports the headphones inside the notification, so the change is
        // applied before it is delivered.
        seen << defaultId(eRender, eConsole);
        ComPtr<IAudioEndpointVolume> v = endpointVolume(seen.last());
        float level = 0;
        v->GetMasterVolumeLevelScalar(&level);
        seen << QString::number(level);
        endpoints().setVolumeFromOutside(seen.first(), 0.5f);  // a change of its own, delivered later
    };
    Registration registration(client.get());
    QCOMPARE(registration.result(), S_OK);

    // A change from outside the programs still notifies the registered client, which runs the hook
    // on the dispatcher.
    QVERIFY(endpoints().setDefault(eRender, eConsole, headphones()));
    QVERIFY(machine().waitIdle());
    // 0.32 is the headphones' starting level. The change the hook made is delivered after the hook
    // has read it.
    QCOMPARE(seen, (QStringList{headphones(), QStringLiteral("0.32")}));
    QCOMPARE(endpoints().volume(headphones()), 0.5f);
    QVERIFY(client->allOnDispatcher());
}

void TstAudioEndpoints::unregisterWaitsForCallInFlight_data()
{
    QTest::addColumn<bool>("volumeCallback");
    QTest::newRow("notification client") << false;
    QTest::newRow("volume callback") << true;
}

void TstAudioEndpoints::unregisterWaitsForCallInFlight()
{
    QFETCH(bool, volumeCallback);
    // The call in flight goes on until the unregistration has started, then returns; the
    // unregistration must not return before it.
    const QString id = headphones();
    // Atomic because the hook sets these on a dispatcher thread while the test thread reads them.
    std::atomic<bool> entered{false}, returned{false};
    ComPtr<IMMDeviceEnumerator> e = enumerator();
    ComPtr<IAudioEndpointVolume> v = endpointVolume(id);
    ComPtr<TestClient> client(new TestClient);
    ComPtr<TestVolumeCallback> cb(new TestVolumeCallback);
    client->hook = [&](const QString &) {
        entered = true;
        // Waits until the unregistration running on the test thread has removed the client from
        // the machine's list. The callback is then still running while that unregistration is in
        // progress.
        spinUntil([] { return endpoints().notificationClientCount() == 0; });
        returned = true;
    };
    cb->hook = [&] {
        entered = true;
        // Same for the volume callback: it spins until its endpoint has no callbacks left.
        spinUntil([&] { return endpoints().volumeCallbackCount(id) == 0; });
        returned = true;
    };
    if (volumeCallback) {
        QCOMPARE(v->RegisterControlChangeNotify(cb.get()), S_OK);
        endpoints().setVolumeFromOutside(id, 0.9f);
    } else {
        QCOMPARE(e->RegisterEndpointNotificationCallback(client.get()), S_OK);
        endpoints().notifyPropertyChanged(id, PKEY_Device_FriendlyName);
    }
    // QTRY_VERIFY polls until the hook is running, so the unregistration below overlaps the call.
    QTRY_VERIFY(entered.load());
    const HRESULT hr = volumeCallback ? v->UnregisterControlChangeNotify(cb.get())
                                      : e->UnregisterEndpointNotificationCallback(client.get());
    QCOMPARE(hr, S_OK);
    // `returned` is set only after the spin ends, so it being true here means the unregistration
    // waited for the call.
    QVERIFY2(returned.load(), "the unregistration returned while a call to the sink was still running");
}

void TstAudioEndpoints::unregisteredSinkGetsNothingMore_data()
{
    // Same two rows: one unregisters the notification client, the other the volume callback.
    unregisterWaitsForCallInFlight_data();
}

void TstAudioEndpoints::unregisteredSinkGetsNothingMore()
{
    QFETCH(bool, volumeCallback);
    const QString id = headphones();
    ComPtr<IMMDeviceEnumerator> e = enumerator();
    ComPtr<IAudioEndpointVolume> v = endpointVolume(id);
    ComPtr<TestClient> client(new TestClient);
    ComPtr<TestVolumeCallback> cb(new TestVolumeCallback);
    QCOMPARE(e->RegisterEndpointNotificationCallback(client.get()), S_OK);
    QCOMPARE(v->RegisterControlChangeNotify(cb.get()), S_OK);

    // Hold the device and volume lanes, so that what follows is queued for the sinks, not yet delivered.
    Gate gate;
    for (sim::Dispatcher::Lane lane : {sim::Dispatcher::Devices, sim::Dispatcher::Volumes})
        machine().dispatcher().post(lane, [&gate] { gate.wait(); });
    QCOMPARE(v->SetMasterVolumeLevelScalar(0.7f, nullptr), S_OK);
    endpoints().setEnabled(id, false);
    // Unregistering while a delivery for the sink is still queued: that delivery must be dropped.
    if (volumeCallback)
        QCOMPARE(v->UnregisterControlChangeNotify(cb.get()), S_OK);
    else
        QCOMPARE(e->UnregisterEndpointNotificationCallback(client.get()), S_OK);
    gate.open();
    QVERIFY(machine().waitIdle());

    if (volumeCallback) {
        // Only the unregistered sink misses its queued delivery. The other one still receives
        // exactly its single event and is then unregistered by hand.
        QVERIFY(cb->notifications().isEmpty());
        QCOMPARE(client->events(), QStringList{stateEvent(id, DEVICE_STATE_DISABLED)});
        QCOMPARE(e->UnregisterEndpointNotificationCallback(client.get()), S_OK);
    } else {
        QVERIFY(client->events().isEmpty());
        QCOMPARE(cb->notifications().size(), 1);
        QCOMPARE(v->UnregisterControlChangeNotify(cb.get()), S_OK);
    }
}

// As on Windows, a volume callback that takes its time does not hold back device notifications: the
// two kinds of sink are called on threads of their own, at the same time.
void TstAudioEndpoints::sinksOfTwoKindsAreCalledAtOnce()
{
    const QString id = headphones();
    ComPtr<IMMDeviceEnumerator> e = enumerator();
    ComPtr<IAudioEndpointVolume> v = endpointVolume(id);
    ComPtr<TestClient> client(new TestClient);
    ComPtr<TestVolumeCallback> cb(new TestVolumeCallback);
    // Shared pointers copied into the hook keep the gate and flag alive even if the hook runs
    // after this function's locals are gone.
    auto gate = std::make_shared<Gate>();
    auto inVolumeCall = std::make_shared<std::atomic<bool>>(false);
    cb->hook = [gate, inVolumeCall] {
        *inVolumeCall = true;
        gate->wait();
    };
    // Its destructor opens the gate and waits for the machine. A QTRY that fails and returns early
    // therefore does not leave the volume thread blocked into later tests.
    struct Unblock {
        std::shared_ptr<Gate> gate;
        ~Unblock()
        {
            gate->open();
            machine().waitIdle(30000);
        }
    } unblock{gate};
    QCOMPARE(e->RegisterEndpointNotificationCallback(client.get()), S_OK);
    QCOMPARE(v->RegisterControlChangeNotify(cb.get()), S_OK);

    QCOMPARE(v->SetMasterVolumeLevelScalar(0.3f, nullptr), S_OK);
    // The volume callback is now blocked inside its hook. A device notification after this shows
    // the two lanes do not wait for each other.
    QTRY_VERIFY_WITH_TIMEOUT(inVolumeCall->load(), 30000);
    endpoints().setEnabled(id, false);
    // Delivered while the volume call is still blocked, so device notifications run on a lane of
    // their own.
    QTRY_COMPARE_WITH_TIMEOUT(client->events(), QStringList{stateEvent(id, DEVICE_STATE_DISABLED)}, 30000);
    // The volume call still runs, so the machine is not idle.
    QCOMPARE(machine().waitIdle(10), false);
    gate->open();
    QVERIFY(machine().waitIdle());
    QCOMPARE(cb->notifications().size(), 1);
    QCOMPARE(v->UnregisterControlChangeNotify(cb.get()), S_OK);
    QCOMPARE(e->UnregisterEndpointNotificationCallback(client.get()), S_OK);
}

void TstAudioEndpoints::clientUnregistersItselfInCallback()
{
    ComPtr<IMMDeviceEnumerator> e = enumerator();
    ComPtr<TestClient> client(new TestClient);
    // Only the first callback unregisters. Later calls see a value other than E_FAIL and leave it
    // as it is.
    std::atomic<HRESULT> unregistered{E_FAIL};
    // A raw pointer, so the hook does not hold a reference to its own client.
    TestClient *self = client.get();
    client->hook = [&, self](const QString &) {
        if (unregistered.load() == E_FAIL)
            unregistered = e->UnregisterEndpointNotificationCallback(self);
    };
    QCOMPARE(e->RegisterEndpointNotificationCallback(client.get()), S_OK);
    endpoints().setEnabled(headphones(), false);  // one state event; then nothing more
    endpoints().setEnabled(headphones(), true);
    QVERIFY(machine().waitIdle());
    QCOMPARE(unregistered.load(), S_OK);
    QCOMPARE(client->events(), QStringList{stateEvent(headphones(), DEVICE_STATE_DISABLED)});
    QCOMPARE(endpoints().notificationClientCount(), 0);
}

void TstAudioEndpoints::sinkReferencesAreBalanced()
{
    ComPtr<IMMDeviceEnumerator> e = enumerator();
    ComPtr<IAudioEndpointVolume> v = endpointVolume(speakers());
    ComPtr<TestClient> client(new TestClient);
    ComPtr<TestVolumeCallback> cb(new TestVolumeCallback);

    QCOMPARE(e->RegisterEndpointNotificationCallback(client.get()), S_OK);
    QCOMPARE(v->RegisterControlChangeNotify(cb.get()), S_OK);
    // 2 means the test's reference plus the one each registration took.
    QCOMPARE(client->refs(), ULONG(2));
    QCOMPARE(cb->refs(), ULONG(2));
    QCOMPARE(e->UnregisterEndpointNotificationCallback(client.get()), S_OK);
    QCOMPARE(v->UnregisterControlChangeNotify(cb.get()), S_OK);
    QCOMPARE(client->refs(), ULONG(1));
    QCOMPARE(cb->refs(), ULONG(1));
    // A second unregistration fails with E_NOTFOUND and must not release a reference it no longer
    // holds.
    QCOMPARE(e->UnregisterEndpointNotificationCallback(client.get()), E_NOTFOUND);
    QCOMPARE(client->refs(), ULONG(1));
    QCOMPARE(e->RegisterEndpointNotificationCallback(nullptr), E_POINTER);

    // Clearing the machine gives back what it held; the programs' own references stay theirs.
    QCOMPARE(e->RegisterEndpointNotificationCallback(client.get()), S_OK);
    QCOMPARE(v->RegisterControlChangeNotify(cb.get()), S_OK);
    // Registered again and then cleared. The machine gives back both registrations' references,
    // leaving 1 each for the test.
    machine().clear();
    QCOMPARE(client->refs(), ULONG(1));
    QCOMPARE(cb->refs(), ULONG(1));
    // The volume object outlives its endpoint; it answers, but as invalidated.
    float level = 0;
    // The volume object outlives its endpoint. It still answers, but every call reports
    // AUDCLNT_E_DEVICE_INVALIDATED.
    QCOMPARE(v->GetMasterVolumeLevelScalar(&level), AUDCLNT_E_DEVICE_INVALIDATED);
    QCOMPARE(v->SetMute(TRUE, nullptr), AUDCLNT_E_DEVICE_INVALIDATED);
    QCOMPARE(v->UnregisterControlChangeNotify(cb.get()), E_NOTFOUND);
}

// ============================================================================================
// Defaults, visibility and state
// ============================================================================================

void TstAudioEndpoints::hidingTheDefaultReelectsEachRole()
{
    ComPtr<TestClient> client(new TestClient);
    Registration registration(client.get());
    ComPtr<IPolicyConfig> policy;
    QCOMPARE(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfig, policy.outVoid()),
             S_OK);

    // Visibility 0 hides the speakers, which become disabled. Each render role moves to the
    // headphones, one event per role in console, multimedia, communications order.
    QCOMPARE(policy->SetEndpointVisibility(wide(speakers()).c_str(), 0), S_OK);
    QVERIFY(machine().waitIdle());
    QCOMPARE(client->events(), (QStringList{stateEvent(speakers(), DEVICE_STATE_DISABLED),
                                            defaultEvent(eRender, eConsole, headphones()),
                                            defaultEvent(eRender, eMultimedia, headphones()),
                                            defaultEvent(eRender, eCommunications, headphones())}));
    QVERIFY(client->allOnDispatcher());
    QCOMPARE(endpoints().state(speakers()), DWORD(DEVICE_STATE_DISABLED));
    QCOMPARE(defaultId(eRender, eMultimedia), headphones());
    // The capture defaults did not move.
    QCOMPARE(defaultId(eCapture, eConsole), usbMicrophone());
}

void TstAudioEndpoints::hidingTheLastEndpointLeavesNoDefault()
{
    emptyMachine();
    const QString only = endpoints().add(spec(eCapture, QStringLiteral("only")));
    ComPtr<TestClient> client(new TestClient);
    Registration registration(client.get());
    // With no active capture endpoint left, each role is reported with a null id.
    endpoints().setEnabled(only, false);
    QVERIFY(machine().waitIdle());
    QCOMPARE(client->events(), (QStringList{stateEvent(only, DEVICE_STATE_DISABLED),
                                            defaultEvent(eCapture, eConsole, QString()),
                                            defaultEvent(eCapture, eMultimedia, QString()),
                                            defaultEvent(eCapture, eCommunications, QString())}));
    QCOMPARE(defaultId(eCapture, eConsole), QString());
}

void TstAudioEndpoints::showing_data()
{
    QTest::addColumn<bool>("promote");
    QTest::newRow("default stays") << false;
    QTest::newRow("shown endpoint promoted") << true;
}

void TstAudioEndpoints::showing()
{
    QFETCH(bool, promote);
    const QString stream = endpoints().findByDescription(eCapture, QStringLiteral("lumeko - Stream"));
    // Hidden before the client registers, so that state change is not among the events checked.
    endpoints().setEnabled(stream, false);
    // Decides whether showing an endpoint also makes it the default for all roles of its flow.
    endpoints().setPromoteOnShow(promote);
    ComPtr<TestClient> client(new TestClient);
    Registration registration(client.get());
    ComPtr<IPolicyConfigVista> policy;
    QCOMPARE(CoCreateInstance(CLSID_PolicyConfigVista, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfigVista,
                              policy.outVoid()),
             S_OK);

    // The older policy form shows the endpoint just as the current form does.
    QCOMPARE(policy->SetEndpointVisibility(wide(stream).c_str(), 1), S_OK);
    QVERIFY(machine().waitIdle());
    QStringList expected{stateEvent(stream, DEVICE_STATE_ACTIVE)};
    if (promote) {
        for (ERole role : {eConsole, eMultimedia, eCommunications})
            expected << defaultEvent(eCapture, role, stream);
    }
    QCOMPARE(client->events(), expected);
    QCOMPARE(defaultId(eCapture, eCommunications), promote ? stream : usbMicrophone());
    QCOMPARE(enumerate(eCapture, DEVICE_STATE_ACTIVE).contains(stream), true);
}

void TstAudioEndpoints::visibilityWithoutChange()
{
    const QString chat = endpoints().findByDescription(eRender, QStringLiteral("lumeko - Chat"));
    ComPtr<TestClient> client(new TestClient);
    Registration registration(client.get());
    ComPtr<IPolicyConfig> policy;
    QCOMPARE(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfig, policy.outVoid()),
             S_OK);

    // Showing an endpoint that is already shown succeeds, as does hiding twice below; an unknown
    // or empty id is E_NOTFOUND.
    QCOMPARE(policy->SetEndpointVisibility(wide(chat).c_str(), 1), S_OK);  // already shown
    QCOMPARE(policy->SetEndpointVisibility(L"{0.0.0.00000000}.{11111111-2222-3333-4444-555555555555}", 0),
             E_NOTFOUND);
    QCOMPARE(policy->SetEndpointVisibility(L"", 0), E_NOTFOUND);
    // An unplugged endpoint hidden stays unplugged: its state does not change.
    endpoints().setPlugged(chat, false);
    QVERIFY(machine().waitIdle());
    // Drops the state event from unplugging, so only what the hiding calls send is checked.
    client->clearEvents();
    QCOMPARE(policy->SetEndpointVisibility(wide(chat).c_str(), 0), S_OK);
    QCOMPARE(policy->SetEndpointVisibility(wide(chat).c_str(), 0), S_OK);
    QVERIFY(machine().waitIdle());
    QVERIFY(client->events().isEmpty());
    // Both hides kept the unplugged state, so neither one sent an event.
    QCOMPARE(endpoints().state(chat), DWORD(DEVICE_STATE_UNPLUGGED));
    // Plugged in again, it is hidden.
    endpoints().setPlugged(chat, true);
    // The hiding was kept while unplugged: plugging back in gives disabled, not active.
    QCOMPARE(endpoints().state(chat), DWORD(DEVICE_STATE_DISABLED));

    const QVector<sim::PolicyCall> calls = endpoints().policyCalls();
    // Five policy calls: show, unknown id, empty id, hide, hide. calls[1] is the unknown id, and
    // calls[3] the first hide with argument 0.
    QCOMPARE(calls.size(), 5);
    QCOMPARE(calls[1].result, E_NOTFOUND);
    QCOMPARE(calls[3].argument, 0);
}

void TstAudioEndpoints::setDefaultEndpoint_data()
{
    QTest::addColumn<bool>("coupled");
    QTest::addColumn<int>("role");
    QTest::addColumn<QList<int>>("changedRoles");
    // Uncoupled, only the requested role moves. Coupled, all three move whichever role is asked,
    // reported in console, multimedia, communications order.
    QTest::newRow("console") << false << int(eConsole) << QList<int>{eConsole};
    QTest::newRow("communications") << false << int(eCommunications) << QList<int>{eCommunications};
    QTest::newRow("coupled") << true << int(eConsole) << QList<int>{eConsole, eMultimedia, eCommunications};
    QTest::newRow("coupled from communications")
        << true << int(eCommunications) << QList<int>{eConsole, eMultimedia, eCommunications};
}

void TstAudioEndpoints::setDefaultEndpoint()
{
    QFETCH(bool, coupled);
    QFETCH(int, role);
    QFETCH(QList<int>, changedRoles);

    endpoints().setCoupledRoles(coupled);
    const QString gaming = endpoints().findByDescription(eRender, QStringLiteral("lumeko - Gaming"));
    ComPtr<TestClient> client(new TestClient);
    Registration registration(client.get());
    ComPtr<IPolicyConfig> policy;
    QCOMPARE(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfig, policy.outVoid()),
             S_OK);

    QCOMPARE(policy->SetDefaultEndpoint(wide(gaming).c_str(), static_cast<ERole>(role)), S_OK);
    // Setting the same default again succeeds and sends no further events.
    QCOMPARE(policy->SetDefaultEndpoint(wide(gaming).c_str(), static_cast<ERole>(role)), S_OK);  // no change
    QVERIFY(machine().waitIdle());
    QStringList expected;
    for (int r : changedRoles)
        expected << defaultEvent(eRender, static_cast<ERole>(r), gaming);
    QCOMPARE(client->events(), expected);
    // Roles that did not move still point at the speakers.
    for (ERole r : {eConsole, eMultimedia, eCommunications})
        QCOMPARE(defaultId(eRender, r), changedRoles.contains(r) ? gaming : speakers());

    // Only an active endpoint can be the default.
    endpoints().setEnabled(headphones(), false);
    QVERIFY(machine().waitIdle());
    client->clearEvents();
    // A disabled endpoint is refused with E_INVALIDARG and an unknown id with E_NOTFOUND. Neither
    // sends an event.
    QCOMPARE(policy->SetDefaultEndpoint(wide(headphones()).c_str(), eConsole), E_INVALIDARG);
    QCOMPARE(policy->SetDefaultEndpoint(L"{0.0.0.00000000}.{11111111-2222-3333-4444-555555555555}", eConsole),
             E_NOTFOUND);
    QVERIFY(machine().waitIdle());
    QVERIFY(client->events().isEmpty());
}

void TstAudioEndpoints::rolesMoveSeparately()
{
    // Another program made the headphones the communications default.
    QVERIFY(endpoints().setDefault(eRender, eCommunications, headphones()));
    QVERIFY(!endpoints().setDefault(eRender, eConsole, usbMicrophone()));  // wrong flow
    const QString aux = endpoints().findByDescription(eRender, QStringLiteral("lumeko - Aux"));
    ComPtr<TestClient> client(new TestClient);
    Registration registration(client.get());

    // Disabling the speakers moves only the two roles they still held to the headphones. Disabling
    // the headphones then moves all three roles to Aux.
    endpoints().setEnabled(speakers(), false);
    endpoints().setEnabled(headphones(), false);
    QVERIFY(machine().waitIdle());
    QCOMPARE(client->events(), (QStringList{stateEvent(speakers(), DEVICE_STATE_DISABLED),
                                            defaultEvent(eRender, eConsole, headphones()),
                                            defaultEvent(eRender, eMultimedia, headphones()),
                                            stateEvent(headphones(), DEVICE_STATE_DISABLED),
                                            defaultEvent(eRender, eConsole, aux),
                                            defaultEvent(eRender, eMultimedia, aux),
                                            defaultEvent(eRender, eCommunications, aux)}));
}

void TstAudioEndpoints::addAndRemove()
{
    emptyMachine();
    ComPtr<TestClient> client(new TestClient);
    Registration registration(client.get());

    const QString guid = QStringLiteral("{0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9}");
    // With a GUID given, the id is the capture prefix followed by that GUID as written.
    const QString a = endpoints().add(spec(eCapture, QStringLiteral("first"), guid));
    QCOMPARE(a, QStringLiteral("{0.0.1.00000000}.") + guid);
    // The same GUID again, in any case, is refused.
    QCOMPARE(endpoints().add(spec(eCapture, QStringLiteral("again"), guid.toUpper())), QString());
    const QString b = endpoints().add(spec(eCapture, QStringLiteral("second")));
    QVERIFY(endpoints().remove(a));
    QVERIFY(machine().waitIdle());
    // The first endpoint added to an empty flow takes all three roles. Removing it hands them to b
    // after its "removed" event.
    QCOMPARE(client->events(), (QStringList{QStringLiteral("added ") + a, defaultEvent(eCapture, eConsole, a),
                                            defaultEvent(eCapture, eMultimedia, a),
                                            defaultEvent(eCapture, eCommunications, a), QStringLiteral("added ") + b,
                                            QStringLiteral("removed ") + a, defaultEvent(eCapture, eConsole, b),
                                            defaultEvent(eCapture, eMultimedia, b),
                                            defaultEvent(eCapture, eCommunications, b)}));
    // Core Audio forgot it; its registry key stays unless asked.
    QVERIFY(!device(a));
    // This looks the key up with the HKLM short form of the root, which keyExists accepts too.
    QVERIFY(machine().registry().keyExists(
        QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\"
                       "{0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9}")));
    const QString bKey = endpoints().registryPath(b);
    // Passing true removes the registry key as well. Removing the same endpoint again then fails.
    QVERIFY(endpoints().remove(b, true));
    QVERIFY(!machine().registry().keyExists(bKey));
    QVERIFY(!endpoints().remove(b));
}

void TstAudioEndpoints::stateFollowsFlags_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<bool>("plugged");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<DWORD>("state");
    // The state follows from the flags: not present wins over unplugged, which wins over disabled.
    // For example, hidden and unplugged reads as unplugged.
    QTest::newRow("unplugged") << true << false << true << DWORD(DEVICE_STATE_UNPLUGGED);
    QTest::newRow("hidden") << true << true << false << DWORD(DEVICE_STATE_DISABLED);
    QTest::newRow("hidden and unplugged") << true << false << false << DWORD(DEVICE_STATE_UNPLUGGED);
    QTest::newRow("gone") << false << true << true << DWORD(DEVICE_STATE_NOTPRESENT);
    QTest::newRow("gone and unplugged") << false << false << false << DWORD(DEVICE_STATE_NOTPRESENT);
}

void TstAudioEndpoints::stateFollowsFlags()
{
    QFETCH(bool, present);
    QFETCH(bool, plugged);
    QFETCH(bool, enabled);
    QFETCH(DWORD, state);

    const QString id = usbMicrophone();
    const QString next = endpoints().findByDescription(eCapture, QStringLiteral("lumeko - Microphone"));
    ComPtr<TestClient> client(new TestClient);
    Registration registration(client.get());
    // Flags are set in a fixed order. Only the final state is checked, with its last state event.
    endpoints().setEnabled(id, enabled);
    endpoints().setPresent(id, present);
    endpoints().setPlugged(id, plugged);
    QVERIFY(machine().waitIdle());

    QCOMPARE(endpoints().state(id), state);
    DWORD read = 0;
    QCOMPARE(device(id)->GetState(&read), S_OK);
    QCOMPARE(read, state);
    const QStringList events = client->events();
    QCOMPARE(events.filter(QStringLiteral("state ")).last(), stateEvent(id, state));
    // Leaving the active state gave the defaults away once.
    QCOMPARE(events.filter(QStringLiteral("default ")),
             (QStringList{defaultEvent(eCapture, eConsole, next), defaultEvent(eCapture, eMultimedia, next),
                          defaultEvent(eCapture, eCommunications, next)}));

    // Back to active: one state event, and no default moves (the slots are taken).
    client->clearEvents();
    // Setting the flags back may send several state events. Only the last one, active, is checked,
    // and the defaults stay with the endpoint that took them.
    endpoints().setPresent(id, true);
    endpoints().setPlugged(id, true);
    endpoints().setEnabled(id, true);
    QVERIFY(machine().waitIdle());
    QCOMPARE(client->events().last(), stateEvent(id, DEVICE_STATE_ACTIVE));
    QVERIFY(client->events().filter(QStringLiteral("default ")).isEmpty());
}

// ============================================================================================
// Policy forms
// ============================================================================================

void TstAudioEndpoints::policyFormsServeTheirSlots_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("defaultSlot");
    QTest::addColumn<int>("visibilitySlot");
    // The slot numbers each form serves. The older form's are one lower.
    QTest::newRow("current") << "current" << 13 << 14;
    QTest::newRow("older") << "older" << 12 << 13;
}

void TstAudioEndpoints::policyFormsServeTheirSlots()
{
    QFETCH(QString, form);
    QFETCH(int, defaultSlot);
    QFETCH(int, visibilitySlot);

    const bool current = form == QLatin1String("current");
    const CLSID &clsid = current ? CLSID_PolicyConfig : CLSID_PolicyConfigVista;
    const IID &iid = current ? IID_IPolicyConfig : IID_IPolicyConfigVista;
    const IID &otherIid = current ? IID_IPolicyConfigVista : IID_IPolicyConfig;
    ComPtr<IUnknown> policy;
    QCOMPARE(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, policy.outVoid()), S_OK);
    void *other = reinterpret_cast<void *>(uintptr_t(1));
    // Each form's object refuses the other form's IID, and the sentinel is nulled.
    QCOMPARE(policy->QueryInterface(otherIid, &other), E_NOINTERFACE);
    QVERIFY(!other);

    const QString media = endpoints().findByDescription(eRender, QStringLiteral("lumeko - Media"));
    const std::wstring id = wide(media);
    // Calls go through the slot numbers as the programs make them, not through named methods.
    QCOMPARE(slotFunction<SetVisibilitySlot>(policy.get(), visibilitySlot)(policy.get(), id.c_str(), 0), S_OK);
    QCOMPARE(endpoints().state(media), DWORD(DEVICE_STATE_DISABLED));
    QCOMPARE(slotFunction<SetVisibilitySlot>(policy.get(), visibilitySlot)(policy.get(), id.c_str(), 1), S_OK);
    QCOMPARE(slotFunction<SetDefaultSlot>(policy.get(), defaultSlot)(policy.get(), id.c_str(), eConsole), S_OK);
    QCOMPARE(endpoints().defaultEndpoint(eRender, eConsole), media);

    const QVector<sim::PolicyCall> calls = endpoints().policyCalls();
    // Each slot call is recorded with its form, slot, endpoint, argument and result, and none is
    // marked unexpected.
    QCOMPARE(calls.size(), 3);
    const int slotNumbers[] = {visibilitySlot, visibilitySlot, defaultSlot};
    const int arguments[] = {0, 1, eConsole};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(calls[i].form, form);
        QCOMPARE(calls[i].slot, slotNumbers[i]);
        QCOMPARE(calls[i].endpointId, media);
        QCOMPARE(calls[i].argument, arguments[i]);
        QCOMPARE(calls[i].result, S_OK);
        QCOMPARE(calls[i].unexpected, false);
    }
    const QString function = current ? QStringLiteral("IPolicyConfig::SetEndpointVisibility")
                                     : QStringLiteral("IPolicyConfigVista::SetEndpointVisibility");
    // Each form is traced under its own interface name, once per visibility call.
    QCOMPARE(machine().trace().count(function), 2);
}

void TstAudioEndpoints::fillerSlotsAreUnexpected()
{
    ComPtr<IPolicyConfig> current;
    ComPtr<IPolicyConfigVista> older;
    QCOMPARE(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfig, current.outVoid()),
             S_OK);
    QCOMPARE(CoCreateInstance(CLSID_PolicyConfigVista, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfigVista,
                              older.outVoid()),
             S_OK);
    // Filler slots answer E_NOTIMPL and are recorded as unexpected, with their slot numbers 3, 12
    // and 11.
    QCOMPARE(current->Unused3(), E_NOTIMPL);
    QCOMPARE(current->Unused12(), E_NOTIMPL);
    QCOMPARE(older->Unused11(), E_NOTIMPL);

    const QVector<sim::PolicyCall> calls = endpoints().policyCalls();
    QCOMPARE(calls.size(), 3);
    QCOMPARE(calls[0].slot, 3);
    QCOMPARE(calls[1].slot, 12);
    QCOMPARE(calls[2].form, QStringLiteral("older"));
    QCOMPARE(calls[2].slot, 11);
    for (const sim::PolicyCall &c : calls) {
        QVERIFY(c.unexpected);
        QCOMPARE(c.result, E_NOTIMPL);
    }
}

void TstAudioEndpoints::removedPolicyClass()
{
    // Only the current class goes; the older class is still registered and keeps working.
    machine().com().unregisterClass(CLSID_PolicyConfig);
    void *p = reinterpret_cast<void *>(uintptr_t(1));
    QCOMPARE(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfig, &p),
             REGDB_E_CLASSNOTREG);
    QVERIFY(!p);
    ComPtr<IPolicyConfigVista> older;
    QCOMPARE(CoCreateInstance(CLSID_PolicyConfigVista, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfigVista,
                              older.outVoid()),
             S_OK);
    QCOMPARE(older->SetEndpointVisibility(wide(headphones()).c_str(), 0), S_OK);
    QCOMPARE(endpoints().policyCalls().last().form, QStringLiteral("older"));

    // reset() registers the removed class again, so later tests see the whole class table.
    machine().reset();
    QVERIFY(machine().com().isRegistered(CLSID_PolicyConfig));
}

// ============================================================================================
// Registry mirror
// ============================================================================================

void TstAudioEndpoints::registryMirrorFollowsModel()
{
    const QString id = speakers();
    const QString key = endpoints().registryPath(id);
    const QString properties = key + QStringLiteral("\\Properties");
    const QString acceleration = QStringLiteral("{b3f8fa53-0004-438e-9003-51a46e139bfc},25");
    // Reads DeviceState through QSettings each time, so every step sees the registry as it is
    // after that step.
    const auto deviceState = [&] {
        return openNativeSettings(QStringLiteral("\\") + key)->value(QStringLiteral("DeviceState")).toString();
    };
    QCOMPARE(deviceState(), QStringLiteral("1"));
    QCOMPARE(machine().registry().stringValue(properties, QStringLiteral("{b3f8fa53-0004-438e-9003-51a46e139bfc},6")),
             QStringLiteral("Realtek(R) Audio"));

    // A program's write stays, whatever the endpoint does later.
    machine().registry().setBinary(properties, acceleration, QByteArray("\x0b\0\0\0\x01\0\0\0\0\0\0\0", 12));
    // Each step calls one setter through a member pointer, with the DeviceState text expected
    // after it. For example, unplugging a hidden endpoint gives "8", and only the last step
    // returns to "1".
    const struct {
        void (sim::AudioEndpoints::*set)(const QString &, bool);
        bool value;
        const char *state;
    } steps[] = {{&sim::AudioEndpoints::setEnabled, false, "2"},  {&sim::AudioEndpoints::setPlugged, false, "8"},
                 {&sim::AudioEndpoints::setPresent, false, "4"},  {&sim::AudioEndpoints::setPresent, true, "8"},
                 {&sim::AudioEndpoints::setPlugged, true, "2"},   {&sim::AudioEndpoints::setEnabled, true, "1"}};
    for (const auto &step : steps) {
        (endpoints().*step.set)(id, step.value);
        QCOMPARE(deviceState(), QLatin1String(step.state));
    }
    // The program's binary value is still all 12 bytes after every state change.
    QCOMPARE(machine().registry().value(properties, acceleration)->data.size(), 12);

    endpoints().setProperty(id, PKEY_Device_DeviceDesc, QStringLiteral("Lautsprecher"));
    QCOMPARE(openNativeSettings(QStringLiteral("\\") + key)
                 ->value(QStringLiteral("Properties/{a45c254e-df1c-4efd-8020-67d146a850e0},2"))
                 .toString(),
             QStringLiteral("Lautsprecher"));
    // A raw edit of the registry is not Core Audio's view: the two may disagree.
    machine().registry().setString(properties, QStringLiteral("{a45c254e-df1c-4efd-8020-67d146a850e0},2"),
                                   QStringLiteral("Edited"));
    QCOMPARE(propertyText(device(id).get(), PKEY_Device_FriendlyName),
             QStringLiteral("Lautsprecher (Realtek(R) Audio)"));
    // The machine's own bookkeeping is not among the writes programs made.
    QCOMPARE(machine().registry().writes().size(), 3);  // MachineGuid seed, the two above
}

// ============================================================================================
// Injection and trace
// ============================================================================================

void TstAudioEndpoints::injectionSubjects_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QStringList>("failing");  // of the probes below

    const QString activate = QStringLiteral("IMMDevice::Activate");
    // An empty subject matches every call of the function.
    QTest::newRow("activate, any") << activate << QString()
                                   << QStringList{"activate speakers", "activate microphone"};
    QTest::newRow("activate, by interface") << activate << "IAudioEndpointVolume"
                                            << QStringList{"activate speakers", "activate microphone"};
    // The headset microphone's id, so only the microphone probe fails.
    QTest::newRow("activate, by endpoint") << activate << "{0.0.1.00000000}.{c899695f-25b7-41bd-ab8b-1cb43d26cf00}"
                                           << QStringList{"activate microphone"};
    // A subject naming an interface that no probe activates matches nothing, so every probe
    // succeeds.
    QTest::newRow("activate, other interface") << activate << "IAudioClient" << QStringList{};
    const QString getDefault = QStringLiteral("IMMDeviceEnumerator::GetDefaultAudioEndpoint");
    QTest::newRow("default, by flow") << getDefault << "eCapture" << QStringList{"default capture"};
    QTest::newRow("default, by role") << getDefault << "eCommunications"
                                      << QStringList{"default render communications"};
    QTest::newRow("enumerate, by flow") << "IMMDeviceEnumerator::EnumAudioEndpoints" << "eRender"
                                        << QStringList{"enumerate render"};
    QTest::newRow("value, by key") << "IPropertyStore::GetValue" << "{a45c254e-df1c-4efd-8020-67d146a850e0},2"
                                   << QStringList{"description"};
    // The subject "1" matches the collection item at index 1 only.
    QTest::newRow("item, by index") << "IMMDeviceCollection::Item" << "1" << QStringList{"second item"};
}

void TstAudioEndpoints::injectionSubjects()
{
    QFETCH(QString, function);
    QFETCH(QString, subject);
    QFETCH(QStringList, failing);

    // The rule stays armed for every matching call, not just the first.
    machine().injector().failAlways(function, E_ACCESSDENIED, 0, subject);
    ComPtr<IMMDeviceEnumerator> e = enumerator();
    ComPtr<IMMDevice> spk = device(speakers()), mic = device(usbMicrophone());
    const auto activates = [](IMMDevice *d) {
        ComPtr<IAudioEndpointVolume> v;
        return d->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, v.outVoid());
    };
    const auto getDefault = [&](EDataFlow flow, ERole role) {
        ComPtr<IMMDevice> d;
        return e->GetDefaultAudioEndpoint(flow, role, d.out());
    };
    const auto enumerates = [&](EDataFlow flow) {
        ComPtr<IMMDeviceCollection> c;
        return e->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, c.out());
    };
    const auto value = [&](const PROPERTYKEY &key) {
        ComPtr<IPropertyStore> store;
        spk->OpenPropertyStore(STGM_READ, store.out());
        PROPVARIANT v;
        PropVariantInit(&v);
        const HRESULT hr = store->GetValue(key, &v);
        PropVariantClear(&v);
        return hr;
    };
    const auto item = [&](UINT index) {
        ComPtr<IMMDeviceCollection> c;
        machine().injector().clear();  // the enumeration itself must work here
        e->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, c.out());
        // Armed again, so only the Item call itself is under the rule.
        machine().injector().failAlways(function, E_ACCESSDENIED, 0, subject);
        ComPtr<IMMDevice> d;
        return c->Item(index, d.out());
    };
    // Probe order is the order of the expected `failing` lists in the data rows.
    const QVector<QPair<QString, std::function<HRESULT()>>> probes = {
        {"activate speakers", [&] { return activates(spk.get()); }},
        {"activate microphone", [&] { return activates(mic.get()); }},
        {"default render console", [&] { return getDefault(eRender, eConsole); }},
        {"default render communications", [&] { return getDefault(eRender, eCommunications); }},
        {"default capture", [&] { return getDefault(eCapture, eConsole); }},
        {"enumerate render", [&] { return enumerates(eRender); }},
        {"enumerate capture", [&] { return enumerates(eCapture); }},
        {"description", [&] { return value(PKEY_Device_DeviceDesc); }},
        {"friendly name", [&] { return value(PKEY_Device_FriendlyName); }},
        {"first item", [&] { return item(0); }},
        {"second item", [&] { return item(1); }},
    };
    QStringList failed;
    for (const auto &probe : probes) {
        // Each probe either fails with the injected E_ACCESSDENIED or succeeds with S_OK; any
        // other result fails the test.
        const HRESULT hr = probe.second();
        if (hr == E_ACCESSDENIED)
            failed << probe.first;
        else
            QCOMPARE(hr, S_OK);
    }
    QCOMPARE(failed, failing);
}

void TstAudioEndpoints::injectedSuccessGivesEmptyResults()
{
    ComPtr<IMMDeviceEnumerator> e = enumerator();
    // An injected S_OK makes the call succeed with nothing in it: the capture collection counts 0.
    machine().injector().failOnce(QStringLiteral("IMMDeviceEnumerator::EnumAudioEndpoints"), S_OK, 0,
                                  QStringLiteral("eCapture"));
    ComPtr<IMMDeviceCollection> c;
    QCOMPARE(e->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, c.out()), S_OK);
    // The sentinel 99 shows GetCount really wrote the zero.
    UINT count = 99;
    QCOMPARE(c->GetCount(&count), S_OK);
    QCOMPARE(count, UINT(0));

    // Here too an injected S_OK gives an empty value: VT_EMPTY, with no text.
    machine().injector().failOnce(QStringLiteral("IPropertyStore::GetValue"), S_OK);
    VARTYPE vt = VT_LPWSTR;
    QCOMPARE(propertyText(device(speakers()).get(), PKEY_Device_FriendlyName, &vt), QString());
    QCOMPARE(vt, VARTYPE(VT_EMPTY));
}

void TstAudioEndpoints::injectedPolicyFailureChangesNothing()
{
    const QString id = headphones();
    // Armed before the call. The failing call changes nothing, sends nothing and is recorded with
    // its result.
    machine().injector().failOnce(QStringLiteral("IPolicyConfig::SetEndpointVisibility"), E_ACCESSDENIED, 0, id);
    ComPtr<TestClient> client(new TestClient);
    Registration registration(client.get());
    ComPtr<IPolicyConfig> policy;
    QCOMPARE(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfig, policy.outVoid()),
             S_OK);
    QCOMPARE(policy->SetEndpointVisibility(wide(id).c_str(), 0), E_ACCESSDENIED);
    QVERIFY(machine().waitIdle());
    QVERIFY(client->events().isEmpty());
    QCOMPARE(endpoints().state(id), DWORD(DEVICE_STATE_ACTIVE));
    QCOMPARE(endpoints().policyCalls().last().result, E_ACCESSDENIED);
    const sim::TraceRecord last =
        machine().trace().calls(QStringLiteral("IPolicyConfig::SetEndpointVisibility")).last();
    // Traced as the id and the visibility argument, separated by a space.
    QCOMPARE(last.args, id + QStringLiteral(" 0"));
    QCOMPARE(last.result, int64_t(E_ACCESSDENIED));
}

LUMEKO_TEST_MAIN(TstAudioEndpoints)
#include "tst_audioendpoints.moc"
