// The installer's device-node commands: creating, updating, removing and restarting devices with a
// hardware ID, installing a driver package, and rescanning the device tree.
#include "rigwright.h"

#include <QDebug>
#include <cstdio>
#include <cwchar>

namespace {

typedef BOOL(WINAPI *UpdateDriverForPlugAndPlayDevicesProto)(HWND hwndParent, LPCWSTR HardwareId, LPCWSTR FullInfPath,
                                                            DWORD InstallFlags, PBOOL bRebootRequired);

// {a8b865dd-2e3d-4094-ad97-e593a70c75d6},5: the INF file of the driver installed on a device,
// under its published name.
constexpr DEVPROPKEY kDriverInfPathKey = {{0xa8b865dd, 0x2e3d, 0x4094, {0xad, 0x97, 0xe5, 0x93, 0xa7, 0x0c, 0x75, 0xd6}}, 5};

// A null string becomes an empty QString, so log lines and comparisons need no null check of their
// own.
QString text(const wchar_t *s)
{
    return s ? QString::fromWCharArray(s) : QString();
}

// The device's instance ID, or "?".
QString instanceId(PSP_DEVINFO_DATA devInfo)
{
    wchar_t id[MAX_DEVICE_ID_LEN];
    // Any failure to read the ID gives "?", so log lines always carry a value for the node.
    return CM_Get_Device_IDW(devInfo->DevInst, id, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS ? QString::fromWCharArray(id)
                                                                                       : QStringLiteral("?");
}

// Whether a removal for the driver may take the device: its driver is one of the driver's
// packages, or it has none and its first hardware ID is one that they list. Otherwise logs, under
// the caller's name, that it is left alone and why.
bool removableFor(HDEVINFO devs, PSP_DEVINFO_DATA devInfo, const DriverPackages &drivers, const char *caller)
{
    QString inf;
    // getDeviceDriverInf succeeds with an empty name for a node without a driver, and fails for
    // other read errors or a non-string value; only that failure refuses the node here.
    if (!getDeviceDriverInf(devs, devInfo, &inf)) {
        qDebug() << caller << "Device node left alone, its driver can't be read :" << instanceId(devInfo);
        return false;
    }
    if (!inf.isEmpty()) {
        // The published names are compared without case, so a node driven by "OEM12.INF" counts
        // for a package listed as "oem12.inf".
        if (drivers.infs.contains(inf, Qt::CaseInsensitive))
            return true;
        qDebug() << caller << "Device node left alone, another driver drives it :" << instanceId(devInfo) << inf;
        return false;
    }
    // A node without a driver is any device's whose driver is missing: the hardware ID tells.
    wchar_t *hwIds = getDeviceRegistryString(devs, devInfo, SPDRP_HARDWAREID);
    // The buffer is released with delete[] because getDeviceRegistryString allocates it with
    // new[]. text() stops at the first terminator, so only the first ID of a multi-string list is
    // compared.
    const QString hwid = text(hwIds);
    delete[] hwIds;
    // An empty or unreadable hardware ID never matches, so such a node is always left alone.
    if (!hwid.isEmpty() && drivers.hardwareIds.contains(hwid, Qt::CaseInsensitive))
        return true;
    qDebug() << caller << "Device node left alone, it has no driver and the driver's packages don't list its hardware ID :"
             << instanceId(devInfo) << hwid;
    return false;
}

void printStatus(const QString &id, const wchar_t *status)
{
    // With a status, the ID is padded to 60 columns before the colon so the lines line up; without
    // one, only the ID is printed.
    if (status)
        std::printf("%-60s: %s\n", id.toLocal8Bit().constData(), text(status).toLocal8Bit().constData());
    else
        std::printf("%s\n", id.toLocal8Bit().constData());
    // Flushing puts each device's line out at once, even when stdout is buffered by a pipe.
    std::fflush(stdout);
}

// The INF's full path into infPath (MAX_PATH characters); false, logged, when it is too long or missing.
bool fullInfPath(const wchar_t *inf, wchar_t *infPath)
{
    // GetFullPathNameW returns 0 on failure. When the buffer is too small it returns the size
    // needed with the terminator, which is at least MAX_PATH. A success returns the length without
    // the terminator. So a 300-character path returns 301 and is rejected.
    const DWORD length = GetFullPathNameW(inf, MAX_PATH, infPath, nullptr);
    if (length == 0 || length >= MAX_PATH) {
        qDebug() << "Inf pathname too long or null :" << text(inf);
        return false;
    }
    // A folder passes this existence test; checkInstallArguments rejects it later through
    // SetupDiGetINFClassW.
    if (GetFileAttributesW(infPath) == INVALID_FILE_ATTRIBUTES) {
        qDebug() << "Inf pathname not exist :" << text(infPath);
        return false;
    }
    return true;
}

// Each text is copied with a limit of 80 characters including the terminator. Longer texts are cut
// short and still terminated. The callbacks print these texts per device.
void setTexts(DeviceCommandContext &context, const wchar_t *success, const wchar_t *reboot, const wchar_t *fail)
{
    StringCchCopyW(context.strSuccess, 80, success);
    StringCchCopyW(context.strReboot, 80, reboot);
    StringCchCopyW(context.strFail, 80, fail);
}

// Whether the device's install parameters ask for a restart of the system.
bool needsReboot(HDEVINFO devs, PSP_DEVINFO_DATA devInfo)
{
    SP_DEVINSTALL_PARAMS_W params;
    // cbSize must be set before the call, or SetupDiGetDeviceInstallParamsW fails. A failed read
    // counts as no restart needed.
    params.cbSize = sizeof(params);
    return SetupDiGetDeviceInstallParamsW(devs, devInfo, &params) &&
           (params.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART)) != 0;
}

// Whether the INF's models for this platform list the hardware ID, as the driver update looks for
// it: each [Manufacturer] entry's models section with the decoration Windows picks for the platform,
// each model's hardware ID and compatible IDs, compared without regard to case. Logs why when it is
// not listed.
bool infModelsListHardwareId(const wchar_t *infPath, const wchar_t *hwid)
{
    UINT errorLine = 0;
    // Only Windows-4 style INFs open. errorLine receives the failing line but is not used further.
    HINF inf = SetupOpenInfFileW(infPath, nullptr, INF_STYLE_WIN4, &errorLine);
    if (inf == INVALID_HANDLE_VALUE) {
        qDebug() << "checkInstallArguments" << "Inf file can't be read :" << text(infPath);
        return false;
    }
    QStringList searched;  // the models sections for this platform
    bool listed = false;
    INFCONTEXT manufacturer;
    // The outer and inner loops both stop as soon as a match is found, so SetupCloseInfFile runs
    // right after the first hit.
    for (BOOL entry = SetupFindFirstLineW(inf, L"Manufacturer", nullptr, &manufacturer); entry && !listed;
         entry = SetupFindNextLine(&manufacturer, &manufacturer)) {
        // The entry's models section with the decoration Windows picks for this platform; an
        // entry without one has no models here.
        wchar_t models[LINE_LEN];
        if (!SetupDiGetActualModelsSectionW(&manufacturer, nullptr, models, LINE_LEN, nullptr, nullptr))
            continue;
        // The sections searched are kept only for the log, to show where the ID was looked for.
        searched << text(models);
        INFCONTEXT model;
        for (BOOL line = SetupFindFirstLineW(inf, models, nullptr, &model); line && !listed;
             line = SetupFindNextLine(&model, &model)) {
            // "description = install section, hardware ID[, compatible IDs]"
            const DWORD fields = SetupGetFieldCount(&model);
            // Field 1 is the install section, so the search starts at field 2: the hardware ID,
            // then any compatible IDs.
            for (DWORD field = 2; field <= fields && !listed; ++field) {
                wchar_t id[LINE_LEN];
                // A field that cannot be read, for example one longer than LINE_LEN, counts as no
                // match, and the search goes on.
                listed = SetupGetStringFieldW(&model, field, id, LINE_LEN, nullptr) &&
                         CompareStringOrdinal(id, -1, hwid, -1, TRUE) == CSTR_EQUAL;
            }
        }
    }
    SetupCloseInfFile(inf);
    if (listed)
        return true;
    // An empty list means no [Manufacturer] entry had a models section decorated for this
    // platform.
    if (searched.isEmpty())
        qDebug() << "checkInstallArguments" << "The INF file has no models for this platform :" << text(infPath);
    else
        qDebug() << "checkInstallArguments" << "Hardware ID not in the INF file's models for this platform :"
                 << text(hwid) << searched;
    return false;
}

} // namespace

