/*
 * Lists the audio sessions of one endpoint and keeps that list current. The constructor registers
 * a new-session sink with the endpoint's session manager and runs a full enumeration. Each later
 * notice starts a 500 ms timer whose timeout runs one incremental enumeration, so a burst of new
 * sessions costs one pass. Each pass drops sessions with pid 0, sessions of this program, sessions
 * of shell processes and sessions of other endpoints, reads each application's own endpoint from
 * the registry store, and emits the whole list when it changed. m_mutex guards m_sessions, and the
 * signals of listed sessions are relayed with the endpoint ID added, expired or disconnected ones
 * leaving the list first.
 */
#include "deviceaudiosession.h"

#include "audiosession.h"
#include "audiosessionnotifications.h"
#include "nativesettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>

namespace {

// Registry path in the form openNativeSettings takes; each subkey holds an application in its
// unnamed value and, in 000_000, the value from which the endpoint is read.
const QString kDefaultEndpointStore =
    QStringLiteral("\\HKEY_CURRENT_USER\\Software\\Microsoft\\Multimedia\\Audio\\DefaultEndpoint");

// Applications of Windows' own shell, never listed: by process name (exact) and by the end of the
// image path (any letter case).
bool isShellProcess(const QString &name, const QString &fileName)
{
    // Names are compared case-sensitively, so only these three spellings match by name; the path
    // test ignores case but needs the backslash, so C:\Windows\explorer.exe matches while
    // C:\Tools\myexplorer.exe does not.
    if (name == QLatin1String("explorer.exe") || name == QLatin1String("Explorer.EXE") ||
        name == QLatin1String("EXPLORER.EXE") || fileName.endsWith(QLatin1String("\\Explorer.EXE"), Qt::CaseInsensitive))
        return true;
    // For these three the name must match exactly as written; a session named RUNDLL32.EXE is
    // caught only by its image path.
    for (const char *exe : {"rundll32.exe", "ShellHost.exe", "SystemSettings.exe"}) {
        if (name == QLatin1String(exe) || fileName.endsWith(QLatin1Char('\\') + QLatin1String(exe), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

DeviceAudioSession::DeviceAudioSession(bool isCapture, QString deviceID, IAudioSessionManager2 *sessionManager)
    : QObject(nullptr), m_isCapture(isCapture), m_deviceID(std::move(deviceID))
{
    // The sink is created even without a session manager, so the destructor can disconnect and
    // release it in every case.
    m_notifications = ComPtr<AudioSessionNotifications>(new AudioSessionNotifications(nullptr));
    // A child of this object, so it lives on this thread; it repeats unless stopped, which
    // onRefreshTimeout does before each refresh.
    QTimer *timer = new QTimer(this);
    m_refreshTimer = timer;
    connect(timer, &QTimer::timeout, this, &DeviceAudioSession::onRefreshTimeout);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(500);

    if (sessionManager) {
        sessionManager->AddRef();
        m_sessionManager = ComPtr<IAudioSessionManager2>(sessionManager);
        // The sink emits on Windows' threads, so this auto connection is queued and
        // onSessionCreated runs on this object's thread, where the timer can be started.
        connect(m_notifications.get(), &AudioSessionNotifications::sigSessionCreated, this,
                &DeviceAudioSession::onSessionCreated);
        m_sessionManager->RegisterSessionNotification(m_notifications.get());
    }
    // Builds the first list. With no session manager it emits nothing and the list stays empty;
    // otherwise it emits only if a session was listed, before any receiver can be connected, so
    // the first list is read through getAudioSessionInfos.
    refreshDeviceAudioSession(true);
}

DeviceAudioSession::~DeviceAudioSession()
{
    // Stopped first so that no refresh starts while the list is torn down.
    if (m_refreshTimer)
        m_refreshTimer->stop();
    {
        // Each session is disconnected before deletion so that its destruction sends nothing into
        // this object while it is being destroyed.
        QMutexLocker lock(&m_mutex);
        while (!m_sessions.isEmpty()) {
            QPointer<AudioSession> session = m_sessions.takeFirst();
            if (session) {
                session->disconnect();
                delete session.data();
            }
        }
    }
    if (m_sessionManager) {
        // Unregistered before the manager is released so Windows stops calling the sink; the
        // disconnect below also drops the sink's link to this object should a reference to the
        // sink outlive it.
        m_sessionManager->UnregisterSessionNotification(m_notifications.get());
        m_sessionManager.reset();
    }
    m_notifications->disconnect();
    m_notifications.reset();
}

void DeviceAudioSession::onSessionCreated()
{
    // Batches notices: the first one starts the 500 ms timer and later ones while it runs are
    // ignored, so sessions created at 0, 100 and 400 ms lead to a single refresh at 500 ms.
    // Without the timer, each notice schedules its own refresh.
    if (m_refreshTimer) {
        if (!m_refreshTimer->isActive())
            m_refreshTimer->start();
    } else {
        QTimer::singleShot(500, Qt::PreciseTimer, this, [this] { refreshDeviceAudioSession(false); });
    }
}

void DeviceAudioSession::onRefreshTimeout()
{
    // The timer repeats, so it is stopped here; the next notice opens a new 500 ms window.
    if (m_refreshTimer)
        m_refreshTimer->stop();
    refreshDeviceAudioSession(false);
}

void DeviceAudioSession::connectSession(AudioSession *session)
{
    connect(session, &AudioSession::sigDisplayNameChanged, this, &DeviceAudioSession::onDisplayNameChanged);
    connect(session, &AudioSession::sigIconPathChanged, this, &DeviceAudioSession::onIconPathChanged);
    connect(session, &AudioSession::sigGroupingParamChanged, this, &DeviceAudioSession::onGroupingParamChanged);
    connect(session, &AudioSession::sigAudioSessionStateActive, this, &DeviceAudioSession::onAudioSessionStateActive);
    connect(session, &AudioSession::sigAudioSessionStateInactive, this,
            &DeviceAudioSession::onAudioSessionStateInactive);
    // The expired and disconnected slots also take the session pointer, which removeSession uses
    // to find the entry.
    connect(session, &AudioSession::sigAudioSessionStateExpired, this, &DeviceAudioSession::onAudioSessionStateExpired);
    connect(session, &AudioSession::sigAudioSessionDisconnected, this, &DeviceAudioSession::onAudioSessionDisconnected);
}

void DeviceAudioSession::refreshDeviceAudioSession(bool reset)
{
    // Set only when the list lost or gained an entry; the list is emitted only then.
    bool changed = false;
    {
        QMutexLocker lock(&m_mutex);
        // The goto leaves the locked scope, so the mutex is released before the emit below.
        if (!m_sessionManager)
            goto emitList;

        // A reset empties the list first, and changed is true only if something was removed.
        if (reset) {
            changed = !m_sessions.isEmpty();
            while (!m_sessions.isEmpty()) {
                QPointer<AudioSession> session = m_sessions.takeFirst();
                if (session) {
                    session->disconnect();
                    delete session.data();
                }
            }
        }

        {
            ComPtr<IAudioSessionEnumerator> enumerator;
            // On failure the pass ends here; after a reset of a full list an empty array is still
            // emitted, while a reset of an empty list emits nothing.
            if (FAILED(m_sessionManager->GetSessionEnumerator(enumerator.out())) || !enumerator)
                goto emitList;
            // This program's own path, in native separators like fileName below, so that its own
            // sessions are filtered out.
            const QString ownPath = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());

            // Stays 0 if GetCount fails, so the loop then does nothing.
            int count = 0;
            enumerator->GetCount(&count);
            for (int i = 0; i < count; ++i) {
                ComPtr<IAudioSessionControl> control;
                // A failed GetSession leaves control null, and that index is skipped.
                enumerator->GetSession(i, control.out());
                if (!control)
                    continue;
                AudioSession *session = new AudioSession(nullptr);
                session->setAudioSessionControl(control.get());
                control.reset();

                const DWORD pid = session->getProcessId();
                const QString name = session->getProcessName();
                const QString fileName = QDir::toNativeSeparators(session->getProcessFileName());
                if (pid == 0 || fileName == ownPath || name.isEmpty() || isShellProcess(name, fileName)) {
                    delete session;
                    continue;
                }
                // Both identifiers must begin with this endpoint's ID; a session whose identifiers
                // name another endpoint is deleted here.
                if (!session->getSessionIdentifier().startsWith(m_deviceID) ||
                    !session->getSessionInstanceIdentifier().startsWith(m_deviceID)) {
                    qInfo() << "Not the audio session of the current device:" << name << fileName;
                    delete session;
                    continue;
                }
                // Runs before the duplicate check, opening the endpoint store once for each
                // session that passed the filters.
                checkAudioSessionDefaultEndpoint(session);
                // A reset pass lists every session kept by the filters; an incremental pass lists
                // only those that isRepetitiveAudioSession does not report as already listed in
                // the same state.
                if (reset || !isRepetitiveAudioSession(session)) {
                    session->updateAudioSessionInfo();
                    connectSession(session);
                    m_sessions.append(session);
                    changed = true;
                } else {
                    qInfo() << "Repetitive audio session:" << name << fileName;
                    delete session;
                }
            }
            // Released while the device mutex is still held.
            enumerator.reset();
        }
    }
emitList:
    // Emitted after the lock is released: getAudioSessionInfos takes m_mutex again, and a QMutex
    // is not recursive, so emitting inside the block would deadlock.
    if (changed)
        emit sigUpdateDeviceAudioSessionInfos(m_deviceID, getAudioSessionInfos());
}

QJsonArray DeviceAudioSession::getAudioSessionInfos()
{
    QMutexLocker lock(&m_mutex);
    QJsonArray infos;
    // Null sessions and sessions that give an empty object are left out, so the array can be
    // shorter than m_sessions.
    for (const QPointer<AudioSession> &session : m_sessions) {
        if (!session)
            continue;
        const QJsonObject info = session->getAudioSessionInfo();
        if (!info.isEmpty())
            infos.append(info);
    }
    return infos;
}

bool DeviceAudioSession::isRepetitiveAudioSession(AudioSession *candidate)
{
    // Reads and edits m_sessions without locking; refreshDeviceAudioSession calls it with m_mutex
    // held.
    if (!candidate)
        return false;
    const QString identifier = candidate->getSessionIdentifier();
    const QString instance = candidate->getSessionInstanceIdentifier();
    const DWORD pid = candidate->getProcessId();
    const QString grouping = candidate->getGroupingParam();
    for (int i = 0; i < m_sessions.size(); ++i) {
        AudioSession *listed = m_sessions.at(i);
        if (!listed)
            continue;
        // Identity is the session identifier, instance identifier, pid and grouping parameter
        // taken together.
        if (listed->getSessionIdentifier() == identifier && listed->getSessionInstanceIdentifier() == instance &&
            listed->getProcessId() == pid && listed->getGroupingParam() == grouping) {
            // Same identity and same state make the candidate a duplicate. Same identity with
            // another state drops and deletes the listed entry, and false lets the candidate
            // replace it, so a session listed as active and now seen inactive stays listed once,
            // in its new state.
            if (listed->getSessionState() == candidate->getSessionState())
                return true;
            m_sessions.removeAt(i);
            listed->disconnect();
            delete listed;
            return false;
        }
    }
    return false;
}

void DeviceAudioSession::checkAudioSessionDefaultEndpoint(AudioSession *session)
{
    if (!session)
        return;
    // Without a store nothing changes, and the session keeps the endpoint fields it had.
    std::unique_ptr<QSettings> store = openNativeSettings(kDefaultEndpointStore);
    if (!store)
        return;
    const QString processName = session->getProcessName();
    // For C:\Apps\Foo_1.0_x64__abc\app.exe the folder part is Foo_1.0_x64__abc, which splits into
    // Foo, 1.0, x64, an empty part and abc.
    const QStringList pathParts = session->getProcessFileName().split(QLatin1Char('\\'));
    QStringList folderParts;
    if (pathParts.size() >= 2)
        folderParts = pathParts.at(pathParts.size() - 2).split(QLatin1Char('_'));

    for (const QString &subkey : store->childGroups()) {
        store->beginGroup(subkey);
        const QString application = store->value(QStringLiteral(".")).toString();
        bool matches = false;
        // A device-path entry matches by its tail, in any letter case:
        // \Device\HarddiskVolume3\Apps\app.exe matches a process named app.exe.
        if (application.startsWith(QLatin1String("\\Device\\HarddiskVolume"))) {
            matches = !application.isEmpty() && !processName.isEmpty() &&
                      application.endsWith(processName, Qt::CaseInsensitive);
        } else {
            // Otherwise the text before any ! is split on _ and its first and last parts are
            // compared with the folder's, so Foo_abc!App matches the folder above, with Foo and
            // abc on both sides.
            const QStringList familyParts = application.split(QLatin1Char('!')).first().split(QLatin1Char('_'));
            matches = !familyParts.isEmpty() && !folderParts.isEmpty() && folderParts.first() == familyParts.first() &&
                      folderParts.last() == familyParts.last();
        }
        if (!matches) {
            store->endGroup();
            continue;
        }
        // The endpoint is the third field separated by #; a value with fewer than three fields is
        // taken whole.
        const QString value = store->value(QStringLiteral("000_000")).toString();
        store->endGroup();
        const QStringList parts = value.split(QLatin1Char('#'));
        const QString endpoint = parts.size() > 2 ? parts.at(2) : value;
        // An empty endpoint marks the session as following the default endpoint.
        if (endpoint.isEmpty()) {
            session->setInDefaultEndpoint(true);
            session->setAudioEndpointID(QString());
        } else {
            session->setInDefaultEndpoint(false);
            // An endpoint that is not a prefix of this session's identifier is recorded as an
            // empty ID, and the session stays marked as not following the default.
            session->setAudioEndpointID(session->getSessionIdentifier().startsWith(endpoint) ? endpoint : QString());
        }
        // The first matching subkey decides; a session that matches none is left as it was.
        return;
    }
}

void DeviceAudioSession::removeSession(AudioSession *session)
{
    {
        QMutexLocker lock(&m_mutex);
        // Finds the entry by pointer; a session that is not in the list is still scheduled for
        // deletion below.
        for (int i = 0; i < m_sessions.size(); ++i) {
            if (m_sessions.at(i) == session) {
                m_sessions.removeAt(i);
                break;
            }
        }
    }
    if (session) {
        // The session is the sender of the signal being handled: it goes once that has returned.
        session->disconnect(this);
        session->deleteLater();
    }
}

void DeviceAudioSession::onDisplayNameChanged(QString audioEndpointID, QString sessionIdentifier,
                                              QString sessionInstanceIdentifier, int sessionProcessId,
                                              QString processName, QString newDisplayName)
{
    // Each relay adds only this endpoint's ID in front of the session's own arguments.
    emit sigDisplayNameChanged(m_deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                               sessionProcessId, processName, newDisplayName);
}

void DeviceAudioSession::onIconPathChanged(QString audioEndpointID, QString sessionIdentifier,
                                           QString sessionInstanceIdentifier, int sessionProcessId,
                                           QString processName, QString newIconPath)
{
    emit sigIconPathChanged(m_deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                            sessionProcessId, processName, newIconPath);
}

void DeviceAudioSession::onGroupingParamChanged(QString audioEndpointID, QString sessionIdentifier,
                                                QString sessionInstanceIdentifier, int sessionProcessId,
                                                QString processName, QString oldGroupingParam,
                                                QString newGroupingParam)
{
    emit sigGroupingParamChanged(m_deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                 sessionProcessId, processName, oldGroupingParam, newGroupingParam);
}

void DeviceAudioSession::onAudioSessionStateActive(QString audioEndpointID, QString sessionIdentifier,
                                                   QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                                   int sessionProcessId, QString processName,
                                                   QString sessionProcessFileIcon)
{
    emit sigAudioSessionStateActive(m_deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                    sessionGroupingParam, sessionProcessId, processName, sessionProcessFileIcon);
}

void DeviceAudioSession::onAudioSessionStateInactive(QString audioEndpointID, QString sessionIdentifier,
                                                     QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                                     int sessionProcessId, QString processName,
                                                     QString sessionProcessFileIcon)
{
    emit sigAudioSessionStateInactive(m_deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                      sessionGroupingParam, sessionProcessId, processName, sessionProcessFileIcon);
}

void DeviceAudioSession::onAudioSessionStateExpired(AudioSession *tmpAudioSession, QString audioEndpointID,
                                                    QString sessionIdentifier, QString sessionInstanceIdentifier,
                                                    QString sessionGroupingParam, int sessionProcessId,
                                                    QString processName, QString sessionProcessFileIcon)
{
    // The entry leaves the list before the signal goes out, so a receiver that reads
    // getAudioSessionInfos in response no longer finds it.
    removeSession(tmpAudioSession);
    emit sigAudioSessionStateExpired(m_deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                     sessionGroupingParam, sessionProcessId, processName, sessionProcessFileIcon);
}

void DeviceAudioSession::onAudioSessionDisconnected(AudioSession *tmpAudioSession, QString audioEndpointID,
                                                    QString sessionIdentifier, QString sessionInstanceIdentifier,
                                                    QString sessionGroupingParam, int sessionProcessId,
                                                    QString processName, QString disconnectReason)
{
    // Same order as for an expired session: the entry goes first, then the signal.
    removeSession(tmpAudioSession);
    emit sigAudioSessionDisconnected(m_deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                     sessionGroupingParam, sessionProcessId, processName, disconnectReason);
}
