/*
 * Keeps one DeviceAudioSession for each active render and capture endpoint in m_devices, guarded
 * by m_mutex. The whole list is rebuilt on reset, and single endpoints are added or removed when
 * device notifications arrive. Each entry's session signals pass through this object, which drops
 * them for any process name whose per-app endpoint is being changed at that moment
 * (m_settingAppEndpoints, guarded by m_settingMutex). Per-process default endpoints are read and
 * written through the audio policy activation factory as device interface paths. After a change,
 * the affected devices are refreshed following a delay, on the thread that created the manager.
 */
#include "audiosessionmanager.h"

#include "deviceaudiosession.h"
#include "endpointwalk.h"

#include <QDebug>
#include <QThread>
#include <QTimer>

namespace {

// The prefix and one of the two flow suffixes wrap an endpoint ID into the path the policy factory
// exchanges; readBackAppEndpointID strips them again.
const QString kEndpointPathPrefix = QStringLiteral("\\\\?\\SWD#MMDEVAPI#");
const QString kRenderInterfaceSuffix = QStringLiteral("#{e6327cad-dcec-4949-ae8a-991e976a79d2}");
const QString kCaptureInterfaceSuffix = QStringLiteral("#{2eef81be-33fa-4800-9670-1cd474972c3f}");
const wchar_t kAudioPolicyConfigClass[] = L"Windows.Media.Internal.AudioPolicyConfig";

} // namespace

AudioSessionManager::AudioSessionManager(bool useOwnThread, QObject *parent) : QObject(parent)
{
    // Created before moveToThread and without a parent, so it stays on the constructing thread;
    // timers that use it as context run there even when the manager moves to m_thread.
    m_mainThreadContext = new QObject;
    if (useOwnThread) {
        m_thread = new QThread;
        moveToThread(m_thread);
        m_thread->start(QThread::InheritPriority);
    }
    // COM is initialised on the constructing thread, using the multithreaded apartment when a
    // worker thread is used. Only a successful call is balanced by CoUninitialize in the
    // destructor, so RPC_E_CHANGED_MODE leaves the caller's apartment untouched.
    const HRESULT hr = CoInitializeEx(nullptr, useOwnThread ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED);
    m_comInitialized = SUCCEEDED(hr);

    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                m_enumerator.outVoid())) ||
        !m_enumerator) {
        // With no enumerator, defaultDeviceID returns empty, resets build nothing and device-added
        // notifications are ignored.
        m_enumerator.reset();
        qCritical() << "AudioSessionManager::AudioSessionManager" << "CoCreateInstance faild!";
    } else {
        // The current defaults are cached first, so the first default-change notification has an
        // old ID to refresh.
        m_defaultRenderDeviceID = getDefaultRenderDeviceID();
        m_defaultCaptureDeviceID = getDefaultCaptureDeviceID();
        resetAllDeviceAudioSessionInfos();
    }

    HSTRING_HEADER header;
    HSTRING className = nullptr;
    // A string reference needs no WindowsDeleteString; it stays valid only while the header and
    // the literal exist, which covers the calls below.
    if (SUCCEEDED(WindowsCreateStringReference(kAudioPolicyConfigClass,
                                               static_cast<UINT32>(wcslen(kAudioPolicyConfigClass)), &header,
                                               &className))) {
        HRESULT factory = RoGetActivationFactory(className, IID_IAudioPolicyConfigFactory, m_policyFactory.outVoid());
        // E_NOINTERFACE alone triggers the retry with the other interface id; both interfaces are
        // stored in the same pointer. Any failure leaves m_policyFactory empty, and the get and
        // set methods then return empty or false.
        if (factory == E_NOINTERFACE)
            factory = RoGetActivationFactory(className, IID_IAudioPolicyConfigFactoryDownlevel,
                                             m_policyFactory.outVoid());
        if (FAILED(factory))
            m_policyFactory.detach();  // a failed call hands out nothing to release
    }
}

AudioSessionManager::~AudioSessionManager()
{
    // Devices go first, while COM is still initialised; every COM pointer is released before
    // CoUninitialize.
    clearDeviceAudioSessions();
    delete m_mainThreadContext;  // drops refreshes still pending
    m_enumerator.reset();
    m_policyFactory.reset();
    if (m_comInitialized)
        CoUninitialize();
    if (m_thread) {
        m_thread->quit();
        // A relay still running must finish before the thread object goes.
        if (!m_thread->wait(100))
            m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
    }
}

