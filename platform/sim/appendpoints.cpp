/*
 * Answers the per-application default endpoint calls of a simulated Windows Runtime audio policy
 * factory, and supplies the Windows Runtime string functions that it and its callers use.
 * RoGetActivationFactory hands out a PolicyFactory when the class name matches and the factory
 * mode is not None. The factory's set and get methods forward to AppEndpoints. AppEndpoints keys
 * each application by a hash of its identity and keeps the endpoint path as a registry value under
 * kStore. Every set and get is logged in m_calls under m_mutex, failed ones too. A successful
 * multimedia set can then move the application's live sessions to the new endpoint.
 */
#include "appendpoints.h"

#include "comobject.h"
#include "machine.h"

#include <QCryptographicHash>
#include <QUuid>

namespace sim {

namespace {

// Root of the per-application store. Each application gets one subkey below it, named by subkey().
const QString kStore = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Multimedia\\Audio\\DefaultEndpoint");
// The only activatable class name RoGetActivationFactory accepts; any other name gets
// REGDB_E_CLASSNOTREG.
const QString kClassName = QStringLiteral("Windows.Media.Internal.AudioPolicyConfig");

// A Windows Runtime string: created ones are counted and freed; references live in their header.
struct SimString {
    // First field, so that WindowsGetStringRawBuffer and WindowsDeleteString can read the first
    // 32-bit word of any HSTRING. That word is kStringMagic for a created string and kStringMagic
    // + 1 for a reference header.
    uint32_t magic;
    bool reference;
    // Owns its own copy of the characters, so the caller's buffer may go once WindowsCreateString
    // returns; c_str() also supplies the terminating zero.
    std::wstring text;
};
constexpr uint32_t kStringMagic = 0x48535452;

// Subject text for injection checks and traces. Any role other than console and multimedia reads
// as "eCommunications", out-of-range values included.
const char *roleText(ERole role)
{
    return role == eConsole ? "eConsole" : role == eMultimedia ? "eMultimedia" : "eCommunications";
}

// Registry value name for a flow and role, each written as three zero-padded decimal digits. For
// example, eRender (0) with eMultimedia (1) gives "000_001".
QString valueName(EDataFlow flow, ERole role)
{
    return QStringLiteral("%1_%2").arg(int(flow), 3, 10, QLatin1Char('0')).arg(int(role), 3, 10, QLatin1Char('0'));
}

// COM face of AppEndpoints for one activation. It keeps no state but its owner, and it reads the
// factory mode on every query, so setFactory also affects objects already handed out. The base
// class is given the owner's m_liveFactories counter.
class PolicyFactory final : public ComObject<PolicyFactory, IAudioPolicyConfigFactory> {
public:
    explicit PolicyFactory(AppEndpoints &owner) : ComObject(owner.m_liveFactories), m_owner(owner) {}
    // Besides IUnknown, answers only the interface ID that matches the mode at query time: the
    // current IID in Current, the downlevel IID in Older, neither in None. Both IIDs get the same
    // interface pointer.
    void *interfaceFor(REFIID riid)
    {
        const AppEndpoints::Factory f = m_owner.factory();
        if (riid == IID_IUnknown || (f == AppEndpoints::Factory::Current && riid == IID_IAudioPolicyConfigFactory) ||
            (f == AppEndpoints::Factory::Older && riid == IID_IAudioPolicyConfigFactoryDownlevel))
            return static_cast<IAudioPolicyConfigFactory *>(this);
        return nullptr;
    }
    // Inspectable methods the simulation has no use for report E_NOTIMPL. GetTrustLevel answers
    // BaseTrust and tolerates a null pointer.
    HRESULT STDMETHODCALLTYPE GetIids(ULONG *, IID **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel *level) override
    {
        if (level)
            *level = BaseTrust;
        return S_OK;
    }
// Fills vtable slots 6 to 24, in order, with stubs returning E_NOTIMPL, so the two
// persisted-endpoint methods come after them.
#define LUMEKO_UNUSED_SLOT(n) \
    HRESULT STDMETHODCALLTYPE Unused##n() override { return E_NOTIMPL; }
    LUMEKO_UNUSED_SLOT(6) LUMEKO_UNUSED_SLOT(7) LUMEKO_UNUSED_SLOT(8) LUMEKO_UNUSED_SLOT(9) LUMEKO_UNUSED_SLOT(10)
    LUMEKO_UNUSED_SLOT(11) LUMEKO_UNUSED_SLOT(12) LUMEKO_UNUSED_SLOT(13) LUMEKO_UNUSED_SLOT(14) LUMEKO_UNUSED_SLOT(15)
    LUMEKO_UNUSED_SLOT(16) LUMEKO_UNUSED_SLOT(17) LUMEKO_UNUSED_SLOT(18) LUMEKO_UNUSED_SLOT(19) LUMEKO_UNUSED_SLOT(20)
    LUMEKO_UNUSED_SLOT(21) LUMEKO_UNUSED_SLOT(22) LUMEKO_UNUSED_SLOT(23) LUMEKO_UNUSED_SLOT(24)
#undef LUMEKO_UNUSED_SLOT

