/*
 * Keeps a registry of simulated audio sessions per endpoint and serves it to programs through COM
 * objects: a session manager handed out by the endpoints' activator, enumerators that hold a
 * snapshot of the listed sessions, and control objects that read one session's record. Tests
 * create sessions and change their state, name, icon or grouping through AudioSessions; each
 * change updates the shared record under one mutex and posts the matching IAudioSessionEvents
 * calls to the dispatcher's Sessions queue. Sessions are found by instance identifier, the newest
 * one winning. A session that is replaced, expired, disconnected or cleared stays readable through
 * objects already handed out, but is no longer listed. Registered sinks live in SinkSlots, which
 * are retired when they are unregistered or cleared.
 */
#include "audiosessions.h"

#include "audioendpoints.h"
#include "comobject.h"
#include "machine.h"
#include "sinkslot.h"

#include <QUuid>

const IID IID_IAudioSessionManager2 = {0x77AA99A0, 0x1BD6, 0x484F, {0x8B, 0xC7, 0x2C, 0x65, 0x4C, 0x9A, 0x9B, 0x6F}};
const IID IID_IAudioSessionEnumerator = {0xE2F5BB11, 0x0570, 0x40CA, {0xAC, 0xDD, 0x3A, 0xA0, 0x12, 0x77, 0xDE, 0xE8}};
const IID IID_IAudioSessionControl = {0xF4B1A599, 0x7266, 0x4319, {0xA8, 0xCA, 0xE7, 0x0A, 0xCB, 0x11, 0xE8, 0xCD}};
const IID IID_IAudioSessionControl2 = {0xBFB7FF88, 0x7239, 0x4FC9, {0x8F, 0xA2, 0x07, 0xC9, 0x50, 0xBE, 0x9C, 0x6D}};
const IID IID_IAudioSessionEvents = {0x24918ACC, 0x64B3, 0x37C1, {0x8C, 0xA9, 0x74, 0xA6, 0x6E, 0x99, 0x57, 0xA8}};
const IID IID_IAudioSessionNotification = {0x641DD20B, 0x4D41, 0x49CC, {0xAB, 0xA3, 0x17, 0x4B, 0x94, 0x77, 0xBB, 0x08}};
static const IID kIID_IAudioSessionManager = {0xBFA971F1, 0x4D5E, 0x40BB, {0x93, 0x5E, 0x96, 0x70, 0x39, 0xBF, 0xBE, 0xE4}};

namespace sim {

namespace {

// The shared state of one session. Clearing listed hides it from enumerators and sessions(), while
// controls that hold the pointer keep reading it. events holds the IAudioSessionEvents sinks
// registered through any control of the session.
struct SessionRecord {
    QString endpointId;
    SessionInfo info;
    bool listed = true;
    QVector<std::shared_ptr<SinkSlot>> events;
};
using SessionPtr = std::shared_ptr<SessionRecord>;

// Copies the text with its terminating null into CoTaskMemAlloc memory, which the COM caller
// frees. Returns null when the allocation fails, and getText turns that into E_OUTOFMEMORY. An
// empty string gives a one-wide-character buffer holding only the terminator.
LPWSTR taskString(const QString &text)
{
    const std::wstring w = text.toStdWString();
    LPWSTR out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
    if (out)
        std::wmemcpy(out, w.c_str(), w.size() + 1);
    return out;
}

} // namespace

// Every COM object of this file holds a reference to this state, so it must outlive them. live is
// handed to each object's ComObject base and is read by liveObjects.
struct AudioSessions::Impl {
    explicit Impl(Machine &m) : machine(m) {}
    Machine &machine;
    mutable QMutex mutex;
    QVector<SessionPtr> sessions;  // every session ever created and not cleared, in creation order
    QMap<QString, QVector<std::shared_ptr<SinkSlot>>> notifications;  // by endpoint ID
    std::atomic<int> live{0};

