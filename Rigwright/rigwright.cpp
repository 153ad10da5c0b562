// The installer's main object: the command line, the install flow and the endpoint-arrival wait.
#include "rigwright.h"

#include "audiodeviceeventnotificationclient.h"
#include "setdefaultendpoint.h"
#include "endpointwalk.h"
#include "lumekochannels.h"
#include "mmdevicesregistry.h"

#include <QCoreApplication>
#include <QDebug>
#include <QProcess>
#include <QTimer>
#include <string>

namespace {

const QString kRenderPrefix = lumekoChannels::renderEndpointPrefix();
const QString kCapturePrefix = lumekoChannels::captureEndpointPrefix();
// onDeviceAdded appends an endpoint's GUID and "\Properties" to this path.
const QString kRenderKey = QLatin1String(mmdevicesRegistry::kRenderSubKey);

// {4d36e96c-e325-11ce-bfc1-08002be10318}: media devices.
constexpr GUID kMediaClassGuid = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The driver's endpoints by friendly name, in the channel table's order: every channel has a render
// endpoint, Microphone and Stream a capture endpoint too.
QStringList expectedEndpoints(bool capture)
{
    QStringList names;
    for (const lumekoChannels::Channel &channel : lumekoChannels::channels()) {
        // With capture set, only channels that have a capture filter are listed; otherwise every
        // channel is.
        if (!capture || channel.captureFilter)
            names << lumekoChannels::fullName(channel.type);
    }
    return names;
}
// installDev copies these into the pending lists, and onDeviceAdded removes names from those lists
// as endpoints arrive.
const QStringList kExpectedCaptures = expectedEndpoints(true);
const QStringList kExpectedRenders = expectedEndpoints(false);

// The commands, in the order in which the first one present wins.
const QStringList kCommands = {QStringLiteral("--install"), QStringLiteral("--uninstall"), QStringLiteral("--rescan"),
                               QStringLiteral("--restart"), QStringLiteral("--disable"),   QStringLiteral("--enable")};

const QString kDriverNameOption = QStringLiteral("--driverName:");
const QString kDeviceNameOption = QStringLiteral("--deviceName:");
const QString kDeviceIdOption = QStringLiteral("--deviceID:");
const QString kInfFileNameOption = QStringLiteral("--infFileName:");
const QString kDeviceHwidOption = QStringLiteral("--deviceHWID:");
const QString kUseDiApiOption = QStringLiteral("--useDiAPI:");
const QStringList kOptions = {kDriverNameOption, kDeviceNameOption, kDeviceIdOption,
                              kInfFileNameOption, kDeviceHwidOption, kUseDiApiOption};

// Says what in the arguments is not read: an option written with "=" for its ":", and, when no
// command stands among them, what the commands are.
void logUnreadArguments(const QStringList &argvs, bool commandGiven)
{
    QString unknown;
    for (const QString &arg : argvs) {
        bool option = false;
        for (const QString &prefix : kOptions) {
            // Records whether arg is a known option, so that it is not reported as an unknown
            // command.
            option = option || arg.startsWith(prefix);
            // chopped(1) drops the colon, so "--driverName=X" matches "--driverName=" and is
            // logged as unread.
            if (arg.startsWith(prefix.chopped(1) + QLatin1Char('=')))
                qCritical() << "Rigwright::handleArgvs" << "Option written with \"=\" instead of \":\", not read :" << arg;
        }
        // Only the first unknown argument starting with "--" is kept, and only when no command was
        // found.
        if (!commandGiven && unknown.isEmpty() && !option && arg.startsWith(QLatin1String("--")))
            unknown = arg;
    }
    if (commandGiven)
        return;
    const QString commands = QStringLiteral("- the commands are ") + kCommands.join(QStringLiteral(", ")) + QLatin1Char('.');
    if (unknown.isEmpty())
        qCritical() << "Rigwright::handleArgvs" << "No command given" << commands.toUtf8().constData();
    else
        qCritical() << "Rigwright::handleArgvs" << "Unknown command :" << unknown << commands.toUtf8().constData();
}

// The driver's packages as the adapter's endpoints name them; an installation adds the hardware ID
// that its INF file lists (checked before), for a node of the ID that has lost its driver.
DriverPackages driverPackages(const QString &adapter, const QString &installedHwid = QString())
{
    DriverPackages drivers{getINFFileNameByDriverName(adapter), getHardwareIDsByDriverName(adapter)};
    // The comparison ignores case, so "ABC" and "abc" are not both added.
    if (!installedHwid.isEmpty() && !drivers.hardwareIds.contains(installedHwid, Qt::CaseInsensitive))
        drivers.hardwareIds << installedHwid;
    return drivers;
}

} // namespace