int EnumerateDevices(const wchar_t *hwid, DWORD flags, GUID *classGuid, DeviceCallback callback, void *context)
{
    if (!hwid)
        return EXIT_USAGE;
    qDebug() << "EnumerateDevices" << text(hwid);
    // Without a class GUID, DIGCF_ALLCLASSES is added so that nodes of every class are listed.
    HDEVINFO devs = SetupDiGetClassDevsExW(classGuid, nullptr, nullptr, classGuid ? flags : flags | DIGCF_ALLCLASSES,
                                           nullptr, nullptr, nullptr);
    if (devs == INVALID_HANDLE_VALUE) {
        qDebug() << "SetupDiGetClassDevsEx FAIL";
        return EXIT_FAIL;
    }
    int result = EXIT_OK;
    SP_DEVINFO_DATA devInfo;
    devInfo.cbSize = sizeof(devInfo);
    // The loop ends when SetupDiEnumDeviceInfo fails past the last index.
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devs, index, &devInfo); ++index) {
        ULONG status = 0, problem = 0;
        // A node whose status cannot be read is skipped and never reaches the callback.
        if (CM_Get_DevNode_Status(&status, &problem, devInfo.DevInst, 0) != CR_SUCCESS)
            continue;
        wchar_t *hwIds = getDeviceRegistryString(devs, &devInfo, SPDRP_HARDWAREID);
        if (!hwIds)
            continue;
        qDebug() << "EnumerateDevices" << "SPDRP_HARDWAREID :" << index << text(hwIds);
        // Only the first hardware ID of the list is compared.
        const bool match = lstrcmpW(hwIds, hwid) == 0;
        delete[] hwIds;
        if (match) {
            // A nonzero callback result ends the walk and is returned. When no node matches, the
            // initial EXIT_OK is returned, so callers must count matches themselves.
            result = callback(devs, &devInfo, index, context);
            if (result)
                break;
        }
    }
    // The list is destroyed on every path after it was created, including an early break.
    SetupDiDestroyDeviceInfoList(devs);
    return result;
}