    HRESULT STDMETHODCALLTYPE SetPersistedDefaultAudioEndpoint(UINT32 processId, EDataFlow flow, ERole role,
                                                               HSTRING deviceId) override
    {
        // A null deviceId reads as length 0. set() then gets an empty path, which deletes the
        // stored value.
        UINT32 length = 0;
        PCWSTR raw = WindowsGetStringRawBuffer(deviceId, &length);
        return m_owner.set(processId, flow, role, QString::fromWCharArray(raw, static_cast<int>(length)));
    }
    HRESULT STDMETHODCALLTYPE GetPersistedDefaultAudioEndpoint(UINT32 processId, EDataFlow flow, ERole role,
                                                               HSTRING *deviceId) override
    {
        if (!deviceId)
            return E_POINTER;
        QString path;
        const HRESULT hr = m_owner.get(processId, flow, role, &path);
        // On success an empty path is answered with a null HSTRING, which is the empty string, and
        // not with a created one. On failure *deviceId is left as the caller passed it.
        if (SUCCEEDED(hr)) {
            const std::wstring w = path.toStdWString();
            *deviceId = nullptr;
            if (!w.empty())
                WindowsCreateString(w.c_str(), static_cast<UINT32>(w.size()), deviceId);
        }
        return hr;
    }

private:
    AppEndpoints &m_owner;
};

} // namespace

AppEndpoints::AppEndpoints(Machine &machine) : m_machine(machine) {}

void AppEndpoints::setFactory(Factory factory)
{
    QMutexLocker lock(&m_mutex);
    m_factory = factory;
}

AppEndpoints::Factory AppEndpoints::factory() const
{
    QMutexLocker lock(&m_mutex);
    return m_factory;
}

void AppEndpoints::setMoveSessions(bool move)
{
    QMutexLocker lock(&m_mutex);
    m_moveSessions = move;
}

// The identity the store is keyed by. A packaged process gives its package family name and
// application ID joined by '!'; any other process gives its image's NT path. A packaged process
// whose package is not found also falls back to the image path. An unknown pid gives an empty
// string, which set() rejects and endpointPath() answers with no path.
QString AppEndpoints::identity(uint32_t pid) const
{
    std::optional<Process> p = m_machine.processes().find(pid);
    if (!p)
        return QString();
    if (!p->packageFullName.isEmpty()) {
        if (std::optional<Package> package = m_machine.processes().package(p->packageFullName))
            return package->familyName + QLatin1Char('!') + package->appId;
    }
    return p->ntImagePath();
}

// Lowercases the identity, hashes its UTF-8 bytes with MD5 and reads the 16 bytes as a UUID in
// braces. So "App!Id" and "app!id" share one subkey.
QString AppEndpoints::subkey(const QString &identity) const
{
    const QByteArray hash = QCryptographicHash::hash(identity.toLower().toUtf8(), QCryptographicHash::Md5);
    return QUuid::fromRfc4122(hash).toString(QUuid::WithBraces);
}

// The checks run in order. An injected fault wins over everything. Next, an unknown application or
// a flow other than render or capture gives E_INVALIDARG. An empty path deletes the flow/role
// value. Any other path sets the subkey's default value to the identity and the flow/role value to
// the path. The call is logged and traced before any session moves.
HRESULT AppEndpoints::set(uint32_t pid, EDataFlow flow, ERole role, const QString &path)
{
    HRESULT hr = S_OK;
    const QString app = identity(pid);
    bool move = false;
    if (auto f = m_machine.injector().check("IAudioPolicyConfigFactory::SetPersistedDefaultAudioEndpoint",
                                            QLatin1String(roleText(role)))) {
        hr = f->result;
    } else if (app.isEmpty() || (flow != eRender && flow != eCapture)) {
        hr = E_INVALIDARG;
    } else {
        const QString key = kStore + QLatin1Char('\\') + subkey(app);
        if (path.isEmpty()) {
            m_machine.registry().deleteValue(key, valueName(flow, role));
        } else {
            m_machine.registry().setString(key, QString(), app);
            m_machine.registry().setString(key, valueName(flow, role), path);
        }
        // Only a successful multimedia set with a non-empty path moves sessions, and only while
        // moves are on. The flag is read under the mutex because setMoveSessions may run on
        // another thread.
        QMutexLocker lock(&m_mutex);
        move = m_moveSessions && role == eMultimedia && !path.isEmpty();
    }
    {
        QMutexLocker lock(&m_mutex);
        m_calls.append({true, pid, flow, role, path, hr});
    }
    m_machine.trace().record("IAudioPolicyConfigFactory::SetPersistedDefaultAudioEndpoint",
                             QStringLiteral("%1 %2 %3 %4").arg(pid).arg(int(flow)).arg(QLatin1String(roleText(role)), path), hr);
    if (move) {
        // The endpoint ID is the third '#'-separated field of the path: "a#b#{id}#c" gives "{id}".
        // A path with fewer fields gives an empty target, which is no endpoint of the flow, so
        // nothing moves.
        const QString target = path.split(QLatin1Char('#')).value(2);
        const QStringList ofFlow = m_machine.endpoints().ids(flow);
        for (const SessionInfo &s : m_machine.sessions().sessions()) {
            // Moves only this process's sessions that sit on another endpoint of the same flow,
            // and only when the target is itself a known endpoint of that flow.
            if (s.pid == pid && s.endpointId != target && ofFlow.contains(s.endpointId) && ofFlow.contains(target))
                m_machine.sessions().move(s.instanceIdentifier, target);
        }
    }
    return hr;
}

// An injected fault returns its result without reading the store. Otherwise *path gets the stored
// value, empty when there is none. The log keeps the answered path only when hr succeeded. Unlike
// set(), the flow is not checked.
HRESULT AppEndpoints::get(uint32_t pid, EDataFlow flow, ERole role, QString *path)
{
    HRESULT hr = S_OK;
    if (auto f = m_machine.injector().check("IAudioPolicyConfigFactory::GetPersistedDefaultAudioEndpoint",
                                            QLatin1String(roleText(role)))) {
        hr = f->result;
    } else {
        *path = endpointPath(pid, flow, role);
    }
    QMutexLocker lock(&m_mutex);
    m_calls.append({false, pid, flow, role, SUCCEEDED(hr) ? *path : QString(), hr});
    return hr;
}

// Looks the value up with no logging and no injection check. An unknown process or a missing value
// gives an empty string.
QString AppEndpoints::endpointPath(uint32_t pid, EDataFlow flow, ERole role) const
{
    const QString app = identity(pid);
    if (app.isEmpty())
        return QString();
    return m_machine.registry().stringValue(kStore + QLatin1Char('\\') + subkey(app), valueName(flow, role));
}

QVector<AppEndpointCall> AppEndpoints::calls() const
{
    // A copy of its own, not one that shares the list: the reader may be on another thread, and a
    // shared list would be copied by the reader while set() and get() grow it.
    QMutexLocker lock(&m_mutex);
    return m_calls.records();
}

int64_t AppEndpoints::callCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_calls.total();
}