// Uses the console role, and returns empty when there is no enumerator or no default endpoint for
// the flow.
QString AudioSessionManager::defaultDeviceID(EDataFlow flow)
{
    if (!m_enumerator)
        return QString();
    ComPtr<IMMDevice> device;
    if (FAILED(m_enumerator->GetDefaultAudioEndpoint(flow, eConsole, device.out())) || !device)
        return QString();
    return endpointIdOf(device.get());
}

QString AudioSessionManager::getDefaultRenderDeviceID()
{
    return defaultDeviceID(eRender);
}

QString AudioSessionManager::getDefaultCaptureDeviceID()
{
    return defaultDeviceID(eCapture);
}

void AudioSessionManager::clearDeviceAudioSessions()
{
    QMutexLocker lock(&m_mutex);
    while (!m_devices.isEmpty()) {
        // An entry may already be null if its object was destroyed elsewhere; deleting null does
        // nothing.
        QPointer<DeviceAudioSession> device = m_devices.takeFirst();
        delete device.data();
    }
}

void AudioSessionManager::connectDevice(DeviceAudioSession *device)
{
    connect(device, &DeviceAudioSession::sigUpdateDeviceAudioSessionInfos, this,
            &AudioSessionManager::onUpdateDeviceAudioSessionInfos);
    connect(device, &DeviceAudioSession::sigDisplayNameChanged, this, &AudioSessionManager::onDisplayNameChanged);
    connect(device, &DeviceAudioSession::sigIconPathChanged, this, &AudioSessionManager::onIconPathChanged);
    connect(device, &DeviceAudioSession::sigGroupingParamChanged, this, &AudioSessionManager::onGroupingParamChanged);
    connect(device, &DeviceAudioSession::sigAudioSessionStateActive, this,
            &AudioSessionManager::onAudioSessionStateActive);
    connect(device, &DeviceAudioSession::sigAudioSessionStateInactive, this,
            &AudioSessionManager::onAudioSessionStateInactive);
    connect(device, &DeviceAudioSession::sigAudioSessionStateExpired, this,
            &AudioSessionManager::onAudioSessionStateExpired);
    connect(device, &DeviceAudioSession::sigAudioSessionDisconnected, this,
            &AudioSessionManager::onAudioSessionDisconnected);
}

// The caller must hold m_mutex. The callback returns true for every endpoint. A negative count is
// logged as an enumeration failure, and zero as no endpoints.
void AudioSessionManager::addDevicesLocked(EDataFlow flow)
{
    const bool capture = flow == eCapture;
    const int count = walkEndpoints(m_enumerator.get(), flow, DEVICE_STATE_ACTIVE,
                                    [&](IMMDevice *device, const QString &deviceID) {
                                        ComPtr<IAudioSessionManager2> sessionManager;
                                        const HRESULT hr = device->Activate(IID_IAudioSessionManager2, CLSCTX_ALL,
                                                                            nullptr, sessionManager.outVoid());
                                        if (SUCCEEDED(hr) && sessionManager) {
                                            // The entry takes a reference of its own.
                                            auto *entry = new DeviceAudioSession(capture, deviceID, sessionManager.get());
                                            connectDevice(entry);
                                            m_devices.append(entry);
                                        }
                                        return true;
                                    });
    if (count < 0)
        qCritical() << "AudioSessionManager::resetAllDeviceAudioSessionInfos"
                    << (capture ? "eCapture EnumAudioEndpoints faild!" : "eRender EnumAudioEndpoints faild!");
    else if (count == 0)
        qCritical() << "AudioSessionManager::resetAllDeviceAudioSessionInfos"
                    << (capture ? "No eCapture endpoints found." : "No eRender endpoints found.");
}

void AudioSessionManager::resetAllDeviceAudioSessionInfos()
{
    // clearDeviceAudioSessions takes m_mutex itself, so it runs before the lock below is taken.
    clearDeviceAudioSessions();
    QMutexLocker lock(&m_mutex);
    if (!m_enumerator)
        return;
    addDevicesLocked(eRender);
    addDevicesLocked(eCapture);
}