// Any code not listed is also logged as EXIT_FAIL.
const char *exitCodeName(int code)
{
    switch (code) {
    case EXIT_OK:
        return "EXIT_OK";
    case EXIT_REBOOT:
        return "EXIT_REBOOT";
    case EXIT_FAIL:
        return "EXIT_FAIL";
    case EXIT_USAGE:
        return "EXIT_USAGE";
    default:
        return "EXIT_FAIL";
    }
}

// --- Life -----------------------------------------------------------------------------------

Rigwright::Rigwright(QObject *parent) : QObject(parent)
{
    auto *client = new AudioDeviceEventNotificationClient(this);
    notificationClient = ComPtr<AudioDeviceEventNotificationClient>(client);
    // Arrivals come on a Windows thread; all state of the installer lives on the main thread.
    connect(client, &AudioDeviceEventNotificationClient::sigDeviceAdded, this,
            [this](QString deviceID) { onDeviceAdded(deviceID); }, Qt::QueuedConnection);

    deviceClassGuid = kMediaClassGuid;
    // The result is kept so that the destructor uninitialises COM only when this call succeeded.
    // S_FALSE, meaning already initialised, also counts as success and is balanced too.
    const HRESULT com = CoInitialize(nullptr);
    m_comInitialized = SUCCEEDED(com);

    const HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                        deviceEnumerator.outVoid());
    if (FAILED(hr) || !deviceEnumerator) {
        deviceEnumerator.detach();  // a failed call hands out nothing to release
        qCritical() << "Rigwright::Rigwright" << "CoCreateInstance faild!";
        return;
    }
    // If registration fails the client is dropped. installDev then expects no arrivals and returns
    // false even after it has installed.
    if (FAILED(deviceEnumerator->RegisterEndpointNotificationCallback(client))) {
        qCritical() << "Failed to register notification callback.";
        notificationClient.reset();
    }
}

// Unregisters the same client before releasing the enumerator, then releases the client and
// finally COM, in the reverse order of construction.
Rigwright::~Rigwright()
{
    qDebug() << "Rigwright::~Rigwright" << "- begin";
    if (deviceEnumerator) {
        if (notificationClient)
            deviceEnumerator->UnregisterEndpointNotificationCallback(notificationClient.get());
        deviceEnumerator.reset();
    }
    notificationClient.reset();
    if (m_comInitialized)
        CoUninitialize();
    qDebug() << "Rigwright::~Rigwright" << "- end";
}

// --- Command line ---------------------------------------------------------------------------

QStringList Rigwright::chooseEndpoints(const QStringList &argvs, QString *driverName)
{
    // The first argument carrying any of the three options decides; later ones are ignored.
    for (const QString &arg : argvs) {
        if (arg.startsWith(kDriverNameOption)) {
            *driverName = arg.mid(kDriverNameOption.size());
            return getDriverDeviceIDsByDriverName(*driverName);
        }
        if (arg.startsWith(kDeviceNameOption)) {
            // The value has the form "<device name>;--driverName:<adapter>"; without a ';',
            // nothing is chosen.
            const QStringList parts = arg.mid(kDeviceNameOption.size()).split(QLatin1Char(';'));
            if (parts.size() < 2)
                return {};
            // The adapter part is written "--driverName:<name>": its first 13 characters go unchecked.
            *driverName = parts[1].mid(kDriverNameOption.size());
            return getDriverDeviceIDsByDeviceName(*driverName, parts[0]);
        }
        // A device ID is used as given, without looking it up.
        if (arg.startsWith(kDeviceIdOption))
            return {arg.mid(kDeviceIdOption.size())};
    }
    return {};
}

