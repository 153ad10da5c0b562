// pnputil on the simulated machine: the driver-store commands that the installer runs, acting on the
// machine of the state folder (LUMEKO_SIM_STATE; without it, on a default machine of its own).
//
//   pnputil /delete-driver <oem#.inf> [/uninstall] [/force]
//   pnputil /enum-drivers
//   pnputil /enum-devices
//
// Exit codes are Windows error codes, as pnputil's are: 0 done, 2 (ERROR_FILE_NOT_FOUND) no such
// package, 87 (ERROR_INVALID_PARAMETER) a bad command line, 0xE000023D (ERROR_INF_IN_USE_BY_DEVICES)
// a package that devices still use and neither /uninstall nor /force was given. A process exit
// code here keeps only its low 8 bits (0xE000023D arrives as 61). The injector's rule "pnputil"
// (subject: the INF name; for instance LUMEKO_SIM_FAULTS="pnputil=5") makes the command fail with
// the rule's result as exit code.
#include "../machine.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

namespace {

constexpr int kInvalidParameter = 87;
constexpr int kFileNotFound = 2;
constexpr int kInfInUseByDevices = int(0xE000023D);

void line(const QString &text = {})
{
    std::printf("%s\n", text.toLocal8Bit().constData());
}

int usage()
{
    line(QStringLiteral("Microsoft PnP Utility"));
    line();
    line(QStringLiteral("Usage:"));
    line(QStringLiteral("  pnputil /delete-driver <oem#.inf> [/uninstall] [/force]"));
    line(QStringLiteral("  pnputil /enum-drivers"));
    line(QStringLiteral("  pnputil /enum-devices"));
    return kInvalidParameter;
}

int deleteDriver(const QString &inf, bool uninstall, bool force)
{
    sim::Machine &m = sim::Machine::instance();
    line(QStringLiteral("Microsoft PnP Utility"));
    line();
    if (auto f = m.injector().check("pnputil", inf)) {
        line(QStringLiteral("Failed to delete driver package: error %1.").arg(f->result));
        return f->result;
    }
    if (!inf.startsWith(QLatin1String("oem"), Qt::CaseInsensitive) || !inf.endsWith(QLatin1String(".inf"), Qt::CaseInsensitive)) {
        line(QStringLiteral("Failed to delete driver package: The parameter is incorrect."));
        return kInvalidParameter;
    }
    m.state().refresh();
    QStringList devices;
    switch (m.pnp().deletePackage(inf, uninstall || force, &devices)) {
    case sim::PlugAndPlay::DeleteResult::NotFound:
        line(QStringLiteral("Failed to delete driver package: The system cannot find the file specified."));
        return kFileNotFound;
    case sim::PlugAndPlay::DeleteResult::InUse:
        line(QStringLiteral("Failed to delete driver package: One or more devices are presently installed using "
                            "the specified INF."));
        return kInfInUseByDevices;
    case sim::PlugAndPlay::DeleteResult::Deleted:
        break;
    }
    for (const QString &device : qAsConst(devices))
        line(QStringLiteral("Driver package uninstalled from device %1.").arg(device));
    line(QStringLiteral("Driver package deleted successfully."));
    m.state().commit();
    return 0;
}

int enumDrivers()
{
    line(QStringLiteral("Microsoft PnP Utility"));
    line();
    for (const sim::DriverPackage &p : sim::Machine::instance().pnp().store().packages()) {
        line(QStringLiteral("Published Name:     %1").arg(p.publishedName));
        line(QStringLiteral("Original Name:      %1").arg(p.originalName));
        line(QStringLiteral("Provider Name:      %1").arg(p.inf.provider));
        line(QStringLiteral("Class Name:         %1").arg(p.inf.className));
        line(QStringLiteral("Class GUID:         %1").arg(p.inf.classGuid));
        line(QStringLiteral("Driver Version:     %1").arg(QString(p.inf.driverVersion).replace(QLatin1Char(','), QLatin1Char(' '))));
        line();
    }
    return 0;
}

int enumDevices()
{
    line(QStringLiteral("Microsoft PnP Utility"));
    line();
    for (const sim::DeviceNode &n : sim::Machine::instance().pnp().nodes()) {
        line(QStringLiteral("Instance ID:                %1").arg(n.instanceId));
        line(QStringLiteral("Device Description:         %1").arg(n.description));
        line(QStringLiteral("Class Name:                 %1").arg(n.className));
        line(QStringLiteral("Class GUID:                 %1").arg(n.classGuid));
        line(QStringLiteral("Status:                     %1")
                 .arg(n.problem ? QStringLiteral("Problem (code %1)").arg(n.problem) : QStringLiteral("Started")));
        if (!n.driver.isEmpty())
            line(QStringLiteral("Driver Name:                %1").arg(n.driver));
        line();
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString command = args.takeFirst().toLower();
    if (command == QLatin1String("/delete-driver") && !args.isEmpty()) {
        const QString inf = args.takeFirst();
        bool uninstall = false, force = false;
        for (const QString &a : qAsConst(args)) {
            if (a.compare(QLatin1String("/uninstall"), Qt::CaseInsensitive) == 0)
                uninstall = true;
            else if (a.compare(QLatin1String("/force"), Qt::CaseInsensitive) == 0)
                force = true;
            else
                return usage();
        }
        return deleteDriver(inf, uninstall, force);
    }
    if (command == QLatin1String("/enum-drivers") && args.isEmpty())
        return enumDrivers();
    if (command == QLatin1String("/enum-devices") && args.isEmpty())
        return enumDevices();
    return usage();
}