void AppEndpoints::clearCalls()
{
    QMutexLocker lock(&m_mutex);
    m_calls.clear();
}

// Resets the log and both settings to their defaults; values already written to the registry stay.
void AppEndpoints::clear()
{
    QMutexLocker lock(&m_mutex);
    m_calls.clear();
    m_factory = Factory::Current;
    m_moveSessions = true;
}

} // namespace sim

using sim::Machine;

// Created strings live on the heap and are counted in m_liveStrings until WindowsDeleteString. The
// out pointer is nulled before anything else, so it is null on every failure. An injected fault is
// checked next. Length zero then succeeds with a null HSTRING, even when sourceString is null.
HRESULT WINAPI WindowsCreateString(PCWSTR sourceString, UINT32 length, HSTRING *string)
{
    if (!string)
        return E_INVALIDARG;
    *string = nullptr;
    if (auto f = Machine::instance().injector().check("WindowsCreateString"))
        return f->result;
    if (length == 0)
        return S_OK;  // the empty string is null
    if (!sourceString)
        return E_POINTER;
    auto *s = new sim::SimString{sim::kStringMagic, false, std::wstring(sourceString, length)};
    Machine::instance().appEndpoints().m_liveStrings.fetch_add(1);
    *string = reinterpret_cast<HSTRING>(s);
    return S_OK;
}