// Called once from the event loop. Takes the first command from kCommands that is present, carries
// it out and ends by scheduling a quit; only a successful install returns early and quits through
// the arrival wait or through completion.
void Rigwright::handleArgvs(QStringList argvs)
{
    QString command;
    for (const QString &c : kCommands) {
        // contains() compares whole arguments, so "--install=x" is not a command.
        if (argvs.contains(c)) {
            command = c;
            break;
        }
    }
    logUnreadArguments(argvs, !command.isEmpty());

    if (command == QLatin1String("--install")) {
        QString infFileName, deviceHWID;
        bool useDiAPI = false;
        for (const QString &arg : qAsConst(argvs)) {
            if (arg.startsWith(kInfFileNameOption))
                infFileName = arg.mid(kInfFileNameOption.size());
            else if (arg.startsWith(kDeviceHwidOption))
                deviceHWID = arg.mid(kDeviceHwidOption.size());
            else if (arg.startsWith(kUseDiApiOption) && arg.mid(kUseDiApiOption.size()) == QLatin1String("true"))
                useDiAPI = true;
        }
        // The old driver goes before the new one is installed: arguments that cannot install must
        // leave it as it is, and so must device nodes that the removal would leave beside the new one.
        const std::wstring inf = infFileName.toStdWString();
        const std::wstring hwid = deviceHWID.toStdWString();
        QString driverName;
        QStringList ids;
        // The arguments are checked first; the device check needs the packages of the chosen
        // adapter, so it runs after chooseEndpoints.
        bool usable = checkInstallArguments(inf.c_str(), hwid.c_str());
        if (usable) {
            ids = chooseEndpoints(argvs, &driverName);
            const DriverPackages drivers =
                driverPackages(driverName.isEmpty() ? defaultDriverName() : driverName, deviceHWID);
            usable = checkInstallDevices(hwid.c_str(), &deviceClassGuid, drivers);
        }
        if (!usable) {
            qCritical() << "Rigwright::handleArgvs" << "Nothing was changed: the driver is left as it is.";
            scheduleQuit();
            return;
        }

        // The defaults are saved before any endpoint is hidden, so restoreDefaults can point the
        // roles back once the endpoints return.
        saveDefaultEndpoints();
        bool chosen = false;
        // chosen is true when any endpoint option appears, even one that matched nothing; only
        // when none appears are the default adapter's endpoints hidden.
        for (const QString &arg : qAsConst(argvs))
            chosen = chosen || arg.startsWith(kDriverNameOption) || arg.startsWith(kDeviceNameOption) ||
                     arg.startsWith(kDeviceIdOption);
        if (!chosen)
            ids = getDriverDeviceIDsByDriverName(defaultDriverName());
        for (const QString &id : qAsConst(ids))
            setDevVisibility(id, false);
        // Blocks the main thread for m_settleWaitMs before the old driver is removed.
        settle();

        // removeFirst is true, so installDev checks the arguments and devices again before
        // removing anything.
        if (installDev(driverName, infFileName, deviceHWID, useDiAPI, true)) {
            // Completion quits once every endpoint has arrived; this bounds the wait.
            QTimer::singleShot(m_arrivalWaitMs, this, [this] { onArrivalWaitOver(); });
            return;
        }
        // Only when the old node survived are the hidden endpoints shown again and the saved
        // defaults restored.
        if (m_oldNodeKept) {
            // The old driver stays: its endpoints come back as they were, the defaults with them.
            for (const QString &id : qAsConst(ids))
                setDevVisibility(id, true);
            restoreDefaults();
        }
    } else if (command == QLatin1String("--uninstall")) {
        QString infFileName, deviceHWID, driverName;
        for (const QString &arg : qAsConst(argvs)) {
            if (arg.startsWith(kInfFileNameOption))
                infFileName = arg.mid(kInfFileNameOption.size());
            else if (arg.startsWith(kDeviceHwidOption))
                deviceHWID = arg.mid(kDeviceHwidOption.size());
            else if (arg.startsWith(kDriverNameOption))
                driverName = arg.mid(kDriverNameOption.size());
        }
        const QString name = driverName.isEmpty() ? defaultDriverName() : driverName;
        // Both lists before anything is removed: they come from the endpoints' registry keys.
        const DriverPackages drivers = driverPackages(name);
        const QStringList ids = getDriverDeviceIDsByDriverName(name);
        // Without a device node of the driver to remove, deleting the packages would leave the node
        // without its driver: nothing is changed, and the endpoints stay as they are.
        if (!checkUninstallArguments(deviceHWID.toStdWString().c_str(), &deviceClassGuid, drivers)) {
            qCritical() << "Rigwright::handleArgvs" << "Nothing was changed: the driver is left as it is.";
            scheduleQuit();
            return;
        }
        for (const QString &id : ids)
            setDevVisibility(id, false);
        settle();
        // The packages deleted are those found before removal; settleFirst is false because
        // settle() has just run.
        removeDriver(infFileName, deviceHWID, drivers.infs, drivers, "Rigwright::handleArgvs", false);
    } else if (command == QLatin1String("--rescan")) {
        rescanDev();
    } else if (command == QLatin1String("--restart")) {
        // Without the option, an empty ID is passed to restartDev.
        QString deviceHWID;
        for (const QString &arg : qAsConst(argvs)) {
            if (arg.startsWith(kDeviceHwidOption)) {
                deviceHWID = arg.mid(kDeviceHwidOption.size());
                break;
            }
        }
        restartDev(deviceHWID);
    } else if (command == QLatin1String("--disable") || command == QLatin1String("--enable")) {
        QString driverName;
        const bool visible = command == QLatin1String("--enable");
        // Uses the same choice of endpoints as install; with no endpoint option the list is empty,
        // an error is logged and nothing changes.
        const QStringList ids = chooseEndpoints(argvs, &driverName);
        if (ids.isEmpty())
            qCritical() << "Rigwright::handleArgvs"
                        << (visible ? "No endpoint matches the options: none was shown."
                                    : "No endpoint matches the options: none was hidden.");
        for (const QString &id : ids)
            setDevVisibility(id, visible);
    }
    scheduleQuit();
}