wchar_t *getDeviceRegistryString(HDEVINFO devs, PSP_DEVINFO_DATA devInfo, DWORD prop)
{
    DWORD size = 1024;
    DWORD dataType = 0;
    DWORD reqSize = 0;
    // size counts bytes. Allocating size/2 + 1 characters leaves one slot past what the property
    // call may fill. For example, 1024 bytes gives 513 characters.
    wchar_t *buffer = new wchar_t[size / sizeof(wchar_t) + 1];
    while (!SetupDiGetDeviceRegistryPropertyW(devs, devInfo, prop, &dataType, reinterpret_cast<PBYTE>(buffer), size,
                                              &reqSize)) {
        // Only a plain string is fetched again at its full size: a longer hardware-ID list is a
        // multi-string and gives nothing.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || dataType != REG_SZ || reqSize <= size) {
            delete[] buffer;
            return nullptr;
        }
        size = reqSize;
        delete[] buffer;
        buffer = new wchar_t[size / sizeof(wchar_t) + 1];
    }
    // reqSize is the byte count written, so this writes a terminator right after the data. The
    // spare slot keeps the index inside the buffer even when the data fills the whole size. A
    // multi-string list keeps its inner terminators, so readers see its first ID.
    buffer[reqSize / sizeof(wchar_t)] = 0;
    return buffer;
}