    SessionPtr findLocked(const QString &key) const
    {
        // The latest session of that identifier: a reopened session replaces the earlier one.
        for (auto it = sessions.crbegin(); it != sessions.crend(); ++it) {
            // Only the instance identifier is compared, so every key taken by the methods below is
            // an instance identifier, not a session identifier.
            if ((*it)->info.instanceIdentifier == key)
                return *it;
        }
        return nullptr;
    }
    // Posts a call to every events sink of the session (mutex held, so the order is kept).
    void eventsLocked(const SessionPtr &s, std::function<void(IAudioSessionEvents *)> call)
    {
        // A copy of its own, never sharing its data with the registry's list (see SinkList).
        const SinkList sinks(s->events.cbegin(), s->events.cend());
        // The sink list and the call are captured by value, because the job runs after this method
        // has returned and the mutex is free; each slot then delivers the call to its sink.
        machine.dispatcher().post(Dispatcher::Sessions, [sinks, call] {
            for (const std::shared_ptr<SinkSlot> &slot : sinks)
                slot->deliver<IAudioSessionEvents>(call);
        });
    }
    void createdLocked(const QString &endpointId, const SessionPtr &s);
    // Removes the sink's slot from the list (reached under the mutex) and retires it.
    void unregister(const std::function<QVector<std::shared_ptr<SinkSlot>> &()> &list, IUnknown *sink, HRESULT *hr);
};

namespace {

// A new control is made for each GetSession call and for each session notification. Controls of
// the same session share its events list, so a sink registered through one control can be
// unregistered through another.
class SessionControl final : public ComObject<SessionControl, IAudioSessionControl2> {
public:
    SessionControl(AudioSessions::Impl &d, SessionPtr s) : ComObject(d.live), m_d(d), m_s(std::move(s)) {}

    void *interfaceFor(REFIID riid)
    {
        if (riid == IID_IUnknown || riid == IID_IAudioSessionControl)
            return static_cast<IAudioSessionControl2 *>(this);
        if (riid == IID_IAudioSessionControl2) {
            // An injected failure with the subject "IAudioSessionControl2" refuses only this
            // interface; queries for IUnknown and IAudioSessionControl still succeed.
            if (m_d.machine.injector().check("IAudioSessionControl::QueryInterface", QStringLiteral("IAudioSessionControl2")))
                return nullptr;
            return static_cast<IAudioSessionControl2 *>(this);
        }
        return nullptr;
    }

    HRESULT STDMETHODCALLTYPE GetState(AudioSessionState *pRetVal) override
    {
        // The stored int is cast to AudioSessionState without a range check.
        return get("IAudioSessionControl::GetState", pRetVal,
                   [](const SessionInfo &i) { return static_cast<AudioSessionState>(i.state); });
    }
    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR *pRetVal) override
    {
        return getText("IAudioSessionControl::GetDisplayName", pRetVal, &SessionInfo::displayName);
    }
    HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR *pRetVal) override
    {
        return getText("IAudioSessionControl::GetIconPath", pRetVal, &SessionInfo::iconPath);
    }
    HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID *pRetVal) override
    {
        return get("IAudioSessionControl::GetGroupingParam", pRetVal, [](const SessionInfo &i) { return i.grouping; });
    }
    HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID, LPCGUID) override { return E_NOTIMPL; }
    // Registering the same sink twice adds two slots, and each unregister call removes only the
    // first match.
    HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents *sink) override
    {
        HRESULT hr = S_OK;
        if (!sink) {
            hr = E_POINTER;
        } else {
            QMutexLocker lock(&m_d.mutex);
            m_s->events.append(std::make_shared<SinkSlot>(sink));
        }
        // Traced under the instance identifier, including calls that end in E_POINTER.
        m_d.machine.trace().record("IAudioSessionControl::RegisterAudioSessionNotification", key(), hr);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents *sink) override
    {
        HRESULT hr = S_OK;
        SessionRecord *record = m_s.get();
        // The lambda lets unregister reach this session's list with the mutex held. m_s keeps the
        // record alive while the call runs.
        m_d.unregister([record]() -> QVector<std::shared_ptr<SinkSlot>> & { return record->events; }, sink, &hr);
        m_d.machine.trace().record("IAudioSessionControl::UnregisterAudioSessionNotification", key(), hr);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR *pRetVal) override
    {
        return getText("IAudioSessionControl2::GetSessionIdentifier", pRetVal, &SessionInfo::identifier);
    }
    HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR *pRetVal) override
    {
        return getText("IAudioSessionControl2::GetSessionInstanceIdentifier", pRetVal, &SessionInfo::instanceIdentifier);
    }
    HRESULT STDMETHODCALLTYPE GetProcessId(DWORD *pRetVal) override
    {
        return get("IAudioSessionControl2::GetProcessId", pRetVal, [](const SessionInfo &i) { return DWORD(i.pid); });
    }
    HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override
    {
        QMutexLocker lock(&m_d.mutex);
        return m_s->info.systemSounds ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL) override { return S_OK; }

