// The installer tool: its main object, the device-node commands on SetupAPI, the configuration
// manager and newdev, and the endpoint lookups in the audio endpoint registry.
//
// The setup package runs the tool with one command ("--install", "--uninstall", "--rescan",
// "--restart", "--disable", "--enable") and its options; handleArgvs carries it out and ends the
// application, at once or, after an installation, once the driver's eleven endpoints have arrived.
// An installation checks its INF file and hardware ID (that the INF has a driver for it) before it
// hides or removes anything, and with unusable ones changes nothing; so does a removal whose
// hardware ID no device node of the driver has, and an installation whose removal would leave a
// node with the ID beside the new one (the ID in another spelling, or another driver's node). A
// removal takes only the device nodes of the driver (those whose driver is one of its packages,
// found by the adapter name, or that have none and a hardware ID that those packages list) and
// leaves other devices' nodes alone; a package is deleted only once no device node uses it. An
// installation whose removal of the old node fails stops there, and shows the old endpoints again.
// An installation that went through waits for the endpoints at most arrivalWaitMs(), then logs the
// ones that never came, puts the saved default endpoints (of every role) back and quits.
//
// Every blocking step (the settle waits, pnputil, the SetupAPI calls) runs on the main thread;
// endpoint arrivals, reported on Windows' threads, queue up behind them. The tool's exit code is
// always 0: the commands report through the log and the per-device status lines on standard output.
#pragma once

#include "winplatform.h"
#include "comptr.h"

#include <QObject>
#include <QString>
#include <QStringList>

class AudioDeviceEventNotificationClient;

// Results of the device-node commands.
constexpr int EXIT_OK = 0;      // done
constexpr int EXIT_REBOOT = 1;  // done; Windows asks for a restart of the system
constexpr int EXIT_FAIL = 2;    // failed
constexpr int EXIT_USAGE = 3;   // a required argument is missing

// "EXIT_OK", "EXIT_REBOOT", "EXIT_FAIL" or "EXIT_USAGE".
const char *exitCodeName(int code);

// What makes a device node the driver's: its driver is one of the driver's packages (published INF
// names), or it has no driver and its first hardware ID is one that the packages list (the IDs that
// the driver's endpoints record as the one their driver was installed for, and for an installation
// the one its INF file lists), compared without regard to case.
struct DriverPackages {
    QStringList infs;
    QStringList hardwareIds;
};

// What the per-device callbacks of EnumerateDevices share.
struct DeviceCommandContext {
    int stateChange = 0;   // the state change of a property change (DICS_PROPCHANGE for a restart)
    bool reboot = false;   // a device asked for a restart of the system
    int count = 0;         // devices handled successfully
    int failed = 0;        // devices that could not be handled
    // For a removal, when set: only the driver's devices are removed, the others left alone (and
    // logged).
    const DriverPackages *drivers = nullptr;
    wchar_t strSuccess[80] = {};
    wchar_t strReboot[80] = {};
    wchar_t strFail[80] = {};
};

// A per-device callback; a non-zero result stops the enumeration and is returned.
typedef int (*DeviceCallback)(HDEVINFO devs, PSP_DEVINFO_DATA devInfo, DWORD index, void *context);