void printDeviceStatus(HDEVINFO devs, PSP_DEVINFO_DATA devInfo, const wchar_t *text)
{
    SP_DEVINFO_LIST_DETAIL_DATA_W detail;
    detail.cbSize = sizeof(detail);
    wchar_t devId[MAX_DEVICE_ID_LEN];
    QString id = QStringLiteral("?");
    // The device ID is read through the list's RemoteMachineHandle, so it comes from the machine
    // the list belongs to. If either call fails, "?" is printed.
    if (SetupDiGetDeviceInfoListDetailW(devs, &detail) &&
        CM_Get_Device_ID_ExW(devInfo->DevInst, devId, MAX_DEVICE_ID_LEN, 0, detail.RemoteMachineHandle) == CR_SUCCESS)
        id = QString::fromWCharArray(devId);
    printStatus(id, text);
}

bool checkInstallArguments(const wchar_t *inf, const wchar_t *hwid)
{
    // The checks run in the order cmdInstall uses the arguments: INF path, INF class, hardware ID,
    // length, then models.
    if (!inf || !*inf) {
        qDebug() << "checkInstallArguments" << "No INF file given.";
        return false;
    }
    wchar_t infPath[MAX_PATH];
    if (!fullInfPath(inf, infPath))
        return false;
    // The class is what cmdInstall reads from the INF first: a folder, a file that cannot be read
    // or one that is no INF fails here.
    GUID classGuid;
    wchar_t className[MAX_CLASS_NAME_LEN];
    if (!SetupDiGetINFClassW(infPath, &classGuid, className, MAX_CLASS_NAME_LEN, nullptr)) {
        qDebug() << "checkInstallArguments" << "Inf file can't be read :" << text(infPath);
        return false;
    }
    if (!hwid || !*hwid) {
        qDebug() << "checkInstallArguments" << "No hardware ID given.";
        return false;
    }
    // The hardware-ID list of cmdInstall holds LINE_LEN characters with the terminator.
    const size_t length = std::wcslen(hwid);
    // cmdInstall copies the ID into LINE_LEN characters with StringCchCopyW. So LINE_LEN-1
    // characters is the longest ID accepted; one more would fail there after the path and class
    // were already checked.
    if (length >= LINE_LEN) {
        qDebug() << "checkInstallArguments" << "Hardware ID too long :" << length;
        return false;
    }
    // The driver update installs what the INF's models offer for the ID, and fails without one.
    return infModelsListHardwareId(infPath, hwid);
}

bool checkInstallDevices(const wchar_t *hwid, GUID *classGuid, const DriverPackages &drivers)
{
    // Only present nodes are checked. A node that is not present cannot take the driver during the
    // update.
    HDEVINFO devs = SetupDiGetClassDevsExW(classGuid, nullptr, nullptr, DIGCF_PRESENT, nullptr, nullptr, nullptr);
    if (devs == INVALID_HANDLE_VALUE) {
        qDebug() << "checkInstallArguments" << "Device nodes can't be listed.";
        return false;
    }
    bool usable = true;
    SP_DEVINFO_DATA devInfo;
    devInfo.cbSize = sizeof(devInfo);
    // The scan stops at the first conflicting node. It returns true when no present node has the
    // ID in any spelling.
    for (DWORD index = 0; usable && SetupDiEnumDeviceInfo(devs, index, &devInfo); ++index) {
        wchar_t *hwIds = getDeviceRegistryString(devs, &devInfo, SPDRP_HARDWAREID);
        if (!hwIds)
            continue;
        // The first hardware ID is compared without case to find every node the update could
        // reach. The case-sensitive test below then singles out the ones EnumerateDevices would
        // skip.
        if (CompareStringOrdinal(hwIds, -1, hwid, -1, TRUE) == CSTR_EQUAL) {
            if (lstrcmpW(hwIds, hwid) != 0) {
                // The removal would miss it, and the update install the driver on it beside the new node.
                qDebug() << "checkInstallArguments" << "Hardware ID spelled otherwise by a present device node :"
                         << text(hwid) << instanceId(&devInfo) << text(hwIds);
                usable = false;
            } else if (!removableFor(devs, &devInfo, drivers, "checkInstallArguments")) {
                // The removal leaves it alone, but the update would put the driver on it.
                qDebug() << "checkInstallArguments" << "Hardware ID of a device node that another driver drives :"
                         << text(hwid) << instanceId(&devInfo);
                usable = false;
            }
        }
        delete[] hwIds;
    }
    SetupDiDestroyDeviceInfoList(devs);
    return usable;
}