void Rigwright::scheduleQuit()
{
    // A failed installation still waits for the endpoints that may arrive; completion quits earlier.
    const bool waiting = !pendingCaptureEndpoints.isEmpty() || !pendingRenderEndpoints.isEmpty();
    // Queued through the event loop even at 0 ms, so the quit happens after the current handler
    // returns.
    QTimer::singleShot(waiting ? m_arrivalWaitMs : 0, qApp, &QCoreApplication::quit);
}

// Sleep runs no event loop, so queued arrivals and timers are handled only after it returns.
void Rigwright::settle()
{
    Sleep(DWORD(m_settleWaitMs));
}

// --- Install flow ---------------------------------------------------------------------------

void Rigwright::saveDefaultEndpoints()
{
    // Returns an empty string when there is no enumerator or no default for that flow and role.
    const auto defaultId = [this](EDataFlow flow, ERole role) {
        QString id;
        ComPtr<IMMDevice> device;
        if (deviceEnumerator && SUCCEEDED(deviceEnumerator->GetDefaultAudioEndpoint(flow, role, device.out())) &&
            device)
            id = endpointIdOf(device.get());
        return id;
    };
    // Windows moves every role away from endpoints that go, not only the console one.
    for (int role = eConsole; role < ERole_enum_count; ++role)
        defaultCaptureDeviceIds[role] = defaultId(eCapture, ERole(role));
    defaultCaptureDeviceName = getCaptureDeviceName(defaultCaptureDeviceIds[eConsole], DEVICE_STATE_ACTIVE);
    for (int role = eConsole; role < ERole_enum_count; ++role)
        defaultRenderDeviceIds[role] = defaultId(eRender, ERole(role));
    defaultRenderDeviceName = getRenderDeviceName(defaultRenderDeviceIds[eConsole], DEVICE_STATE_ACTIVE);
}