QJsonObject AudioSessionManager::getAudioSessionInfos(bool reset)
{
    if (reset)
        resetAllDeviceAudioSessionInfos();
    QMutexLocker lock(&m_mutex);
    QJsonObject infos;
    // QJsonObject::insert replaces existing keys, so if two entries share an ID, the later one in
    // the list wins.
    for (const QPointer<DeviceAudioSession> &device : m_devices) {
        if (device)
            infos.insert(device->deviceID(), device->getAudioSessionInfos());
    }
    return infos;
}

// Returns the sessions of the first entry with this ID, or an empty array if there is none.
QJsonArray AudioSessionManager::getDeviceAudioSessionInfos(QString deviceID)
{
    QMutexLocker lock(&m_mutex);
    for (const QPointer<DeviceAudioSession> &device : m_devices) {
        if (device && device->deviceID() == deviceID)
            return device->getAudioSessionInfos();
    }
    return QJsonArray();
}

// The caller holds m_mutex. The callback returns true for endpoints whose ID differs and false
// once the wanted one is handled. The update signal is emitted while m_mutex is still held, so a
// directly connected receiver must not call back into a method that locks it.
void AudioSessionManager::addDeviceLocked(EDataFlow flow, const QString &deviceID, const char *label)
{
    const bool capture = flow == eCapture;
    const int count = walkEndpoints(m_enumerator.get(), flow, DEVICE_STATE_ACTIVE,
                                    [&](IMMDevice *device, const QString &currentID) {
                                        if (currentID != deviceID)
                                            return true;
                                        ComPtr<IAudioSessionManager2> sessionManager;
                                        const HRESULT hr = device->Activate(IID_IAudioSessionManager2, CLSCTX_ALL,
                                                                            nullptr, sessionManager.outVoid());
                                        if (SUCCEEDED(hr) && sessionManager) {
                                            auto *entry = new DeviceAudioSession(capture, deviceID, sessionManager.get());
                                            connectDevice(entry);
                                            m_devices.append(entry);
                                            emit sigUpdateDeviceAudioSessionInfos(deviceID, entry->getAudioSessionInfos());
                                        }
                                        return false;
                                    });
    if (count < 0)
        qCritical() << label << (capture ? "eCapture EnumAudioEndpoints faild!" : "eRender EnumAudioEndpoints faild!");
    else if (count == 0)
        qCritical() << label << (capture ? "No eCapture endpoints found." : "No eRender endpoints found.");
}

void AudioSessionManager::onRenderDeviceAdded(const QString &deviceID)
{
    QMutexLocker lock(&m_mutex);
    if (m_enumerator)
        addDeviceLocked(eRender, deviceID, "AudioSessionManager::onRenderDeviceAdded");
}

void AudioSessionManager::onCaptureDeviceAdded(const QString &deviceID)
{
    QMutexLocker lock(&m_mutex);
    if (m_enumerator)
        addDeviceLocked(eCapture, deviceID, "AudioSessionManager::onCaptureDeviceAdded");
}

// Only the first entry with the ID is removed and deleted.
void AudioSessionManager::onDeviceRemoved(QString deviceID)
{
    QMutexLocker lock(&m_mutex);
    for (int i = 0; i < m_devices.size(); ++i) {
        DeviceAudioSession *device = m_devices.at(i);
        if (device && device->deviceID() == deviceID) {
            m_devices.removeAt(i);
            delete device;
            return;
        }
    }
}

// Both the new default and the one it replaces are refreshed, with the old ID read before it is
// overwritten. If the same ID arrives again, it is simply refreshed twice.
void AudioSessionManager::onDefaultRenderDeviceChanged(QString deviceID)
{
    tryToUpdateDeviceAudioSessionsInfo(deviceID);
    tryToUpdateDeviceAudioSessionsInfo(m_defaultRenderDeviceID);
    m_defaultRenderDeviceID = deviceID;
}

void AudioSessionManager::onDefaultCaptureDeviceChanged(QString deviceID)
{
    tryToUpdateDeviceAudioSessionsInfo(deviceID);
    tryToUpdateDeviceAudioSessionsInfo(m_defaultCaptureDeviceID);
    m_defaultCaptureDeviceID = deviceID;
}

void AudioSessionManager::tryToUpdateDeviceAudioSessionsInfo(QString deviceID)
{
    QMutexLocker lock(&m_mutex);
    for (const QPointer<DeviceAudioSession> &device : m_devices) {
        if (device && device->deviceID() == deviceID) {
            // The refresh runs under m_mutex, and only the first entry with the ID is refreshed.
            device->refreshDeviceAudioSession(true);
            return;
        }
    }
}

