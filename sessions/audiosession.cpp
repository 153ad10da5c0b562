#include "audiosession.h"

#include "applicationnames.h"
#include "audiosessionevents.h"

namespace {

const QString kFileIcon = QStringLiteral("data:image/png;base64,");
const QString kZeroGrouping = QStringLiteral("0-0-0-00000000");

} // namespace

AudioSession::AudioSession(QObject *parent) : QObject(parent)
{
    AudioSessionEvents *events = new AudioSessionEvents(nullptr);
    m_events = ComPtr<AudioSessionEvents>(events);
    connect(events, &AudioSessionEvents::sigDisplayNameChanged, this, &AudioSession::onDisplayNameChanged);
    connect(events, &AudioSessionEvents::sigIconPathChanged, this, &AudioSession::onIconPathChanged);
    connect(events, &AudioSessionEvents::sigGroupingParamChanged, this, &AudioSession::onGroupingParamChanged);
    connect(events, &AudioSessionEvents::sigAudioSessionStateActive, this, &AudioSession::onAudioSessionStateActive);
    connect(events, &AudioSessionEvents::sigAudioSessionStateInactive, this, &AudioSession::onAudioSessionStateInactive);
    connect(events, &AudioSessionEvents::sigAudioSessionStateExpired, this, &AudioSession::onAudioSessionStateExpired);
    connect(events, &AudioSessionEvents::sigAudioSessionDisconnected, this, &AudioSession::onAudioSessionDisconnected);
}

AudioSession::~AudioSession()
{
    releaseAudioSessionControl();
    m_events.reset();
}

void AudioSession::releaseLocked()
{
    m_control2.reset();
    if (m_control) {
        m_control->UnregisterAudioSessionNotification(m_events.get());
        m_control.reset();
    }
}

void AudioSession::releaseAudioSessionControl()
{
    QMutexLocker lock(&m_mutex);
    releaseLocked();
}

void AudioSession::setAudioSessionControl(IAudioSessionControl *control)
{
    releaseAudioSessionControl();
    QMutexLocker lock(&m_mutex);
    if (control) {
        control->AddRef();
        m_control = ComPtr<IAudioSessionControl>(control);
        m_control->RegisterAudioSessionNotification(m_events.get());
        m_control->QueryInterface(IID_IAudioSessionControl2, m_control2.outVoid());
    }
}

QString AudioSession::stringLocked(HRESULT (STDMETHODCALLTYPE IAudioSessionControl2::*get)(LPWSTR *))
{
    if (!m_control2)
        return QString();
    LPWSTR text = nullptr;
    QString result;
    if (SUCCEEDED((m_control2.get()->*get)(&text)) && text)
        result = QString::fromWCharArray(text);
    CoTaskMemFree(text);
    return result;
}

DWORD AudioSession::processIdLocked()
{
    if (!m_control2)
        return 0xFFFFFFFF;
    DWORD pid = 0;
    m_control2->GetProcessId(&pid);
    return pid;
}

QString AudioSession::getSessionIdentifier()
{
    QMutexLocker lock(&m_mutex);
    return stringLocked(&IAudioSessionControl2::GetSessionIdentifier);
}

QString AudioSession::getSessionInstanceIdentifier()
{
    QMutexLocker lock(&m_mutex);
    return stringLocked(&IAudioSessionControl2::GetSessionInstanceIdentifier);
}

QString AudioSession::getDisplayName()
{
    QMutexLocker lock(&m_mutex);
    return stringLocked(&IAudioSessionControl2::GetDisplayName);
}

QString AudioSession::getIconPath()
{
    QMutexLocker lock(&m_mutex);
    return stringLocked(&IAudioSessionControl2::GetIconPath);
}

QString AudioSession::getGroupingParam()
{
    QMutexLocker lock(&m_mutex);
    if (!m_control2)
        return QString();
    GUID grouping = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    m_control2->GetGroupingParam(&grouping);
    return sessionGuidText(grouping);
}

int AudioSession::getSessionState()
{
    QMutexLocker lock(&m_mutex);
    if (!m_control2)
        return AudioSessionStateExpired;
    AudioSessionState state = AudioSessionStateExpired;
    m_control2->GetState(&state);
    return static_cast<int>(state);
}

DWORD AudioSession::getProcessId()
{
    QMutexLocker lock(&m_mutex);
    return processIdLocked();
}

HRESULT AudioSession::isSystemSoundsSession()
{
    QMutexLocker lock(&m_mutex);
    if (!m_control2)
        return S_OK;
    return m_control2->IsSystemSoundsSession();
}

QString AudioSession::getProcessName()
{
    if (!m_processName.isEmpty())
        return m_processName;
    QMutexLocker lock(&m_mutex);
    if (!m_control2)
        return QString();
    const DWORD pid = processIdLocked();
    if (pid == 0)
        return QString();
    for (QString (*lookup)(unsigned long) : {GetAppDisplayNameByPid, getProcessVersionNameByPid,
                                             getProcessModuleNameByPid, getProcessExeNameByPid}) {
        m_processName = lookup(pid);
        if (!m_processName.isEmpty())
            break;
    }
    return m_processName;
}