// Checks the arguments and, with removeFirst, that the nodes can be replaced; then removes the old
// nodes and packages and installs. If a present node with exactly this hardware ID reports a
// problem, it is removed and installed once more. Returns true only when the install reports
// EXIT_OK or EXIT_REBOOT and arrivals are expected.
bool Rigwright::installDev(QString driverName, QString infFileName, QString deviceHWID, bool useDiAPI, bool removeFirst)
{
    const std::wstring inf = infFileName.toStdWString();
    const std::wstring hwid = deviceHWID.toStdWString();
    const QString adapter = driverName.isEmpty() ? defaultDriverName() : driverName;
    // Reset on every call, so a value from an earlier call does not reach handleArgvs.
    m_oldNodeKept = false;
    // Nothing is removed for an installation that cannot work.
    if (!checkInstallArguments(inf.c_str(), hwid.c_str()) ||
        (removeFirst && !checkInstallDevices(hwid.c_str(), &deviceClassGuid, driverPackages(adapter, deviceHWID)))) {
        pendingCaptureEndpoints.clear();
        pendingRenderEndpoints.clear();
        accelerationOffEndpoints.clear();
        return false;
    }
    // Armed before anything is removed or installed, so endpoints that arrive during installation
    // are counted.
    if (notificationClient) {
        pendingCaptureEndpoints = kExpectedCaptures;
        pendingRenderEndpoints = kExpectedRenders;
        accelerationOffEndpoints = kExpectedRenders;
    } else {
        pendingCaptureEndpoints.clear();
        pendingRenderEndpoints.clear();
        accelerationOffEndpoints.clear();
    }

    // The old nodes go with the driver's packages; extra is a node's own driver that they may have.
    // False when a node stays: a new one beside it would take the driver too.
    const auto removeOld = [&](bool wait, const QString &extra) {
        if (!removeFirst)
            return true;
        DriverPackages drivers = driverPackages(adapter, deviceHWID);
        // packages is copied before extra is appended, so the broken node's own driver goes to the
        // node removal but is not among the packages deleted afterwards.
        const QStringList packages = drivers.infs;
        if (!extra.isEmpty())
            drivers.infs << extra;
        return removeDriver(infFileName, deviceHWID, packages, drivers, "Rigwright::installDev", wait);
    };
    const auto stop = [&](const char *why) {
        qCritical() << "Rigwright::installDev" << why;
        pendingCaptureEndpoints.clear();
        pendingRenderEndpoints.clear();
        accelerationOffEndpoints.clear();
        return false;
    };
    const auto install = [&]() {
        if (useDiAPI) {
            // Only the package is installed: Windows confirms no device.
            cmdInstallUseDiInstallDriver(inf.c_str(), hwid.c_str());
            // The pending lists stay armed, so handleArgvs falls through to scheduleQuit, which
            // waits the full arrival time unless completion quits sooner.
            return false;
        }
        const int code = cmdInstall(inf.c_str(), hwid.c_str());
        qDebug() << "Rigwright::installDev" << exitCodeName(code);
        // EXIT_REBOOT also counts as installed.
        return code == EXIT_OK || code == EXIT_REBOOT;
    };

    if (!removeOld(true, QString())) {
        m_oldNodeKept = true;
        return stop("The old device node was not removed: nothing more was changed, the driver is left as it is.");
    }
    bool result = install();

    // A device node of ours that Windows could not start is removed and installed once more, with
    // the driver that it was just given.
    bool broken = false;
    QString brokenDriver;
    // Only present devices of the media class are examined, after the install.
    HDEVINFO devs = SetupDiGetClassDevsExW(&deviceClassGuid, nullptr, nullptr, DIGCF_PRESENT, nullptr, nullptr, nullptr);
    if (devs != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA info;
        info.cbSize = sizeof(info);
        // The loop stops at the first node of ours that has a problem.
        for (DWORD index = 0; !broken && SetupDiEnumDeviceInfo(devs, index, &info); ++index) {
            wchar_t *ids = getDeviceRegistryString(devs, &info, SPDRP_HARDWAREID);
            if (!ids)
                continue;
            qDebug() << "Rigwright::installDev" << "SPDRP_HARDWAREID :" << index << QString::fromWCharArray(ids);
            const bool ours = lstrcmpW(ids, hwid.c_str()) == 0;
            delete[] ids;
            ULONG status = 0, problem = 0;
            // A nonzero problem code means the node exists but Windows did not start it.
            broken = ours && CM_Get_DevNode_Status(&status, &problem, info.DevInst, 0) == CR_SUCCESS && problem != 0;
            if (broken)
                getDeviceDriverInf(devs, &info, &brokenDriver);
        }
        SetupDiDestroyDeviceInfoList(devs);
    }
    if (broken) {
        // The second removal does not settle, and it adds the broken node's INF to the drivers
        // that the removal is given.
        if (!removeOld(false, brokenDriver))
            return stop("The device node that could not start was not removed: it is left as it is.");
        result = install();
    }

    // With no arrivals expected, nothing can confirm the install, so it counts as failed.
    if (pendingCaptureEndpoints.isEmpty() && pendingRenderEndpoints.isEmpty())
        result = false;
    return result;
}