// An app counts as held back only while a non-empty endpoint ID is recorded for its process name.
// Its notifications are dropped, not queued.
bool AudioSessionManager::isHeldBack(const QString &processName)
{
    QMutexLocker lock(&m_settingMutex);
    auto it = m_settingAppEndpoints.constFind(processName);
    return it != m_settingAppEndpoints.constEnd() && !it.value().isEmpty();
}

void AudioSessionManager::onUpdateDeviceAudioSessionInfos(QString deviceID, QJsonArray deviceAudioSessionInfos)
{
    // Device-wide updates are forwarded without the hold-back filter.
    emit sigUpdateDeviceAudioSessionInfos(deviceID, deviceAudioSessionInfos);
}

void AudioSessionManager::onDisplayNameChanged(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                               QString sessionInstanceIdentifier, int sessionProcessId,
                                               QString processName, QString newDisplayName)
{
    if (!isHeldBack(processName))
        emit sigDisplayNameChanged(deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                   sessionProcessId, processName, newDisplayName);
}

void AudioSessionManager::onIconPathChanged(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                            QString sessionInstanceIdentifier, int sessionProcessId,
                                            QString processName, QString newIconPath)
{
    if (!isHeldBack(processName))
        emit sigIconPathChanged(deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                sessionProcessId, processName, newIconPath);
}

void AudioSessionManager::onGroupingParamChanged(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                                 QString sessionInstanceIdentifier, int sessionProcessId,
                                                 QString processName, QString oldGroupingParam,
                                                 QString newGroupingParam)
{
    if (!isHeldBack(processName))
        emit sigGroupingParamChanged(deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                     sessionProcessId, processName, oldGroupingParam, newGroupingParam);
}

void AudioSessionManager::onAudioSessionStateActive(QString deviceID, QString audioEndpointID,
                                                    QString sessionIdentifier, QString sessionInstanceIdentifier,
                                                    QString sessionGroupingParam, int sessionProcessId,
                                                    QString processName, QString sessionProcessFileIcon)
{
    if (!isHeldBack(processName))
        emit sigAudioSessionStateActive(deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                        sessionGroupingParam, sessionProcessId, processName, sessionProcessFileIcon);
}

void AudioSessionManager::onAudioSessionStateInactive(QString deviceID, QString audioEndpointID,
                                                      QString sessionIdentifier, QString sessionInstanceIdentifier,
                                                      QString sessionGroupingParam, int sessionProcessId,
                                                      QString processName, QString sessionProcessFileIcon)
{
    if (!isHeldBack(processName))
        emit sigAudioSessionStateInactive(deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                          sessionGroupingParam, sessionProcessId, processName, sessionProcessFileIcon);
}

void AudioSessionManager::onAudioSessionStateExpired(QString deviceID, QString audioEndpointID,
                                                     QString sessionIdentifier, QString sessionInstanceIdentifier,
                                                     QString sessionGroupingParam, int sessionProcessId,
                                                     QString processName, QString sessionProcessFileIcon)
{
    if (!isHeldBack(processName))
        emit sigAudioSessionStateExpired(deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                         sessionGroupingParam, sessionProcessId, processName, sessionProcessFileIcon);
}

void AudioSessionManager::onAudioSessionDisconnected(QString deviceID, QString audioEndpointID,
                                                     QString sessionIdentifier, QString sessionInstanceIdentifier,
                                                     QString sessionGroupingParam, int sessionProcessId,
                                                     QString processName, QString disconnectReason)
{
    if (!isHeldBack(processName))
        emit sigAudioSessionDisconnected(deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                         sessionGroupingParam, sessionProcessId, processName, disconnectReason);
}

QString AudioSessionManager::getPersistedDefaultAudioEndpoint(DWORD pid, EDataFlow flow)
{
    if (!m_policyFactory)
        return QString();
    HSTRING path = nullptr;
    QString result;
    // Reads the multimedia role only, whereas the setter writes both the console and multimedia
    // roles. The result is the full interface path.
    if (SUCCEEDED(m_policyFactory->GetPersistedDefaultAudioEndpoint(pid, flow, eMultimedia, &path))) {
        UINT32 length = 0;
        PCWSTR raw = WindowsGetStringRawBuffer(path, &length);
        result = QString::fromWCharArray(raw, static_cast<int>(length));
    }
    // Also reached when the call failed; deleting a null HSTRING does nothing.
    WindowsDeleteString(path);
    return result;
}

