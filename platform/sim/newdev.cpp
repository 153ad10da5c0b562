// The driver-installation library on the simulated machine: a driver package staged in the driver
// store and installed on the devices whose hardware IDs it matches (plugandplay.h). Both functions
// check the injector under their own names (subject: the hardware ID or the INF path).
#include "callresult.h"
#include "machine.h"
#include "machinestate.h"

#include <QFileInfo>

using sim::Machine;
using sim::callresult::fail;

namespace {

// Stages the package and installs it on every registered node with one of `ids`; the nodes it
// went on, and whether one asks for a reboot.
QVector<DEVINST> install(const QString &path, const sim::InfFile &inf, const QStringList &ids, bool *reboot)
{
    Machine &m = Machine::instance();
    sim::PlugAndPlay &pnp = m.pnp();
    QVector<DEVINST> matched;
    for (const sim::DeviceNode &node : pnp.nodes()) {
        bool match = false;
        for (const QString &id : node.hardwareIds)
            match = match || sim::InfFile::listsHardwareId(ids, id);
        if (match)
            matched << node.devInst;
    }
    const QString published = pnp.store().stage(path, inf);
    for (DEVINST devInst : qAsConst(matched)) {
        pnp.installDriver(devInst, published);
        *reboot = *reboot || pnp.needsReboot(devInst);
    }
    m.state().commit();
    return matched;
}

} // namespace

BOOL WINAPI UpdateDriverForPlugAndPlayDevicesW(HWND, LPCWSTR HardwareId, LPCWSTR FullInfPath, DWORD,
                                               PBOOL bRebootRequired)
{
    Machine &m = Machine::instance();
    const QString hwid = HardwareId ? QString::fromWCharArray(HardwareId) : QString();
    const QString path = FullInfPath ? QString::fromWCharArray(FullInfPath) : QString();
    const QString args = hwid + QLatin1Char(' ') + path;
    if (auto f = m.injector().check("UpdateDriverForPlugAndPlayDevicesW", QStringList{hwid, path}))
        return fail("UpdateDriverForPlugAndPlayDevicesW", args, f->lastError ? f->lastError : ERROR_NO_SUCH_DEVINST);
    if (hwid.isEmpty() || path.isEmpty() || !QFileInfo(path).isAbsolute())
        return fail("UpdateDriverForPlugAndPlayDevicesW", args, ERROR_INVALID_PARAMETER);
    const std::optional<sim::InfFile> inf = sim::InfFile::read(path);
    if (!inf)
        return fail("UpdateDriverForPlugAndPlayDevicesW", args, ERROR_FILE_NOT_FOUND);
    if (!sim::InfFile::listsHardwareId(inf->hardwareIds, hwid))
        return fail("UpdateDriverForPlugAndPlayDevicesW", args, ERROR_NO_DRIVER_SELECTED);
    m.state().refresh();
    bool reboot = false;
    if (install(path, *inf, {hwid}, &reboot).isEmpty())
        return fail("UpdateDriverForPlugAndPlayDevicesW", args, ERROR_NO_SUCH_DEVINST);
    if (bRebootRequired)
        *bRebootRequired = reboot ? TRUE : FALSE;
    SetLastError(ERROR_SUCCESS);
    m.trace().record("UpdateDriverForPlugAndPlayDevicesW", args, TRUE);
    return TRUE;
}

BOOL WINAPI DiInstallDriverW(HWND, LPCWSTR InfPath, DWORD, PBOOL NeedReboot)
{
    Machine &m = Machine::instance();
    const QString path = InfPath ? QString::fromWCharArray(InfPath) : QString();
    if (auto f = m.injector().check("DiInstallDriverW", path))
        return fail("DiInstallDriverW", path, f->lastError ? f->lastError : ERROR_FILE_NOT_FOUND);
    if (path.isEmpty() || !QFileInfo(path).isAbsolute())
        return fail("DiInstallDriverW", path, ERROR_INVALID_PARAMETER);
    const std::optional<sim::InfFile> inf = sim::InfFile::read(path);
    if (!inf)
        return fail("DiInstallDriverW", path, ERROR_FILE_NOT_FOUND);
    m.state().refresh();
    bool reboot = false;
    install(path, *inf, inf->hardwareIds, &reboot);
    if (NeedReboot)
        *NeedReboot = reboot ? TRUE : FALSE;
    SetLastError(ERROR_SUCCESS);
    m.trace().record("DiInstallDriverW", path, TRUE);
    return TRUE;
}