// failed receives from cmdRemove the number of nodes that were not removed; the INF name is not
// used.
bool Rigwright::uninstallDev(QString infFileName, QString deviceHWID, int *failed, const DriverPackages *drivers)
{
    Q_UNUSED(infFileName)
    const std::wstring hwid = deviceHWID.toStdWString();
    const int code = cmdRemove(hwid.c_str(), &deviceClassGuid, failed, drivers);
    qDebug() << "Rigwright::uninstallDev" << exitCodeName(code);
    return code == EXIT_OK || code == EXIT_REBOOT;
}

// Removes the device nodes first and deletes packages only when every node has gone; a listing
// failure or any node that stays keeps all packages and returns false. Each package is then
// deleted only if no remaining node uses it, and a kept package does not make the call fail.
bool Rigwright::removeDriver(const QString &infFileName, const QString &deviceHWID, const QStringList &packages,
                             const DriverPackages &drivers, const char *caller, bool settleFirst)
{
    int failed = 0;
    const bool listed = uninstallDev(infFileName, deviceHWID, &failed, &drivers);
    // Settles whether or not the removal worked, before its result is judged.
    if (settleFirst)
        settle();
    if (!listed) {
        qCritical() << caller << "Device nodes not listed - their driver packages are kept.";
        return false;
    }
    if (failed > 0) {
        qCritical() << caller << "Device nodes not removed:" << failed << "- their driver packages are kept.";
        return false;
    }
    for (const QString &package : packages) {
        // A node that stays keeps its driver: one of another hardware ID, or one the removal left.
        QStringList users;
        if (!packageInUse(package, &users)) {
            pnputilUninstall(package);
            continue;
        }
        if (users.isEmpty())
            qCritical() << caller << "Driver package kept, the device nodes can't be listed :" << package;
        for (const QString &node : qAsConst(users))
            qCritical() << caller << "Driver package kept, a device node uses it :" << package << node;
    }
    return true;
}

// Runs pnputil synchronously for up to 30 s. m_pnputil points at this stack QProcess only during
// the call, so the logging slots can read from it, and it is cleared before the process is
// destroyed.
void Rigwright::pnputilUninstall(const QString &inf)
{
    QProcess process;
    m_pnputil = &process;
    connect(&process, &QProcess::readyReadStandardOutput, this, [this] { logPnputilOutput(); });
    connect(&process, &QProcess::readyReadStandardError, this, [this] { logPnputilErrors(); });
    if (inf.isEmpty())
        qDebug() << "Driver inf is empty!";
    process.start(QStringLiteral("pnputil"), {QStringLiteral("/delete-driver"), inf, QStringLiteral("/uninstall")});
    if (process.waitForFinished(30000)) {
        // Reads out whatever output is still unread once the process has ended.
        logPnputilOutput();
        logPnputilErrors();
        if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            qDebug() << "Driver uninstalled successfully!";
        else
            qDebug() << "Failed to uninstall driver, exit code:" << process.exitCode();
    } else {
        qDebug() << "Failed to finish process.";
    }
    process.disconnect(this);
    m_pnputil = nullptr;
}

void Rigwright::logPnputilOutput()
{
    if (m_pnputil) {
        const QByteArray bytes = m_pnputil->readAllStandardOutput();
        if (!bytes.isEmpty())
            qDebug() << QString::fromLocal8Bit(bytes);
    }
}

void Rigwright::logPnputilErrors()
{
    if (m_pnputil) {
        const QByteArray bytes = m_pnputil->readAllStandardError();
        if (!bytes.isEmpty())
            qDebug() << QString::fromLocal8Bit(bytes);
    }
}

// The role is named in the log only when it is not eConsole.
bool Rigwright::switchAudioDeviceUseDeviceID(bool render, QString endpointId, ERole role)
{
    if (role == eConsole)
        qDebug() << "Rigwright::switchAudioDeviceUseDeviceID" << render << endpointId;
    else
        qDebug() << "Rigwright::switchAudioDeviceUseDeviceID" << render << endpointId
                 << (role == eMultimedia ? "eMultimedia" : "eCommunications");
    return setDefaultEndpointUnlessCurrent(deviceEnumerator.get(), render ? eRender : eCapture, endpointId, role);
}