bool checkUninstallArguments(const wchar_t *hwid, GUID *classGuid, const DriverPackages &drivers)
{
    if (!hwid || !*hwid) {
        qDebug() << "checkUninstallArguments" << "No hardware ID given.";
        return false;
    }
    // The devices that cmdRemove would remove (count), and those with the ID that it would leave
    // alone (failed).
    DeviceCommandContext context;
    context.drivers = &drivers;
    // Matching nodes that cmdRemove would take are counted in count; the others go in failed.
    // Together they tell "no node" apart from "only other drivers' nodes" in the log.
    const DeviceCallback count = [](HDEVINFO devs, PSP_DEVINFO_DATA devInfo, DWORD, void *ctx) {
        auto *c = static_cast<DeviceCommandContext *>(ctx);
        if (removableFor(devs, devInfo, *c->drivers, "checkUninstallArguments"))
            ++c->count;
        else
            ++c->failed;
        // Returning EXIT_OK keeps the walk going, so every matching node is counted.
        return EXIT_OK;
    };
    // The callback never stops the walk, and hwid is already known to be non-null. So a failure
    // here can only come from listing the device nodes.
    if (EnumerateDevices(hwid, DIGCF_PRESENT, classGuid, count, &context) != EXIT_OK) {
        qDebug() << "checkUninstallArguments" << "Device nodes can't be listed.";
        return false;
    }
    // A removal is usable only if it would take at least one node. Nodes left alone beside it do
    // not block it.
    if (context.count == 0) {
        if (context.failed == 0)
            qDebug() << "checkUninstallArguments" << "No device node has the hardware ID :" << text(hwid);
        else
            qDebug() << "checkUninstallArguments" << "No device node of the driver has the hardware ID :" << text(hwid);
        return false;
    }
    return true;
}

bool getDeviceDriverInf(HDEVINFO devs, PSP_DEVINFO_DATA devInfo, QString *inf)
{
    inf->clear();
    DEVPROPTYPE type = 0;
    // The buffer is zeroed, and only MAX_PATH characters are offered to the call. The last slot
    // therefore stays zero, and the name is terminated even when the value fills the space.
    wchar_t buffer[MAX_PATH + 1] = {};  // one more for the terminator
    DWORD size = 0;
    if (!SetupDiGetDevicePropertyW(devs, devInfo, &kDriverInfPathKey, &type, reinterpret_cast<PBYTE>(buffer),
                                   DWORD(MAX_PATH * sizeof(wchar_t)), &size, 0))
        return GetLastError() == ERROR_NOT_FOUND;  // no driver
    // A value of any type other than a string is treated as unreadable.
    if (type != DEVPROP_TYPE_STRING)
        return false;
    *inf = QString::fromWCharArray(buffer);
    return true;
}

bool packageInUse(const QString &inf, QStringList *nodes)
{
    nodes->clear();
    HDEVINFO devs =
        SetupDiGetClassDevsExW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES, nullptr, nullptr, nullptr);
    // If the nodes cannot be listed, the package is reported as used, with no nodes named.
    if (devs == INVALID_HANDLE_VALUE)
        return true;
    bool used = false;
    SP_DEVINFO_DATA devInfo;
    devInfo.cbSize = sizeof(devInfo);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devs, index, &devInfo); ++index) {
        QString driver;
        // A node whose driver cannot be read may use it.
        const bool read = getDeviceDriverInf(devs, &devInfo, &driver);
        // Nodes whose driver cannot be read are listed as users. An empty inf matches only those
        // nodes, not driverless ones: a driverless node reads as an empty name, and the isEmpty
        // test keeps it out.
        if (!read || (!inf.isEmpty() && driver.compare(inf, Qt::CaseInsensitive) == 0)) {
            *nodes << instanceId(&devInfo);
            used = true;
        }
    }
    SetupDiDestroyDeviceInfoList(devs);
    return used;
}