private:
    // Takes the mutex itself, so it must not be called with the mutex held; get and getText call
    // it before they lock.
    QString key() const
    {
        QMutexLocker lock(&m_d.mutex);
        return m_s->info.instanceIdentifier;
    }
    // The order is a null pointer (E_POINTER, never injected), then injection with the instance
    // identifier as subject (its result returned, *out untouched), then a read under the mutex.
    template <class T, class Read>
    HRESULT get(const char *function, T *out, Read read)
    {
        if (!out)
            return E_POINTER;
        if (auto f = m_d.machine.injector().check(function, key()))
            return f->result;
        QMutexLocker lock(&m_d.mutex);
        *out = read(m_s->info);
        return S_OK;
    }
    // The text is copied under the mutex and allocated after the mutex is released. On an injected
    // failure *out is left as the caller passed it.
    HRESULT getText(const char *function, LPWSTR *out, QString SessionInfo::*field)
    {
        if (!out)
            return E_POINTER;
        if (auto f = m_d.machine.injector().check(function, key()))
            return f->result;
        QString text;
        {
            QMutexLocker lock(&m_d.mutex);
            text = m_s->info.*field;
        }
        *out = taskString(text);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    AudioSessions::Impl &m_d;
    SessionPtr m_s;
};

// Holds the sessions listed when it was made, so sessions created or delisted later change neither
// its count nor its indexes.
class SessionEnumerator final : public ComObject<SessionEnumerator, IAudioSessionEnumerator> {
public:
    SessionEnumerator(AudioSessions::Impl &d, QVector<SessionPtr> sessions)
        : ComObject(d.live), m_d(d), m_sessions(std::move(sessions))
    {
    }
    void *interfaceFor(REFIID riid)
    {
        return riid == IID_IUnknown || riid == IID_IAudioSessionEnumerator ? static_cast<IAudioSessionEnumerator *>(this)
                                                                            : nullptr;
    }
    HRESULT STDMETHODCALLTYPE GetCount(int *SessionCount) override
    {
        if (!SessionCount)
            return E_POINTER;
        *SessionCount = m_sessions.size();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl **Session) override
    {
        if (!Session)
            return E_POINTER;
        *Session = nullptr;
        // The subject is the index in decimal, e.g. "0" for the first. The check comes before the
        // range check, so an injected failure wins even for an index out of range.
        if (auto f = m_d.machine.injector().check("IAudioSessionEnumerator::GetSession", QString::number(index)))
            return f->result;
        if (index < 0 || index >= m_sessions.size())
            return E_INVALIDARG;
        // A new control object for every call, as Windows hands out.
        *Session = new SessionControl(m_d, m_sessions.at(index));
        return S_OK;
    }

private:
    AudioSessions::Impl &m_d;
    QVector<SessionPtr> m_sessions;
};

// One manager per activation, bound to the endpoint ID it was activated on.
class SessionManager final : public ComObject<SessionManager, IAudioSessionManager2> {
public:
    SessionManager(AudioSessions::Impl &d, QString endpointId) : ComObject(d.live), m_d(d), m_id(std::move(endpointId)) {}
    void *interfaceFor(REFIID riid)
    {
        // IAudioSessionManager2 derives from IAudioSessionManager, so both IDs are answered with
        // the same pointer.
        if (riid == IID_IUnknown || riid == kIID_IAudioSessionManager || riid == IID_IAudioSessionManager2)
            return static_cast<IAudioSessionManager2 *>(this);
        return nullptr;
    }
    HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID, DWORD, IAudioSessionControl **c) override
    {
        if (c)
            *c = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID, DWORD, ISimpleAudioVolume **v) override
    {
        if (v)
            *v = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator **SessionEnum) override
    {
        HRESULT hr = S_OK;
        if (!SessionEnum) {
            hr = E_POINTER;
        } else {
            *SessionEnum = nullptr;
            if (auto f = m_d.machine.injector().check("IAudioSessionManager2::GetSessionEnumerator", m_id)) {
                hr = f->result;
            } else {
                // Takes a snapshot under the mutex, in creation order, of the listed sessions of
                // this endpoint only. The enumerator is built after the mutex is released.
                QVector<SessionPtr> listed;
                {
                    QMutexLocker lock(&m_d.mutex);
                    for (const SessionPtr &s : m_d.sessions) {
                        if (s->listed && s->endpointId == m_id)
                            listed.append(s);
                    }
                }
                *SessionEnum = new SessionEnumerator(m_d, listed);
            }
        }
        m_d.machine.trace().record("IAudioSessionManager2::GetSessionEnumerator", m_id, hr);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification *sink) override
    {
        HRESULT hr = S_OK;
        if (!sink) {
            hr = E_POINTER;
        } else {
            QMutexLocker lock(&m_d.mutex);
            // Notification sinks are kept per endpoint ID, so every manager of the same endpoint
            // shares one list.
            m_d.notifications[m_id].append(std::make_shared<SinkSlot>(sink));
        }
        m_d.machine.trace().record("IAudioSessionManager2::RegisterSessionNotification", m_id, hr);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification *sink) override
    {
        HRESULT hr = S_OK;
        AudioSessions::Impl *d = &m_d;
        const QString id = m_id;
        // notifications[id] inserts an empty list for an endpoint that has none; the search then
        // finds nothing and the call returns E_INVALIDARG.
        m_d.unregister([d, id]() -> QVector<std::shared_ptr<SinkSlot>> & { return d->notifications[id]; }, sink, &hr);
        m_d.machine.trace().record("IAudioSessionManager2::UnregisterSessionNotification", m_id, hr);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE RegisterDuckNotification(LPCWSTR, IAudioVolumeDuckNotification *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterDuckNotification(IAudioVolumeDuckNotification *) override { return E_NOTIMPL; }

private:
    AudioSessions::Impl &m_d;
    QString m_id;
};

} // namespace