// Runs on the main thread through the queued connection. An ID with neither prefix gets no name
// and only rechecks completion. removeOne takes one occurrence of a name per arrival.
void Rigwright::onDeviceAdded(QString deviceID)
{
    QString name;
    const bool render = deviceID.startsWith(kRenderPrefix);
    if (render)
        name = getRenderDeviceName(deviceID, DEVICE_STATEMASK_ALL);
    else if (deviceID.startsWith(kCapturePrefix))
        name = getCaptureDeviceName(deviceID, DEVICE_STATEMASK_ALL);
    qDebug() << "onDeviceAdded():" << deviceID << name;

    if (!name.isEmpty()) {
        // Used only for render endpoints, to build the path of the endpoint's Properties key.
        const QString guid = deviceID.mid(kRenderPrefix.size());
        if (!render) {
            pendingCaptureEndpoints.removeOne(name);
        } else {
            pendingRenderEndpoints.removeOne(name);
            // Names are never removed from accelerationOffEndpoints, so a render endpoint that
            // arrives again is written again.
            if (accelerationOffEndpoints.contains(name)) {
                const std::wstring subKey = (kRenderKey + guid + QStringLiteral("\\Properties")).toStdWString();
                turnOffHardwareAcceleration(subKey.c_str());
            }
        }
    }
    // While both lists are empty, as they are for every command other than a pending install, each
    // arrival schedules finishInstallation, which restores the defaults and quits.
    if (pendingCaptureEndpoints.isEmpty() && pendingRenderEndpoints.isEmpty()) {
        qDebug() << "Wait for the installation to complete.";
        QTimer::singleShot(m_settleWaitMs, this, [this] { finishInstallation(); });
    }
}

// Render roles first, then capture; a role without a saved ID is skipped.
void Rigwright::restoreDefaults()
{
    for (int role = eConsole; role < ERole_enum_count; ++role) {
        if (!defaultRenderDeviceIds[role].isEmpty())
            switchAudioDeviceUseDeviceID(true, defaultRenderDeviceIds[role], ERole(role));
    }
    for (int role = eConsole; role < ERole_enum_count; ++role) {
        if (!defaultCaptureDeviceIds[role].isEmpty())
            switchAudioDeviceUseDeviceID(false, defaultCaptureDeviceIds[role], ERole(role));
    }
}

// m_completed stops onArrivalWaitOver from restoring and quitting a second time.
void Rigwright::finishInstallation()
{
    m_completed = true;
    restoreDefaults();
    // quit() only tells the event loop to stop, so the log line after it still runs.
    QCoreApplication::quit();
    qDebug() << "Installation completed.";
}

// Set up after a successful install: if endpoints are still missing when it fires, it logs them,
// restores the defaults and quits.
void Rigwright::onArrivalWaitOver()
{
    // Everything arrived: completion is on its way.
    if (m_completed || (pendingCaptureEndpoints.isEmpty() && pendingRenderEndpoints.isEmpty()))
        return;
    const QStringList missing = pendingCaptureEndpoints + pendingRenderEndpoints;
    qWarning() << "Rigwright::handleArgvs" << "Endpoints that never arrived:" << missing;
    m_completed = true;
    restoreDefaults();
    QCoreApplication::quit();
}

// --- Hardware acceleration ------------------------------------------------------------------

void turnOffHardwareAcceleration(const wchar_t *subKey)
{
    // Opens the endpoint's Properties key under HKEY_LOCAL_MACHINE, creating it when it cannot be
    // opened, and writes one REG_BINARY value into it.
    const REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE;
    HKEY key = nullptr;
    // An open failure is logged, but the key is then created instead of giving up.
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, access, &key);
    if (status != ERROR_SUCCESS) {
        qCritical() << "turnOffHardwareAcceleration" << "RegOpenKeyEx failed:" << status;
        status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key,
                                 nullptr);
        if (status != ERROR_SUCCESS) {
            qCritical() << "turnOffHardwareAcceleration" << "RegCreateKeyEx failed:" << status;
            return;
        }
    }
    // Two little-endian 32-bit values, 11 and 1, then four zero bytes.
    const BYTE value[12] = {0x0B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    status = RegSetValueExW(key, L"{b3f8fa53-0004-438e-9003-51a46e139bfc},25", 0, REG_BINARY, value, sizeof(value));
    // The key is flushed only when the value was written.
    if (status != ERROR_SUCCESS)
        qCritical() << "turnOffHardwareAcceleration" << "Failed to set registry value. Error code:" << status;
    else
        RegFlushKey(key);
    // Closed on both paths once the key was opened or created.
    RegCloseKey(key);
}