QString AudioSession::getProcessFileName()
{
    if (!m_processFileName.isEmpty())
        return m_processFileName;
    QMutexLocker lock(&m_mutex);
    if (!m_control2)
        return QString();
    const DWORD pid = processIdLocked();
    if (pid == 0)
        return QString();
    HANDLE process = openProcessForQuery(pid);
    if (!process)
        return QString();
    const QString path = queryProcessImageName(process);
    CloseHandle(process);
    return path;
}

void AudioSession::updateAudioSessionInfo()
{
    m_sessionIdentifier = getSessionIdentifier();
    m_sessionInstanceIdentifier = getSessionInstanceIdentifier();
    m_processId = static_cast<int32_t>(getProcessId());
    m_processName = getProcessName();
    m_processFileName = getProcessFileName();
    m_groupingParam = getGroupingParam();
}

QJsonObject AudioSession::getAudioSessionInfo()
{
    QJsonObject info;
    info.insert(QStringLiteral("inDefaultEndpoint"), m_inDefaultEndpoint);
    info.insert(QStringLiteral("audioEndpointID"), m_audioEndpointID);
    info.insert(QStringLiteral("isSystemSoundsSession"), static_cast<int>(isSystemSoundsSession()));
    info.insert(QStringLiteral("sessionIdentifier"), getSessionIdentifier());
    info.insert(QStringLiteral("sessionInstanceIdentifier"), getSessionInstanceIdentifier());
    info.insert(QStringLiteral("sessionDisplayName"), getDisplayName());
    info.insert(QStringLiteral("sessionIconPath"), getIconPath());
    const int state = getSessionState();
    info.insert(QStringLiteral("sessionState"), state == AudioSessionStateInactive ? QStringLiteral("AudioSessionStateInactive")
                                                : state == AudioSessionStateActive ? QStringLiteral("AudioSessionStateActive")
                                                                                   : QStringLiteral("AudioSessionStateExpired"));
    info.insert(QStringLiteral("sessionProcessId"), static_cast<int>(getProcessId()));
    info.insert(QStringLiteral("sessionProcessName"), getProcessName());
    info.insert(QStringLiteral("sessionProcessFileName"), getProcessFileName());
    info.insert(QStringLiteral("sessionProcessFileIcon"), kFileIcon);
    info.insert(QStringLiteral("sessionGroupingParam"), getGroupingParam());
    return info;
}

AudioSession::Identity AudioSession::identity(bool withGrouping)
{
    Identity id;
    id.identifier = getSessionIdentifier();
    if (id.identifier.isEmpty())
        id.identifier = m_sessionIdentifier;
    id.instanceIdentifier = getSessionInstanceIdentifier();
    if (id.instanceIdentifier.isEmpty())
        id.instanceIdentifier = m_sessionInstanceIdentifier;
    id.processId = static_cast<int>(getProcessId());
    if (id.processId == 0)
        id.processId = m_processId;
    id.processName = getProcessName();
    if (withGrouping) {
        id.groupingParam = getGroupingParam();
        if (id.groupingParam == kZeroGrouping)
            id.groupingParam = m_groupingParam;
    }
    return id;
}

void AudioSession::onDisplayNameChanged(QString newDisplayName)
{
    const Identity id = identity(false);
    emit sigDisplayNameChanged(m_audioEndpointID, id.identifier, id.instanceIdentifier, id.processId, id.processName,
                               newDisplayName);
}

void AudioSession::onIconPathChanged(QString newIconPath)
{
    const Identity id = identity(false);
    emit sigIconPathChanged(m_audioEndpointID, id.identifier, id.instanceIdentifier, id.processId, id.processName,
                            newIconPath);
}

void AudioSession::onGroupingParamChanged(QString newGroupingParam)
{
    const Identity id = identity(false);
    const QString oldGroupingParam = m_groupingParam;
    emit sigGroupingParamChanged(m_audioEndpointID, id.identifier, id.instanceIdentifier, id.processId,
                                 id.processName, oldGroupingParam, newGroupingParam);
    m_groupingParam = newGroupingParam;
}

void AudioSession::onAudioSessionStateActive()
{
    const Identity id = identity(true);
    emit sigAudioSessionStateActive(m_audioEndpointID, id.identifier, id.instanceIdentifier, id.groupingParam,
                                    id.processId, id.processName, kFileIcon);
}

void AudioSession::onAudioSessionStateInactive()
{
    const Identity id = identity(true);
    emit sigAudioSessionStateInactive(m_audioEndpointID, id.identifier, id.instanceIdentifier, id.groupingParam,
                                      id.processId, id.processName, QString());
}

void AudioSession::onAudioSessionStateExpired()
{
    const Identity id = identity(true);
    emit sigAudioSessionStateExpired(this, m_audioEndpointID, id.identifier, id.instanceIdentifier, id.groupingParam,
                                     id.processId, id.processName, QString());
}

void AudioSession::onAudioSessionDisconnected(QString disconnectReason)
{
    const Identity id = identity(true);
    emit sigAudioSessionDisconnected(this, m_audioEndpointID, id.identifier, id.instanceIdentifier, id.groupingParam,
                                     id.processId, id.processName, disconnectReason);
}