// --- Device-node commands -----------------------------------------------------------------------
// Calls the callback for each device of the class (all classes without one) whose first hardware
// ID equals hwid, case-sensitively.
int EnumerateDevices(const wchar_t *hwid, DWORD flags, GUID *classGuid, DeviceCallback callback, void *context);
// Creates a root-enumerated device node with the hardware ID and installs the INF's driver on it.
int cmdInstall(const wchar_t *inf, const wchar_t *hwid);
// Installs the driver package with DiInstallDriverW; EXIT_FAIL on every path but a missing argument.
int cmdInstallUseDiInstallDriver(const wchar_t *inf, const wchar_t *hwid);
// Installs the INF's driver on every device with the hardware ID.
int cmdUpdate(const wchar_t *inf, const wchar_t *hwid);
// Removes every present device of the class with the hardware ID (some may wait for a restart of the
// system); failed, when given, counts those that could not be removed. With drivers, only the
// driver's devices.
int cmdRemove(const wchar_t *hwid, GUID *classGuid, int *failed = nullptr, const DriverPackages *drivers = nullptr);
// Whether an installation with these arguments can work: an INF path that is given, fits MAX_PATH
// as a full path, and names a file Windows reads a device class from; a hardware ID that is given,
// fits the hardware-ID list (at most LINE_LEN - 1 characters) and that the INF's models for this
// platform list (compared without regard to case, as the driver update compares). Logs why when it
// cannot.
bool checkInstallArguments(const wchar_t *inf, const wchar_t *hwid);
// Whether the removal before an installation takes every present device of the class that the
// driver update then installs on by its first hardware ID: none may carry the ID in another spelling
// (the removal compares exactly, the update without regard to case) or be another device's (not
// one of the driver's, drivers). Logs why when not.
bool checkInstallDevices(const wchar_t *hwid, GUID *classGuid, const DriverPackages &drivers);
// Whether a removal with this hardware ID has something to remove: an ID that is given and that
// present devices of the class carry (as cmdRemove compares: the first hardware ID, exactly) that
// are the driver's (drivers). Logs why when it has not, and names the devices with the ID that it
// leaves alone.
bool checkUninstallArguments(const wchar_t *hwid, GUID *classGuid, const DriverPackages &drivers);
// The published name of the driver package installed on the device ("oem42.inf") into *inf, empty
// when it has no driver; false when that cannot be read.
bool getDeviceDriverInf(HDEVINFO devs, PSP_DEVINFO_DATA devInfo, QString *inf);
// Whether a present device node (of any class) uses the driver package, with the nodes that do in
// *nodes; true with no node named when the device nodes cannot be listed, as one may use it.
bool packageInUse(const QString &inf, QStringList *nodes);
int removeDeviceCallback(HDEVINFO devs, PSP_DEVINFO_DATA devInfo, DWORD index, void *context);
int propertyChangeCallback(HDEVINFO devs, PSP_DEVINFO_DATA devInfo, DWORD index, void *context);
// The property as a new, terminated wide string (delete[] it), or null.
wchar_t *getDeviceRegistryString(HDEVINFO devs, PSP_DEVINFO_DATA devInfo, DWORD prop);
// One status line on standard output: the instance ID, then the text when there is one.
void printDeviceStatus(HDEVINFO devs, PSP_DEVINFO_DATA devInfo, const wchar_t *text);

// --- Endpoint lookups ---------------------------------------------------------------------------
// IDs of the render endpoints, then the capture endpoints, whose adapter name equals driverName.
QStringList getDriverDeviceIDsByDriverName(const QString &driverName);
// The same, keeping those whose description equals deviceName too.
QStringList getDriverDeviceIDsByDeviceName(const QString &driverName, const QString &deviceName);
// The distinct INF file names of the adapter's endpoints.
QStringList getINFFileNameByDriverName(const QString &driverName);
// The distinct hardware IDs that the adapter's endpoints record as the one their driver was
// installed for (the device's matching ID).
QStringList getHardwareIDsByDriverName(const QString &driverName);
// Writes the hardware-acceleration value under HKEY_LOCAL_MACHINE\subKey.
void turnOffHardwareAcceleration(const wchar_t *subKey);

class Rigwright : public QObject {
    Q_OBJECT
public:
    static QString defaultDriverName() { return QStringLiteral("lumeko Virtual Audio Device"); }

    explicit Rigwright(QObject *parent = nullptr);
    ~Rigwright() override;