int cmdUpdate(const wchar_t *inf, const wchar_t *hwid)
{
    if (!inf || !hwid)
        return EXIT_USAGE;
    wchar_t infPath[MAX_PATH];
    if (!fullInfPath(inf, infPath))
        return EXIT_FAIL;

    // newdev.dll is loaded only for this call and freed once the update returns.
    HMODULE newdevMod = LoadLibraryW(L"newdev.dll");
    if (!newdevMod) {
        qDebug() << "Can't load newdev dll";
        return EXIT_FAIL;
    }
    int result = EXIT_FAIL;
    // The address passes through a generic function-pointer type before the cast to the update
    // signature.
    const auto updateFn = reinterpret_cast<UpdateDriverForPlugAndPlayDevicesProto>(
        reinterpret_cast<void (*)()>(GetProcAddress(newdevMod, "UpdateDriverForPlugAndPlayDevicesW")));
    if (!updateFn) {
        qDebug() << "Can't get update function address";
    } else {
        qDebug() << "Updating drivers for" << text(hwid) << "from" << text(infPath) << ".";
        BOOL reboot = FALSE;
        // INSTALLFLAG_FORCE installs the INF's driver even when the device already has a driver
        // that ranks better. The reboot flag is reported as EXIT_REBOOT.
        if (updateFn(nullptr, hwid, infPath, INSTALLFLAG_FORCE, &reboot)) {
            qDebug() << "Drivers installed successfully.";
            result = reboot ? EXIT_REBOOT : EXIT_OK;
        } else {
            qDebug() << "Update function return an error";
        }
    }
    FreeLibrary(newdevMod);
    return result;
}

int cmdInstall(const wchar_t *inf, const wchar_t *hwid)
{
    if (!inf || !hwid)
        return EXIT_USAGE;
    qDebug() << "cmdInstall" << text(inf) << text(hwid);
    wchar_t infPath[MAX_PATH];
    if (!fullInfPath(inf, infPath))
        return EXIT_FAIL;

    // The list ends in two terminating zeros.
    wchar_t hwIdList[LINE_LEN + 4] = {};
    if (FAILED(StringCchCopyW(hwIdList, LINE_LEN, hwid))) {
        qDebug() << "StringCchCopy FAIL :" << text(hwIdList);
        return EXIT_FAIL;
    }

    GUID classGuid;
    wchar_t className[MAX_CLASS_NAME_LEN];
    if (!SetupDiGetINFClassW(infPath, &classGuid, className, MAX_CLASS_NAME_LEN, nullptr)) {
        // Logging whether the file exists tells a missing file apart from one that is not a
        // readable INF.
        qDebug() << "SetupDiGetINFClass FAIL :" << (GetFileAttributesW(infPath) != INVALID_FILE_ATTRIBUTES);
        return EXIT_FAIL;
    }

    // The list and the new node take the INF's class, so the class installer of that class
    // registers the node.
    HDEVINFO deviceInfoSet = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
    if (deviceInfoSet == INVALID_HANDLE_VALUE) {
        qDebug() << "SetupDiCreateDeviceInfoList FAIL";
        return EXIT_FAIL;
    }
    int result = EXIT_FAIL;
    SP_DEVINFO_DATA deviceInfoData;
    deviceInfoData.cbSize = sizeof(deviceInfoData);
    // DICD_GENERATE_ID treats className as a name from which Windows generates a unique
    // root-enumerated instance ID.
    if (!SetupDiCreateDeviceInfoW(deviceInfoSet, className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID,
                                  &deviceInfoData)) {
        qDebug() << "SetupDiCreateDeviceInfo FAIL";
    } else if (!SetupDiSetDeviceRegistryPropertyW(deviceInfoSet, &deviceInfoData, SPDRP_HARDWAREID,
                                                  reinterpret_cast<const BYTE *>(hwIdList),
                                                  DWORD((std::wcslen(hwIdList) + 2) * sizeof(wchar_t)))) {
        qDebug() << "SetupDiSetDeviceRegistryProperty FAIL";
    } else {
        HKEY key = SetupDiOpenDevRegKey(deviceInfoSet, &deviceInfoData, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                        KEY_READ | KEY_WRITE);
        if (key != static_cast<HKEY>(INVALID_HANDLE_VALUE)) {
            // "KS" is written as DWORD 1 only when the value is absent, so an existing value is
            // kept. If the key cannot be opened, the install goes on without it.
            if (RegQueryValueExW(key, L"KS", nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
                const DWORD one = 1;
                RegSetValueExW(key, L"KS", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), sizeof(one));
            }
            RegCloseKey(key);
        }
        // DIF_REGISTERDEVICE makes the node persistent. Without it, destroying the list at the end
        // would discard the node.
        if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, deviceInfoSet, &deviceInfoData)) {
            qDebug() << "SetupDiCallClassInstaller FAIL";
        } else {
            qDebug() << "Device node created. Install is complete when drivers are installed...";
            // The result is the driver update's: EXIT_OK, EXIT_REBOOT or a failure. A registered
            // node therefore stays in place even when the update fails.
            result = cmdUpdate(inf, hwid);
        }
    }
    SetupDiDestroyDeviceInfoList(deviceInfoSet);
    return result;
}