// A reference string allocates nothing. The caller's header becomes the HSTRING, and the text
// stays in the caller's buffer, which must be zero-terminated at sourceString[length]. A null
// header or out pointer gives E_INVALIDARG before *string is touched.
HRESULT WINAPI WindowsCreateStringReference(PCWSTR sourceString, UINT32 length, HSTRING_HEADER *hstringHeader,
                                            HSTRING *string)
{
    if (!string || !hstringHeader)
        return E_INVALIDARG;
    *string = nullptr;
    if (length == 0)
        return S_OK;
    if (!sourceString || sourceString[length] != 0)
        return E_INVALIDARG;
    // The header holds a pointer to the text and its length; the string is the header itself.
    static_assert(sizeof(HSTRING_HEADER) >= sizeof(void *) + sizeof(UINT32) * 2, "header room");
    // Layout in Reserved2: word 0 holds the reference marker, word 1 the length, and from byte 8
    // the text pointer, copied in with memcpy. The rest of the header stays zero.
    std::memset(hstringHeader, 0, sizeof(HSTRING_HEADER));
    uint32_t *words = reinterpret_cast<uint32_t *>(hstringHeader->Reserved.Reserved2);
    words[0] = sim::kStringMagic + 1;
    words[1] = length;
    std::memcpy(hstringHeader->Reserved.Reserved2 + 8, &sourceString, sizeof(sourceString));
    *string = reinterpret_cast<HSTRING>(hstringHeader);
    return S_OK;
}

// Tells the two kinds apart by the first 32-bit word. kStringMagic means a created SimString; any
// other value is read as a reference header. A null HSTRING gives an empty literal and length 0.
PCWSTR WINAPI WindowsGetStringRawBuffer(HSTRING string, UINT32 *length)
{
    if (!string) {
        if (length)
            *length = 0;
        return L"";
    }
    const uint32_t magic = *reinterpret_cast<const uint32_t *>(string);
    if (magic == sim::kStringMagic) {
        const auto *s = reinterpret_cast<const sim::SimString *>(string);
        if (length)
            *length = static_cast<UINT32>(s->text.size());
        return s->text.c_str();
    }
    const HSTRING_HEADER *h = reinterpret_cast<const HSTRING_HEADER *>(string);
    PCWSTR text = nullptr;
    std::memcpy(&text, h->Reserved.Reserved2 + 8, sizeof(text));
    if (length)
        *length = reinterpret_cast<const uint32_t *>(h->Reserved.Reserved2)[1];
    return text;
}

// Frees and uncounts only created strings. Null and reference strings need nothing and still
// return S_OK.
HRESULT WINAPI WindowsDeleteString(HSTRING string)
{
    if (string && *reinterpret_cast<const uint32_t *>(string) == sim::kStringMagic) {
        delete reinterpret_cast<sim::SimString *>(string);
        Machine::instance().appEndpoints().m_liveStrings.fetch_sub(1);
    }
    return S_OK;
}

// Reads the class name from the HSTRING and decides in order. An injected fault, whose subject is
// the IID text, wins. A wrong name or Factory::None gives REGDB_E_CLASSNOTREG. Otherwise a fresh
// PolicyFactory is queried for iid. Every call is traced with the name and the IID, and *factory
// is null on each failure path before the query.
HRESULT WINAPI RoGetActivationFactory(HSTRING activatableClassId, REFIID iid, void **factory)
{
    Machine &m = Machine::instance();
    if (!factory)
        return E_POINTER;
    *factory = nullptr;
    UINT32 length = 0;
    PCWSTR raw = WindowsGetStringRawBuffer(activatableClassId, &length);
    const QString name = QString::fromWCharArray(raw, static_cast<int>(length));
    HRESULT hr = S_OK;
    if (auto f = m.injector().check("RoGetActivationFactory", sim::guidToString(iid))) {
        hr = f->result;
    } else if (name != sim::kClassName || m.appEndpoints().factory() == sim::AppEndpoints::Factory::None) {
        hr = REGDB_E_CLASSNOTREG;
    } else {
        // The query's result is returned as it is, and the local reference is released either way.
        // With an unsupported IID, no object reaches the caller.
        auto *object = new sim::PolicyFactory(m.appEndpoints());
        hr = object->QueryInterface(iid, factory);
        object->Release();
    }
    m.trace().record("RoGetActivationFactory", name + QLatin1Char(' ') + sim::guidToString(iid), hr);
    return hr;
}