// Matches the slot by the exact pointer passed at registration and removes the first match under
// the mutex. The slot is retired after the mutex is released, and retire is told whether this
// thread is not the dispatcher's.
void AudioSessions::Impl::unregister(const std::function<QVector<std::shared_ptr<SinkSlot>> &()> &listOf,
                                     IUnknown *sink, HRESULT *hr)
{
    std::shared_ptr<SinkSlot> slot;
    {
        QMutexLocker lock(&mutex);
        QVector<std::shared_ptr<SinkSlot>> &list = listOf();
        for (int i = 0; i < list.size(); ++i) {
            if (list.at(i)->sink() == sink) {
                slot = list.takeAt(i);
                break;
            }
        }
    }
    // A sink that was never registered, or was already removed, gives E_INVALIDARG; otherwise hr
    // stays as the caller set it.
    if (!slot) {
        *hr = E_INVALIDARG;
        return;
    }
    slot->retire(!machine.dispatcher().isDispatcherThread());
}

// Snapshots the endpoint's notification sinks now, so a sink registered after this call does not
// get this session. Each sink gets a control of its own, released once OnSessionCreated returns,
// so a sink that keeps it must AddRef. A null s gives OnSessionCreated a null control.
void AudioSessions::Impl::createdLocked(const QString &endpointId, const SessionPtr &s)
{
    const QVector<std::shared_ptr<SinkSlot>> registered = notifications.value(endpointId);
    const SinkList sinks(registered.cbegin(), registered.cend());
    Impl *self = this;
    machine.dispatcher().post(Dispatcher::Sessions, [self, sinks, s] {
        for (const std::shared_ptr<SinkSlot> &slot : sinks) {
            slot->deliver<IAudioSessionNotification>([self, s](IAudioSessionNotification *n) {
                IAudioSessionControl *control = s ? new SessionControl(*self, s) : nullptr;
                n->OnSessionCreated(control);
                if (control)
                    control->Release();
            });
        }
    });
}

AudioSessions::AudioSessions(Machine &machine) : d(std::make_unique<Impl>(machine)) {}

AudioSessions::~AudioSessions() = default;

void AudioSessions::registerActivator(AudioEndpoints &endpoints)
{
    Impl *impl = d.get();
    // A new object starts with one reference, as GetSession hands one out directly. Releasing it
    // after QueryInterface therefore leaves the caller the only reference on success, and frees
    // the object on failure.
    endpoints.addActivator(IID_IAudioSessionManager2, QStringLiteral("IAudioSessionManager2"),
                           DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED | DEVICE_STATE_UNPLUGGED,
                           AUDCLNT_E_DEVICE_INVALIDATED, [impl](const QString &id, REFIID iid, void **pp) {
                               SessionManager *m = new SessionManager(*impl, id);
                               const HRESULT hr = m->QueryInterface(iid, pp);
                               m->Release();
                               return hr;
                           });
}