int cmdInstallUseDiInstallDriver(const wchar_t *inf, const wchar_t *hwid)
{
    if (!inf || !hwid)
        return EXIT_USAGE;
    qDebug() << "cmdInstallUseDiInstallDriver" << text(inf) << text(hwid);
    wchar_t infPath[MAX_PATH];
    if (!fullInfPath(inf, infPath))
        return EXIT_FAIL;
    BOOL reboot = FALSE;
    // DIIRFLAG_FORCE_INF installs this INF's driver even where a better-ranked driver would be
    // chosen.
    if (DiInstallDriverW(nullptr, infPath, DIIRFLAG_FORCE_INF, &reboot)) {
        qDebug() << "Device node created. Install is complete when drivers are installed...";
        qDebug() << (reboot ? "Need to reboot." : "Don't need to reboot.");
    }
    // Windows does not confirm a device here: the caller treats the installation as unconfirmed.
    return EXIT_FAIL;
}

int removeDeviceCallback(HDEVINFO devs, PSP_DEVINFO_DATA devInfo, DWORD, void *context)
{
    auto *ctx = static_cast<DeviceCommandContext *>(context);
    SP_DEVINFO_LIST_DETAIL_DATA_W detail;
    detail.cbSize = sizeof(detail);
    wchar_t devId[MAX_DEVICE_ID_LEN];
    // A node whose ID cannot be read counts as failed and prints no line, and the walk goes on.
    if (!SetupDiGetDeviceInfoListDetailW(devs, &detail) ||
        CM_Get_Device_IDW(devInfo->DevInst, devId, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) {
        ++ctx->failed;
        return EXIT_OK;
    }
    // Another driver's device stays as it is.
    if (ctx->drivers && !removableFor(devs, devInfo, *ctx->drivers, "cmdRemove"))
        return EXIT_OK;

    SP_REMOVEDEVICE_PARAMS params;
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
    // DI_REMOVEDEVICE_GLOBAL removes the node from every hardware profile, so HwProfile is not
    // used.
    params.Scope = DI_REMOVEDEVICE_GLOBAL;
    params.HwProfile = 0;
    const wchar_t *status = ctx->strFail;
    // The class install parameters must be set before DIF_REMOVE is sent, because the class
    // installer reads the scope from them.
    if (SetupDiSetClassInstallParamsW(devs, devInfo, &params.ClassInstallHeader, sizeof(params)) &&
        SetupDiCallClassInstaller(DIF_REMOVE, devs, devInfo)) {
        if (needsReboot(devs, devInfo)) {
            // The reboot flag is shared by every callback of one command. A single node that needs
            // a restart makes the whole removal report EXIT_REBOOT.
            ctx->reboot = true;
            status = ctx->strReboot;
        } else {
            status = ctx->strSuccess;
        }
        ++ctx->count;
    } else {
        ++ctx->failed;
    }
    printStatus(QString::fromWCharArray(devId), status);
    // Always returning EXIT_OK keeps the walk going past failed nodes; the count and failed fields
    // record the outcome instead.
    return EXIT_OK;
}

int propertyChangeCallback(HDEVINFO devs, PSP_DEVINFO_DATA devInfo, DWORD, void *context)
{
    auto *ctx = static_cast<DeviceCommandContext *>(context);
    SP_PROPCHANGE_PARAMS params;
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    // The state change comes from the caller. For example, restartDev passes DICS_PROPCHANGE,
    // which stops the device and starts it again.
    params.StateChange = DWORD(ctx->stateChange);
    // DICS_FLAG_CONFIGSPECIFIC with HwProfile 0 applies the change to the current hardware profile
    // only.
    params.Scope = DICS_FLAG_CONFIGSPECIFIC;
    params.HwProfile = 0;  // the current hardware profile
    const wchar_t *status = ctx->strFail;
    if (SetupDiSetClassInstallParamsW(devs, devInfo, &params.ClassInstallHeader, sizeof(params)) &&
        SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, devs, devInfo)) {
        if (needsReboot(devs, devInfo)) {
            ctx->reboot = true;
            status = ctx->strReboot;
        } else {
            status = ctx->strSuccess;
        }
        ++ctx->count;
    } else {
        ++ctx->failed;
    }
    printDeviceStatus(devs, devInfo, status);
    return EXIT_OK;
}

