/*
 * Keeps the simulated machine's processes keyed by ID, packages by lower-cased full name, version
 * resources and icon indexes by lower-cased path, plus trim records. All of it sits behind one
 * mutex that each accessor locks for its whole body. Lookups return values (std::optional or
 * QVector), so callers hold no references into the maps once the lock is released.
 */
#include "processtable.h"

namespace sim {

void ProcessTable::add(const Process &process)
{
    QMutexLocker lock(&m_mutex);
    // Inserting a process ID already present replaces the earlier record.
    m_processes.insert(process.pid, process);
}

void ProcessTable::remove(uint32_t pid)
{
    QMutexLocker lock(&m_mutex);
    m_processes.remove(pid);
}

void ProcessTable::exit(uint32_t pid)
{
    QMutexLocker lock(&m_mutex);
    auto it = m_processes.find(pid);
    // exit only marks the record dead; unlike remove it stays findable, and liveProcess then
    // refuses it with access denied.
    if (it != m_processes.end())
        it->alive = false;
}

std::optional<Process> ProcessTable::find(uint32_t pid) const
{
    QMutexLocker lock(&m_mutex);
    auto it = m_processes.constFind(pid);
    if (it == m_processes.constEnd())
        return std::nullopt;
    return *it;
}

QVector<Process> ProcessTable::all() const
{
    QMutexLocker lock(&m_mutex);
    return m_processes.values().toVector();
}

QString Process::fileName() const
{
    // lastIndexOf gives -1 when there is no backslash, so the whole path is returned; C:\x\a.exe
    // gives a.exe.
    return imagePath.mid(imagePath.lastIndexOf(QLatin1Char('\\')) + 1);
}

QString Process::ntImagePath() const
{
    // Any drive-letter path maps onto the same device prefix: C:\Windows\a.exe becomes
    // \Device\HarddiskVolume3\Windows\a.exe; paths without a drive letter come back unchanged.
    if (imagePath.size() > 2 && imagePath.at(1) == QLatin1Char(':'))
        return QStringLiteral("\\Device\\HarddiskVolume3") + imagePath.mid(2);
    return imagePath;
}

void ProcessTable::addPackage(const Package &package)
{
    QMutexLocker lock(&m_mutex);
    // Keys are lower-cased here and in package(), so full-name lookups ignore case and a name
    // differing only in case replaces the earlier package.
    m_packages.insert(package.fullName.toLower(), package);
}

std::optional<Package> ProcessTable::package(const QString &fullName) const
{
    QMutexLocker lock(&m_mutex);
    auto it = m_packages.constFind(fullName.toLower());
    if (it == m_packages.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<Package> ProcessTable::packageAt(const QString &folder) const
{
    QMutexLocker lock(&m_mutex);
    // A linear scan with a case-insensitive compare; if several packages share a folder, the first
    // in the map's order wins.
    for (const Package &p : m_packages) {
        if (p.installFolder.compare(folder, Qt::CaseInsensitive) == 0)
            return p;
    }
    return std::nullopt;
}

QVector<Package> ProcessTable::packages() const
{
    QMutexLocker lock(&m_mutex);
    return m_packages.values().toVector();
}

void ProcessTable::setVersionResource(const QString &imagePath, const VersionResource &resource)
{
    QMutexLocker lock(&m_mutex);
    m_versions.insert(imagePath.toLower(), resource);
}

void ProcessTable::removeVersionResource(const QString &imagePath)
{
    QMutexLocker lock(&m_mutex);
    m_versions.remove(imagePath.toLower());
}

std::optional<VersionResource> ProcessTable::versionResource(const QString &imagePath) const
{
    QMutexLocker lock(&m_mutex);
    auto it = m_versions.constFind(imagePath.toLower());
    if (it == m_versions.constEnd())
        return std::nullopt;
    return *it;
}

void ProcessTable::setIconIndex(const QString &path, int index)
{
    QMutexLocker lock(&m_mutex);
    m_icons.insert(path.toLower(), index);
}

int ProcessTable::iconIndex(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    // A path never set gives index 0.
    return m_icons.value(path.toLower(), 0);
}

void ProcessTable::clear()
{
    QMutexLocker lock(&m_mutex);
    m_processes.clear();
    m_packages.clear();
    m_versions.clear();
    m_icons.clear();
    // clear empties the trim records along with everything else; clearTrims empties only them.
    m_trims.clear();
}

void ProcessTable::recordTrim(const TrimRecord &trim)
{
    QMutexLocker lock(&m_mutex);
    m_trims.append(trim);
}

QVector<TrimRecord> ProcessTable::trims() const
{
    QMutexLocker lock(&m_mutex);
    return m_trims.records();
}

int64_t ProcessTable::trimCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_trims.total();
}

void ProcessTable::clearTrims()
{
    QMutexLocker lock(&m_mutex);
    m_trims.clear();
}

} // namespace sim