QString AudioSessions::create(const QString &endpointId, const SessionSpec &spec, bool notify)
{
    auto s = std::make_shared<SessionRecord>();
    s->endpointId = endpointId;
    SessionInfo &i = s->info;
    i.endpointId = endpointId;
    i.pid = spec.pid;
    i.displayName = spec.displayName;
    i.iconPath = spec.iconPath;
    i.grouping = spec.grouping;
    i.state = spec.state;
    i.systemSounds = spec.systemSounds;
    i.identifier = spec.identifier;
    // An empty identifier is built as the endpoint ID, '|', the process's NT image path ("#" for
    // system sounds, empty when the pid is unknown), "%b", then a new braced upper-case GUID. For
    // endpoint "E" with an unknown pid 42, this gives "E|%b{GUID}", and the instance identifier
    // below becomes "E|%b{GUID}|1%b42". Built identifiers never repeat, so a session is replaced
    // only when a test supplies an identifier or instance identifier.
    if (i.identifier.isEmpty()) {
        const std::optional<Process> p = d->machine.processes().find(spec.pid);
        const QString image = spec.systemSounds ? QStringLiteral("#") : (p ? p->ntImagePath() : QString());
        i.identifier = endpointId + QLatin1Char('|') + image + QStringLiteral("%b") +
                       QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
    }
    i.instanceIdentifier = spec.instanceIdentifier.isEmpty()
                               ? i.identifier + QStringLiteral("|1%b") + QString::number(spec.pid)
                               : spec.instanceIdentifier;
    // The process lookup above runs before the mutex is taken.
    QMutexLocker lock(&d->mutex);
    // A later session with the same instance identifier replaces the earlier one's listing.
    if (SessionPtr old = d->findLocked(i.instanceIdentifier))
        old->listed = false;
    d->sessions.append(s);
    // With notify false the session is created silently; notifySessionCreated can announce it
    // later.
    if (notify)
        d->createdLocked(endpointId, s);
    return i.instanceIdentifier;
}

// Announces the last listed session of the endpoint. When nullControl is set, or no session is
// listed, the sinks get a null control.
void AudioSessions::notifySessionCreated(const QString &endpointId, bool nullControl)
{
    QMutexLocker lock(&d->mutex);
    SessionPtr s;
    if (!nullControl) {
        for (const SessionPtr &c : d->sessions) {
            if (c->listed && c->endpointId == endpointId)
                s = c;
        }
    }
    d->createdLocked(endpointId, s);
}

// An unknown key returns false and sends nothing. Expired delists the session. The event is posted
// even when the state does not change.
bool AudioSessions::setState(const QString &key, int state)
{
    QMutexLocker lock(&d->mutex);
    SessionPtr s = d->findLocked(key);
    if (!s)
        return false;
    s->info.state = state;
    if (state == AudioSessionStateExpired)
        s->listed = false;
    d->eventsLocked(s, [state](IAudioSessionEvents *e) { e->OnStateChanged(static_cast<AudioSessionState>(state)); });
    return true;
}

// Sends any raw value without storing it, so GetState keeps answering the stored state.
void AudioSessions::sendState(const QString &key, int rawState)
{
    QMutexLocker lock(&d->mutex);
    if (SessionPtr s = d->findLocked(key))
        d->eventsLocked(s, [rawState](IAudioSessionEvents *e) { e->OnStateChanged(static_cast<AudioSessionState>(rawState)); });
}

bool AudioSessions::rename(const QString &key, const QString &name, const GUID &context)
{
    QMutexLocker lock(&d->mutex);
    SessionPtr s = d->findLocked(key);
    if (!s)
        return false;
    s->info.displayName = name;
    const std::wstring w = name.toStdWString();
    // The wide copy is captured by value, so the pointer handed to each sink stays valid for its
    // call.
    d->eventsLocked(s, [w, context](IAudioSessionEvents *e) { e->OnDisplayNameChanged(w.c_str(), &context); });
    return true;
}

bool AudioSessions::setIconPath(const QString &key, const QString &path, const GUID &context)
{
    QMutexLocker lock(&d->mutex);
    SessionPtr s = d->findLocked(key);
    if (!s)
        return false;
    s->info.iconPath = path;
    const std::wstring w = path.toStdWString();
    d->eventsLocked(s, [w, context](IAudioSessionEvents *e) { e->OnIconPathChanged(w.c_str(), &context); });
    return true;
}

bool AudioSessions::setGrouping(const QString &key, const GUID &grouping, const GUID &context)
{
    QMutexLocker lock(&d->mutex);
    SessionPtr s = d->findLocked(key);
    if (!s)
        return false;
    s->info.grouping = grouping;
    d->eventsLocked(s, [grouping, context](IAudioSessionEvents *e) { e->OnGroupingParamChanged(&grouping, &context); });
    return true;
}