    bool installDev(QString driverName, QString infFileName, QString deviceHWID, bool useDiAPI, bool removeFirst);
    // failed, when given, counts the device nodes that could not be removed; with drivers, only the
    // driver's nodes are removed.
    bool uninstallDev(QString infFileName, QString deviceHWID, int *failed = nullptr,
                      const DriverPackages *drivers = nullptr);
    // Removes the driver's device nodes with the hardware ID and then deletes the packages; a
    // package stays while a device node uses it, so that the node keeps its driver: one that could
    // not be removed, or one that the removal left. False when a node could not be removed (or the
    // nodes not listed), and then no package is deleted.
    bool removeDriver(const QString &infFileName, const QString &deviceHWID, const QStringList &packages,
                      const DriverPackages &drivers, const char *caller, bool settleFirst);
    void pnputilUninstall(const QString &inf);
    // Makes the endpoint the default of its data flow for the role.
    bool switchAudioDeviceUseDeviceID(bool render, QString endpointId, ERole role = eConsole);
    // Restarts the devices with the hardware ID; without one, or with no device that has it, says so
    // and gives false (EXIT_USAGE, EXIT_FAIL).
    bool restartDev(QString hwid);
    bool rescanDev();

    QString getCaptureDeviceName(QString endpointId, DWORD stateMask);
    QString getRenderDeviceName(QString endpointId, DWORD stateMask);
    bool setDevVisibility(QString endpointId, bool visible);

    // The defaults of both data flows, for each role, before an installation.
    void saveDefaultEndpoints();
    // The arrival handler, on the main thread.
    void onDeviceAdded(QString deviceID);
    // Puts the saved defaults of every role back and quits.
    void finishInstallation();

    // How long an installation that went through waits for its endpoints, and how long a failed
    // one waits for those that may still come (30000 ms each); the pause after hiding endpoints
    // and after removing the device (1000 ms).
    void setArrivalWaitMs(int ms) { m_arrivalWaitMs = ms; }
    int arrivalWaitMs() const { return m_arrivalWaitMs; }
    void setSettleWaitMs(int ms) { m_settleWaitMs = ms; }

    const QStringList &pendingCaptures() const { return pendingCaptureEndpoints; }
    const QStringList &pendingRenders() const { return pendingRenderEndpoints; }
    QString savedDefaultRenderId(ERole role = eConsole) const { return defaultRenderDeviceIds[role]; }
    QString savedDefaultCaptureId(ERole role = eConsole) const { return defaultCaptureDeviceIds[role]; }
    bool hasEnumerator() const { return static_cast<bool>(deviceEnumerator); }
    bool hasNotificationClient() const { return static_cast<bool>(notificationClient); }

public slots:
    void handleArgvs(QStringList argvs);

private:
    // The endpoints that "--install", "--disable" and "--enable" act on; driverName is set when an
    // adapter name chose them.
    QStringList chooseEndpoints(const QStringList &argvs, QString *driverName);
    void scheduleQuit();
    void onArrivalWaitOver();
    void restoreDefaults();
    void logPnputilOutput();
    void logPnputilErrors();
    void settle();

    ComPtr<IMMDeviceEnumerator> deviceEnumerator;
    // The sink's own COM reference (it is also a child of the installer).
    ComPtr<AudioDeviceEventNotificationClient> notificationClient;
    // The defaults saved by "--install", by role (eConsole, eMultimedia, eCommunications); the
    // names are those of the console defaults.
    QString defaultCaptureDeviceIds[ERole_enum_count];
    QString defaultCaptureDeviceName;
    QString defaultRenderDeviceIds[ERole_enum_count];
    QString defaultRenderDeviceName;
    QStringList pendingCaptureEndpoints;
    QStringList pendingRenderEndpoints;
    QStringList accelerationOffEndpoints;
    GUID deviceClassGuid{};

    int m_arrivalWaitMs = 30000;
    int m_settleWaitMs = 1000;
    bool m_completed = false;
    bool m_oldNodeKept = false;  // the installation stopped, as the old node could not be removed
    bool m_comInitialized = false;
    class QProcess *m_pnputil = nullptr;
};