bool AudioSessionManager::setPersistedDefaultAudioEndpoint(DWORD pid, EDataFlow flow, QString deviceID)
{
    if (!m_policyFactory)
        return false;
    HSTRING path = nullptr;
    // An empty ID leaves path null, and a null HSTRING is passed to both roles. Otherwise the path
    // is the prefix, the ID and the suffix for the flow.
    if (!deviceID.isEmpty()) {
        const std::wstring text =
            (kEndpointPathPrefix + deviceID + (flow == eRender ? kRenderInterfaceSuffix : kCaptureInterfaceSuffix))
                .toStdWString();
        if (FAILED(WindowsCreateString(text.c_str(), static_cast<UINT32>(text.size()), &path)))
            return false;
    }
    const HRESULT console = m_policyFactory->SetPersistedDefaultAudioEndpoint(pid, flow, eConsole, path);
    const HRESULT multimedia = m_policyFactory->SetPersistedDefaultAudioEndpoint(pid, flow, eMultimedia, path);
    WindowsDeleteString(path);
    // The multimedia role is written even if the console call failed; true needs both to succeed.
    return SUCCEEDED(console) && SUCCEEDED(multimedia);
}

QString AudioSessionManager::readBackAppEndpointID(DWORD pid, EDataFlow flow)
{
    QString id = getPersistedDefaultAudioEndpoint(pid, flow);
    // QString::remove drops every occurrence, so prefix + "X" + suffix becomes "X". A value
    // without them is returned unchanged.
    id.remove(kEndpointPathPrefix);
    id.remove(flow == eRender ? kRenderInterfaceSuffix : kCaptureInterfaceSuffix);
    return id;
}

int AudioSessionManager::setAppDefaultAudioEndpoint(DWORD pid, QString appName, QString audioEndpointID,
                                                    QString fromAudioEndpointID, EDataFlow flow)
{
    // Checked in this order, so pid 0 with an empty name still returns -1. A refusal also emits
    // the finish signal with false.
    const int refusal = pid == 0 ? -1 : appName.isEmpty() ? -2 : audioEndpointID.isEmpty() ? -3 : 0;
    if (refusal != 0) {
        emit sigFinishSetAppDefaultAudioEndpoint(appName, audioEndpointID, false);
        return refusal;
    }
    {
        QMutexLocker lock(&m_settingMutex);
        // From here until the removal below, this app's session signals are dropped.
        m_settingAppEndpoints.insert(appName, audioEndpointID);
    }
    QString previous = readBackAppEndpointID(pid, flow);
    // With no per-app endpoint set, the system default for the flow counts as the previous one.
    if (previous.isEmpty())
        previous = flow == eRender ? getDefaultRenderDeviceID() : getDefaultCaptureDeviceID();
    bool success = true;
    QString now;
    // If the target is already in effect, nothing is written, success stays true and now stays
    // empty. Otherwise success also requires the read-back to equal the target.
    if (audioEndpointID != previous) {
        success = setPersistedDefaultAudioEndpoint(pid, flow, audioEndpointID);
        now = readBackAppEndpointID(pid, flow);
        if (now != audioEndpointID)
            success = false;
    }
    {
        QMutexLocker lock(&m_settingMutex);
        m_settingAppEndpoints.remove(appName);
    }
    emit sigFinishSetAppDefaultAudioEndpoint(appName, audioEndpointID, success);

    const QString target = audioEndpointID;
    const QString from = fromAudioEndpointID;
    // Refreshes the device the app left, then each other ID that is non-empty and not equal to the
    // ones it is compared with. For example, with previous A, now C, target B and from empty, A, C
    // and B are refreshed once each. The returned value is 1 on success and 0 on failure.
    QTimer::singleShot(kAppEndpointRefreshDelayMs, Qt::PreciseTimer, m_mainThreadContext, [this, previous, now, target, from] {
        tryToUpdateDeviceAudioSessionsInfo(previous);
        if (!now.isEmpty() && now != previous && now != target && now != from)
            tryToUpdateDeviceAudioSessionsInfo(now);
        if (target != previous && target != now && target != from)
            tryToUpdateDeviceAudioSessionsInfo(target);
        if (!from.isEmpty() && from != previous && from != now && from != target)
            tryToUpdateDeviceAudioSessionsInfo(from);
    });
    return success ? 1 : 0;
}