// Nothing is stored; the event goes out with GUID_NULL as its context.
void AudioSessions::sendSimpleVolume(const QString &key, float volume, bool muted)
{
    QMutexLocker lock(&d->mutex);
    if (SessionPtr s = d->findLocked(key))
        d->eventsLocked(s, [volume, muted](IAudioSessionEvents *e) { e->OnSimpleVolumeChanged(volume, muted, &GUID_NULL); });
}

void AudioSessions::sendChannelVolume(const QString &key, const QVector<float> &volumes, DWORD changed)
{
    QMutexLocker lock(&d->mutex);
    if (SessionPtr s = d->findLocked(key)) {
        d->eventsLocked(s, [volumes, changed](IAudioSessionEvents *e) {
            QVector<float> copy = volumes;
            // Each sink gets its own copy, because OnChannelVolumeChanged takes a non-const array.
            // The count comes from the vector and changed is passed through as given.
            e->OnChannelVolumeChanged(static_cast<DWORD>(copy.size()), copy.data(), changed, &GUID_NULL);
        });
    }
}

// Delists the session but keeps its sinks registered, unlike clear.
bool AudioSessions::disconnect(const QString &key, int reason)
{
    QMutexLocker lock(&d->mutex);
    SessionPtr s = d->findLocked(key);
    if (!s)
        return false;
    s->listed = false;
    d->eventsLocked(s, [reason](IAudioSessionEvents *e) {
        e->OnSessionDisconnected(static_cast<AudioSessionDisconnectReason>(reason));
    });
    return true;
}

// Returns an empty string for an unknown key or the same endpoint. Otherwise it expires the old
// session, which sends its sinks OnStateChanged, and creates an active copy on the target with a
// new identifier. Sinks of the old session stay on the old session.
QString AudioSessions::move(const QString &key, const QString &toEndpointId)
{
    std::optional<SessionInfo> old = session(key);
    if (!old || old->endpointId == toEndpointId)
        return QString();
    setState(key, AudioSessionStateExpired);
    SessionSpec spec;
    spec.pid = old->pid;
    spec.displayName = old->displayName;
    spec.iconPath = old->iconPath;
    spec.grouping = old->grouping;
    spec.state = AudioSessionStateActive;
    spec.systemSounds = old->systemSounds;
    return create(toEndpointId, spec);
}

// An empty endpointId gives the listed sessions of every endpoint. eventSinks is filled in with
// the count of registered sinks.
QVector<SessionInfo> AudioSessions::sessions(const QString &endpointId) const
{
    QMutexLocker lock(&d->mutex);
    QVector<SessionInfo> out;
    for (const SessionPtr &s : d->sessions) {
        if (s->listed && (endpointId.isEmpty() || s->endpointId == endpointId)) {
            out.append(s->info);
            out.last().eventSinks = s->events.size();
        }
    }
    return out;
}

std::optional<SessionInfo> AudioSessions::session(const QString &key) const
{
    QMutexLocker lock(&d->mutex);
    SessionPtr s = d->findLocked(key);
    if (!s)
        return std::nullopt;
    SessionInfo i = s->info;
    i.eventSinks = s->events.size();
    return i;
}

int AudioSessions::notificationSinkCount(const QString &endpointId) const
{
    QMutexLocker lock(&d->mutex);
    // value() does not insert, so an endpoint with no list counts 0.
    return d->notifications.value(endpointId).size();
}

int AudioSessions::eventSinkCount(const QString &key) const
{
    QMutexLocker lock(&d->mutex);
    SessionPtr s = d->findLocked(key);
    return s ? s->events.size() : 0;
}

int AudioSessions::liveObjects() const
{
    return d->live.load();
}

// After this, findLocked finds nothing, so methods taking a key return false or do nothing.
// Controls already handed out keep reading their records.
void AudioSessions::clear()
{
    QVector<std::shared_ptr<SinkSlot>> toRetire;
    {
        QMutexLocker lock(&d->mutex);
        for (const SessionPtr &s : d->sessions) {
            toRetire += s->events;
            s->events.clear();
            s->listed = false;
        }
        d->sessions.clear();
        for (auto &list : d->notifications)
            toRetire += list;
        d->notifications.clear();
    }
    // The slots are retired after the mutex is released, each with false.
    for (const std::shared_ptr<SinkSlot> &slot : toRetire)
        slot->retire(false);
}

} // namespace sim
