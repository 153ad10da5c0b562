// The built-in machine: a typical Windows PC with the lumeko driver installed.
#include "machine.h"

#include "../winplatform.h"

#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <unistd.h>

namespace sim {

namespace {

QString ownExecutablePath()
{
    // The running program appears in the process table under its real path, as
    // QCoreApplication::applicationFilePath() gives it.
    return QDir::toNativeSeparators(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
}

QString machineGuid()
{
    // The host's machine id, in the form Windows gives MachineGuid.
    QFile f(QStringLiteral("/etc/machine-id"));
    QString id;
    if (f.open(QIODevice::ReadOnly))
        id = QString::fromLatin1(f.readAll()).trimmed().toLower();
    if (id.size() != 32)
        id = QStringLiteral("3f2b8c1e9a7d4e6fb0c5d2a18e7f9b34");
    return id.left(8) + QLatin1Char('-') + id.mid(8, 4) + QLatin1Char('-') + id.mid(12, 4) + QLatin1Char('-') +
           id.mid(16, 4) + QLatin1Char('-') + id.mid(20, 12);
}

void addProcesses(ProcessTable &processes)
{
    Process self;
    self.pid = static_cast<uint32_t>(::getpid());
    self.imagePath = ownExecutablePath();
    processes.add(self);

    // Windows' own processes: System cannot be opened by a user program.
    processes.add({4, QStringLiteral("System"), true, 0xFFFFFFFF});
    processes.add({1204, QStringLiteral("C:\\Windows\\explorer.exe"), true, 0});
    processes.add({2816, QStringLiteral("C:\\Program Files\\Contoso\\Player\\ContosoPlayer.exe"), true, 0});
    processes.add({3392, QStringLiteral("C:\\Program Files\\Fabrikam Chat\\FabrikamChat.exe"), true, 0});
    processes.add({4710, QStringLiteral("C:\\Games\\Northwind\\Northwind.exe"), true, 0});
}

void addRegistry(Registry &registry)
{
    registry.setString(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography"),
                       QStringLiteral("MachineGuid"), machineGuid());
    registry.createKey(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Multimedia\\Audio\\DefaultEndpoint"));
}

} // namespace

void buildDefaultMachine(Machine &machine)
{
    addProcesses(machine.processes());
    addRegistry(machine.registry());
}

} // namespace sim