int cmdRemove(const wchar_t *hwid, GUID *classGuid, int *failed, const DriverPackages *drivers)
{
    if (!hwid)
        return EXIT_USAGE;
    qDebug() << "cmdRemove" << text(hwid);
    DeviceCommandContext context;
    // With null drivers, every present node with the hardware ID is removed. Otherwise
    // removableFor picks which nodes may go.
    context.drivers = drivers;
    setTexts(context, L"Device(s) were removed.", L"To remove the devices, reboot the system.", L"Device remove fail.");
    const int result = EnumerateDevices(hwid, DIGCF_PRESENT, classGuid, removeDeviceCallback, &context);
    // The failure count is passed back even when the walk itself failed.
    if (failed)
        *failed = context.failed;
    if (result != EXIT_OK)
        return result;
    return context.reboot ? EXIT_REBOOT : EXIT_OK;
}

bool Rigwright::restartDev(QString hwid)
{
    DeviceCommandContext context;
    context.stateChange = DICS_PROPCHANGE;
    setTexts(context, L"Restarted.", L"Requires a reboot to restart.", L"Restart failed.");
    const std::wstring id = hwid.toStdWString();
    int result = EXIT_USAGE;
    if (hwid.isEmpty()) {
        qCritical() << "Rigwright::restartDev" << "No hardware ID given.";
    } else {
        result = EnumerateDevices(id.c_str(), DIGCF_PRESENT, &deviceClassGuid, propertyChangeCallback, &context);
        // An empty walk returns EXIT_OK, so the counts are what tell whether any node matched.
        if (result == EXIT_OK && context.count + context.failed == 0) {
            // Nothing was restarted: that is no success.
            qCritical() << "Rigwright::restartDev" << "No device node has the hardware ID :" << hwid;
            result = EXIT_FAIL;
        }
    }
    if (result == EXIT_OK && context.reboot)
        result = EXIT_REBOOT;
    qDebug() << "Rigwright::restartDev" << exitCodeName(result);
    // A node that failed to restart does not turn the result false, as long as the walk succeeded
    // and matched at least one node.
    return result == EXIT_OK || result == EXIT_REBOOT;
}

bool Rigwright::rescanDev()
{
    DEVINST devRoot = 0;
    // A null device ID locates the root of the device tree.
    if (CM_Locate_DevNodeW(&devRoot, nullptr, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) {
        qDebug() << "CM_Locate_DevNode FAIL";
    } else {
        qDebug() << "Scanning for new hardware.";
        // Re-enumerating from the root asks Plug and Play to look again for devices across the
        // whole tree.
        if (CM_Reenumerate_DevNode(devRoot, 0) == CR_SUCCESS) {
            qDebug() << "Scanning completed.";
            qDebug() << "Rigwright::rescanDev" << "EXIT_OK";
            return true;
        }
        qDebug() << "CM_Reenumerate_DevNode FAIL";
    }
    qDebug() << "Rigwright::rescanDev" << "EXIT_FAIL";
    return false;
}
