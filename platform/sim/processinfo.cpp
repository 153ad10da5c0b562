// Process and package information of the simulated machine: image names, modules, version
// resources, the tool-help snapshot and packages.
//
// Injection subjects: the process ID for calls on a process handle ("QueryFullProcessImageNameW",
// "EnumProcessModules", "GetModuleBaseNameW", "GetPackageFullName"), the path for the version calls
// ("GetFileVersionInfoSizeW", "GetFileVersionInfoW") and the sub-block for "VerQueryValueW", the
// package full name for "OpenPackageInfoByFullName" and "GetPackageInfo".
#include "machine.h"
#include "processobject.h"

#include <QVector>

using sim::Machine;

namespace {

// Where the machine loads every image: the handle of a process's first module.
HMODULE const kImageBase = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x140000000ULL));

// Resolves a handle through the machine's handle table, asking for a process object; liveProcess
// treats an empty result as an invalid handle.
std::shared_ptr<sim::ProcessObject> processOf(HANDLE h)
{
    return Machine::instance().handles().getAs<sim::ProcessObject>(h, sim::KernelObject::Kind::Process);
}

// The live process behind a handle, or none (last error set).
std::optional<sim::Process> liveProcess(HANDLE h, QString *subject)
{
    std::shared_ptr<sim::ProcessObject> p = processOf(h);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    *subject = QString::number(p->pid());
    // The subject is set before the table lookup, so an injected fault can target a process ID
    // even when that process has exited or left the table.
    std::optional<sim::Process> proc = Machine::instance().processes().find(p->pid());
    // A process absent from the table or marked dead by ProcessTable::exit gives access denied
    // rather than invalid handle, since the handle itself resolved.
    if (!proc || !proc->alive) {
        SetLastError(ERROR_ACCESS_DENIED);
        return std::nullopt;
    }
    return proc;
}

// Copies text with its terminator into a buffer of `size` characters; false when it does not fit.
bool copyWide(const QString &text, LPWSTR buffer, DWORD size)
{
    const std::wstring w = text.toStdWString();
    // size counts the terminator: "abc" needs size 4, and size 3 fails without writing anything; a
    // null buffer also fails.
    if (!buffer || w.size() + 1 > size)
        return false;
    std::wmemcpy(buffer, w.c_str(), w.size() + 1);
    return true;
}

// A version block as GetFileVersionInfoW writes it here: a magic, then entries of a sub-block name
// (NUL-terminated wide text), the value's length (characters for strings with the terminator,
// bytes otherwise), the value's byte count and the value, each part aligned to 8 bytes.
constexpr uint32_t kVersionMagic = 0x56534E31;  // "VSN1"

// Appends the bytes, then pads with zeros until the block length is a multiple of 8, so the next
// part starts on an 8-byte boundary; alignedSize computes the same padding when VerQueryValueW
// walks the block.
void appendAligned(QByteArray &block, const void *data, int bytes)
{
    block.append(static_cast<const char *>(data), bytes);
    while (block.size() % 8)
        block.append('\0');
}

// Writes one entry as three aligned parts: the name with its terminator, the pair {length, value
// byte count}, then the value. With 2-byte wchar_t, \VarFileInfo\Translation (24 characters plus
// terminator, 50 bytes) takes 56 bytes, the pair 8, and a 4-byte translation 8.
void appendEntry(QByteArray &block, const QString &name, const QByteArray &value, uint32_t length)
{
    const std::wstring w = name.toStdWString();
    appendAligned(block, w.c_str(), static_cast<int>((w.size() + 1) * sizeof(wchar_t)));
    const uint32_t sizes[2] = {length, static_cast<uint32_t>(value.size())};
    appendAligned(block, sizes, sizeof(sizes));
    appendAligned(block, value.constData(), value.size());
}

// The block is rebuilt on every call, so the size GetFileVersionInfoSizeW reports matches what
// GetFileVersionInfoW copies as long as the resource does not change between the two calls.
QByteArray versionBlock(const sim::VersionResource &r)
{
    QByteArray block;
    // The second header word holds the total size, filled in only after every entry is appended.
    const uint32_t header[2] = {kVersionMagic, 0};
    appendAligned(block, header, sizeof(header));
    // Each translation is packed as two 16-bit values, 4 bytes per pair; its length field is the
    // byte count, so two pairs give length 8.
    if (r.hasTranslationEntry) {
        QByteArray translations;
        for (const auto &t : r.translations) {
            const uint16_t pair[2] = {t.first, t.second};
            translations.append(reinterpret_cast<const char *>(pair), sizeof(pair));
        }
        // shortTranslation keeps only the first 2 bytes, half of the first pair, and the length
        // field follows that trimmed size.
        if (r.shortTranslation)
            translations = translations.left(2);
        appendEntry(block, QStringLiteral("\\VarFileInfo\\Translation"), translations,
                    static_cast<uint32_t>(translations.size()));
    }
    for (auto it = r.strings.constBegin(); it != r.strings.constEnd(); ++it) {
        // String values are stored as wide text with the terminator; the length field counts
        // characters including it, so "1.0" gives length 4 and 8 value bytes with 2-byte wchar_t.
        const std::wstring w = it.value().toStdWString();
        const QByteArray value(reinterpret_cast<const char *>(w.c_str()),
                               static_cast<int>((w.size() + 1) * sizeof(wchar_t)));
        appendEntry(block, QStringLiteral("\\StringFileInfo\\") + it.key(), value,
                    static_cast<uint32_t>(w.size() + 1));
    }
    // Index 1 of the uint32 view is the header's second word at byte offset 4; VerQueryValueW
    // stops walking at this total.
    uint32_t *total = reinterpret_cast<uint32_t *>(block.data()) + 1;
    *total = static_cast<uint32_t>(block.size());
    return block;
}

// Rounds up to a multiple of 8: 50 becomes 56, 8 stays 8.
size_t alignedSize(size_t bytes)
{
    return (bytes + 7) & ~size_t(7);
}

// Holds a copy of the process list taken when the snapshot is created, so processes added or
// exited later do not appear in it.
class SnapshotObject : public sim::KernelObject {
public:
    explicit SnapshotObject(QVector<QPair<uint32_t, QString>> entries)
        : KernelObject(Kind::Snapshot), m_entries(std::move(entries))
    {
    }
    QString describe() const override { return QStringLiteral("process snapshot (%1 entries)").arg(m_entries.size()); }
    // Pairs of process ID and executable name, in the order Process32FirstW and Process32NextW
    // hand them out.
    QVector<QPair<uint32_t, QString>> m_entries;
    // Cursor into m_entries, reset by Process32FirstW and advanced by each successful fillEntry.
    int m_next = 0;
};

class PackageInfoObject : public sim::KernelObject {
public:
    // Keeps its own copy of the package, so GetPackageInfo answers from the state at open time
    // even if the table changes later.
    explicit PackageInfoObject(sim::Package package) : KernelObject(Kind::PackageInfo), m_package(std::move(package)) {}
    QString describe() const override { return QStringLiteral("package information %1").arg(m_package.fullName); }
    sim::Package m_package;
};

BOOL fillEntry(SnapshotObject &snapshot, LPPROCESSENTRY32W entry)
{
    // The size check comes before the cursor moves, so a call with a wrong dwSize does not consume
    // an entry.
    if (!entry || entry->dwSize != sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (snapshot.m_next >= snapshot.m_entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    const auto &e = snapshot.m_entries.at(snapshot.m_next++);
    const DWORD size = entry->dwSize;
    // The whole structure is zeroed so fields left unset read as 0; dwSize is restored afterwards
    // because the memset wiped it too.
    std::memset(entry, 0, sizeof(PROCESSENTRY32W));
    entry->dwSize = size;
    entry->cntThreads = 1;
    entry->th32ProcessID = e.first;
    // Cut to MAX_PATH - 1 characters so the name plus terminator fits szExeFile and copyWide does
    // not refuse it.
    copyWide(e.second.left(MAX_PATH - 1), entry->szExeFile, MAX_PATH);
    return TRUE;
}

} // namespace

BOOL WINAPI QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName, PDWORD lpdwSize)
{
    Machine &m = Machine::instance();
    QString subject;
    // Resolved before the injector check so the process ID is known as the subject; for a bad
    // handle the subject stays empty.
    std::optional<sim::Process> proc = liveProcess(hProcess, &subject);
    BOOL ok = FALSE;
    // An injected fault wins even when the handle is invalid; a fault with no last error reports
    // ERROR_ACCESS_DENIED, and its result becomes the return value.
    if (auto f = m.injector().check("QueryFullProcessImageNameW", subject)) {
        SetLastError(f->lastError ? f->lastError : ERROR_ACCESS_DENIED);
        ok = static_cast<BOOL>(f->result);
    } else if (proc) {
        if (!lpdwSize) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else {
            // Flag 0: the Win32 path; PROCESS_NAME_NATIVE (1): the device path.
            const QString path = (dwFlags & 1) ? proc->ntImagePath() : proc->imagePath;
            // *lpdwSize comes in as the buffer size in characters including the terminator; when
            // it is too small the call fails and leaves it as it was.
            if (!copyWide(path, lpExeName, *lpdwSize)) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
            } else {
                *lpdwSize = static_cast<DWORD>(path.toStdWString().size());
                ok = TRUE;
            }
        }
    }
    m.trace().record("QueryFullProcessImageNameW", subject, ok);
    return ok;
}

BOOL WINAPI EnumProcessModules(HANDLE hProcess, HMODULE *lphModule, DWORD cb, LPDWORD lpcbNeeded)
{
    Machine &m = Machine::instance();
    QString subject;
    std::optional<sim::Process> proc = liveProcess(hProcess, &subject);
    BOOL ok = FALSE;
    if (auto f = m.injector().check("EnumProcessModules", subject)) {
        SetLastError(f->lastError ? f->lastError : 299 /*ERROR_PARTIAL_COPY*/);
        ok = static_cast<BOOL>(f->result);
    } else if (proc) {
        // When modulesReadable is false the call fails with ERROR_PARTIAL_COPY, the same code an
        // injected fault defaults to.
        if (!proc->modulesReadable) {
            SetLastError(299 /*ERROR_PARTIAL_COPY*/);
        } else if (!lpcbNeeded) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else {
            // The image and two system modules.
            *lpcbNeeded = 3 * sizeof(HMODULE);
            // The needed size is always three handles, but only the first slot is written, and
            // only when cb holds at least one handle; the call succeeds even with a smaller cb, so
            // callers can size a buffer first.
            if (lphModule && cb >= sizeof(HMODULE))
                lphModule[0] = kImageBase;
            ok = TRUE;
        }
    }
    m.trace().record("EnumProcessModules", subject, ok);
    return ok;
}

DWORD WINAPI GetModuleBaseNameW(HANDLE hProcess, HMODULE hModule, LPWSTR lpBaseName, DWORD nSize)
{
    Machine &m = Machine::instance();
    QString subject;
    std::optional<sim::Process> proc = liveProcess(hProcess, &subject);
    DWORD length = 0;
    if (auto f = m.injector().check("GetModuleBaseNameW", subject)) {
        SetLastError(f->lastError ? f->lastError : ERROR_ACCESS_DENIED);
        length = static_cast<DWORD>(f->result);
    } else if (proc) {
        // moduleName, when set, replaces the file name taken from imagePath.
        const QString name = proc->moduleName.isEmpty() ? proc->fileName() : proc->moduleName;
        // Only kImageBase, the handle EnumProcessModules hands out, is accepted as a module.
        if (hModule != kImageBase) {
            SetLastError(ERROR_INVALID_HANDLE);
        } else if (lpBaseName && nSize > 0) {
            // Truncated to the buffer, as Windows does.
            const std::wstring w = name.toStdWString().substr(0, nSize - 1);
            std::wmemcpy(lpBaseName, w.c_str(), w.size() + 1);
            length = static_cast<DWORD>(w.size());
        } else {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
        }
    }
    m.trace().record("GetModuleBaseNameW", subject, length);
    return length;
}

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle)
{
    Machine &m = Machine::instance();
    // A null name becomes an empty path, which still goes to the injector and the lookup.
    const QString path = lptstrFilename ? QString::fromWCharArray(lptstrFilename) : QString();
    // The handle output is zeroed on every call, failure included; GetFileVersionInfoW ignores
    // that parameter.
    if (lpdwHandle)
        *lpdwHandle = 0;
    DWORD size = 0;
    if (auto f = m.injector().check("GetFileVersionInfoSizeW", path)) {
        SetLastError(f->lastError ? f->lastError : 1813 /*ERROR_RESOURCE_TYPE_NOT_FOUND*/);
        size = static_cast<DWORD>(f->result);
    } else if (std::optional<sim::VersionResource> r = m.processes().versionResource(path)) {
        // The size is the full block length, header and padding included, because
        // GetFileVersionInfoW copies the block as one piece.
        size = static_cast<DWORD>(versionBlock(*r).size());
    } else {
        SetLastError(1813 /*ERROR_RESOURCE_TYPE_NOT_FOUND*/);
    }
    m.trace().record("GetFileVersionInfoSizeW", path, size);
    return size;
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData)
{
    Machine &m = Machine::instance();
    const QString path = lptstrFilename ? QString::fromWCharArray(lptstrFilename) : QString();
    BOOL ok = FALSE;
    if (auto f = m.injector().check("GetFileVersionInfoW", path)) {
        SetLastError(f->lastError ? f->lastError : 1813);
        ok = static_cast<BOOL>(f->result);
    } else if (std::optional<sim::VersionResource> r = m.processes().versionResource(path)) {
        const QByteArray block = versionBlock(*r);
        // The buffer must hold the whole block; a short buffer gets nothing, not a partial copy.
        if (!lpData || dwLen < static_cast<DWORD>(block.size())) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
        } else {
            std::memcpy(lpData, block.constData(), block.size());
            ok = TRUE;
        }
    } else {
        SetLastError(1813);
    }
    m.trace().record("GetFileVersionInfoW", path, ok);
    return ok;
}

BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen)
{
    Machine &m = Machine::instance();
    const QString sub = lpSubBlock ? QString::fromWCharArray(lpSubBlock) : QString();
    BOOL ok = FALSE;
    // An injected fault sets no last error here; only its result is returned.
    if (auto f = m.injector().check("VerQueryValueW", sub)) {
        ok = static_cast<BOOL>(f->result);
    } else if (pBlock && lplpBuffer && puLen) {
        const char *base = static_cast<const char *>(pBlock);
        const uint32_t *header = static_cast<const uint32_t *>(pBlock);
        // Only blocks whose first word is the versionBlock magic are walked; any other block
        // returns FALSE.
        if (header[0] == kVersionMagic) {
            size_t at = 8;
            const size_t total = header[1];
            // Each step skips the aligned name and size pair; an entry that does not match then
            // skips its value by its aligned byte count, landing on the next name.
            while (at < total) {
                const wchar_t *name = reinterpret_cast<const wchar_t *>(base + at);
                const size_t nameChars = std::wcslen(name);
                at += alignedSize((nameChars + 1) * sizeof(wchar_t));
                const uint32_t *sizes = reinterpret_cast<const uint32_t *>(base + at);
                at += alignedSize(2 * sizeof(uint32_t));
                if (QString::fromWCharArray(name, static_cast<int>(nameChars)).compare(sub, Qt::CaseInsensitive) == 0) {
                    *lplpBuffer = const_cast<char *>(base + at);
                    *puLen = sizes[0];
                    // The pointer handed back points into the caller's block, not a copy, and the
                    // length is the stored length field: characters for strings, bytes for the
                    // translation.
                    ok = TRUE;
                    break;
                }
                at += alignedSize(sizes[1]);
            }
        }
    }
    m.trace().record("VerQueryValueW", sub, ok);
    return ok;
}

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD)
{
    Machine &m = Machine::instance();
    HANDLE h = INVALID_HANDLE_VALUE;
    // check is called without a subject here; a fault always yields INVALID_HANDLE_VALUE, with
    // ERROR_NOT_ENOUGH_MEMORY when the fault gives no error.
    if (auto f = m.injector().check("CreateToolhelp32Snapshot")) {
        SetLastError(f->lastError ? f->lastError : ERROR_NOT_ENOUGH_MEMORY);
    } else if (!(dwFlags & TH32CS_SNAPPROCESS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else {
        QVector<QPair<uint32_t, QString>> entries;
        // The entry with ID 0 always comes first; table processes with ID 0 are skipped below so
        // that ID is not listed twice.
        entries.append({0, QStringLiteral("[System Process]")});
        for (const sim::Process &p : m.processes().all()) {
            // Dead processes and those with inSnapshot false are left out; exeName, when set,
            // replaces the file name.
            if (p.alive && p.inSnapshot && p.pid != 0)
                entries.append({p.pid, p.exeName.isEmpty() ? p.fileName() : p.exeName});
        }
        // The snapshot lives in the handle table like other kernel objects; the trace records the
        // handle value, INVALID_HANDLE_VALUE on failure.
        h = m.handles().insert(std::make_shared<SnapshotObject>(std::move(entries)));
    }
    m.trace().record("CreateToolhelp32Snapshot", QStringLiteral("0x%1").arg(dwFlags, 0, 16),
                     reinterpret_cast<intptr_t>(h));
    return h;
}

BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe)
{
    std::shared_ptr<SnapshotObject> s =
        Machine::instance().handles().getAs<SnapshotObject>(hSnapshot, sim::KernelObject::Kind::Snapshot);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Rewinding makes the first call return entry 0 again even after the snapshot was enumerated
    // before.
    s->m_next = 0;
    return fillEntry(*s, lppe);
}

BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe)
{
    std::shared_ptr<SnapshotObject> s =
        Machine::instance().handles().getAs<SnapshotObject>(hSnapshot, sim::KernelObject::Kind::Snapshot);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return fillEntry(*s, lppe);
}

LONG WINAPI GetPackageFullName(HANDLE hProcess, UINT32 *packageFullNameLength, PWSTR packageFullName)
{
    Machine &m = Machine::instance();
    QString subject;
    std::optional<sim::Process> proc = liveProcess(hProcess, &subject);
    LONG result;
    if (auto f = m.injector().check("GetPackageFullName", subject)) {
        result = f->result;
    } else if (!proc) {
        // This API reports errors through its return value, so the last error set while resolving
        // the handle becomes the result.
        result = static_cast<LONG>(GetLastError());
    } else if (!packageFullNameLength) {
        result = ERROR_INVALID_PARAMETER;
    } else if (proc->packageFullName.isEmpty()) {
        *packageFullNameLength = 0;
        result = APPMODEL_ERROR_NO_PACKAGE;
    } else {
        const std::wstring w = proc->packageFullName.toStdWString();
        // needed counts the terminator and is written back on both success and
        // ERROR_INSUFFICIENT_BUFFER, so a first call with length 0 learns the size to allocate.
        const UINT32 needed = static_cast<UINT32>(w.size() + 1);
        if (!packageFullName || *packageFullNameLength < needed) {
            result = ERROR_INSUFFICIENT_BUFFER;
        } else {
            std::wmemcpy(packageFullName, w.c_str(), needed);
            result = ERROR_SUCCESS;
        }
        *packageFullNameLength = needed;
    }
    m.trace().record("GetPackageFullName", subject, result);
    return result;
}

LONG WINAPI OpenPackageInfoByFullName(PCWSTR packageFullName, const UINT32, PACKAGE_INFO_REFERENCE *packageInfoReference)
{
    Machine &m = Machine::instance();
    const QString name = packageFullName ? QString::fromWCharArray(packageFullName) : QString();
    LONG result = ERROR_SUCCESS;
    // The output pointer is checked before the injector, so a fault is never reported for a call
    // without one.
    if (!packageInfoReference) {
        result = ERROR_INVALID_PARAMETER;
    } else if (auto f = m.injector().check("OpenPackageInfoByFullName", name)) {
        result = f->result;
    } else if (std::optional<sim::Package> p = m.processes().package(name)) {
        *packageInfoReference =
            static_cast<PACKAGE_INFO_REFERENCE>(m.handles().insert(std::make_shared<PackageInfoObject>(*p)));
    } else {
        // ProcessTable::package compares lower-cased names, so a name differing only in case still
        // opens; any other unknown name gives this code.
        result = 1168 /*ERROR_NOT_FOUND*/;
    }
    m.trace().record("OpenPackageInfoByFullName", name, result);
    return result;
}

LONG WINAPI GetPackageInfo(PACKAGE_INFO_REFERENCE packageInfoReference, const UINT32 flags, UINT32 *bufferLength,
                           BYTE *buffer, UINT32 *count)
{
    Machine &m = Machine::instance();
    std::shared_ptr<PackageInfoObject> info =
        m.handles().getAs<PackageInfoObject>(packageInfoReference, sim::KernelObject::Kind::PackageInfo);
    // The subject is the package full name, or empty for an unknown handle, so a fault can be
    // injected even for a bad reference.
    const QString subject = info ? info->m_package.fullName : QString();
    LONG result = ERROR_SUCCESS;
    if (auto f = m.injector().check("GetPackageInfo", subject)) {
        result = f->result;
    } else if (!info) {
        result = ERROR_INVALID_HANDLE;
    } else if (!bufferLength) {
        result = ERROR_INVALID_PARAMETER;
    } else {
        // One PACKAGE_INFO (the package itself is its own head), its strings after it.
        const sim::Package &p = info->m_package;
        const QStringList parts = p.fullName.split(QLatin1Char('_'));
        const QString texts[] = {p.installFolder, p.fullName, p.familyName, parts.value(0), parts.value(4)};
        // The needed size is the structure plus each of the five strings with its terminator,
        // packed right after it.
        size_t bytes = sizeof(PACKAGE_INFO);
        for (const QString &t : texts)
            bytes += (t.toStdWString().size() + 1) * sizeof(wchar_t);
        const UINT32 needed = static_cast<UINT32>(bytes);
        // flags does not change the output; every call describes the one package itself.
        Q_UNUSED(flags);
        if (!buffer || *bufferLength < needed) {
            result = ERROR_INSUFFICIENT_BUFFER;
        } else {
            // The strings are copied into the caller's buffer and the structure's pointers aim at
            // them, so those pointers stay valid only while the buffer does; all other fields stay
            // zero.
            std::memset(buffer, 0, needed);
            PACKAGE_INFO *pi = reinterpret_cast<PACKAGE_INFO *>(buffer);
            wchar_t *at = reinterpret_cast<wchar_t *>(buffer + sizeof(PACKAGE_INFO));
            PWSTR *fields[] = {&pi->path, &pi->packageFullName, &pi->packageFamilyName, &pi->packageId.name,
                               &pi->packageId.publisherId};
            for (int i = 0; i < 5; ++i) {
                const std::wstring w = texts[i].toStdWString();
                std::wmemcpy(at, w.c_str(), w.size() + 1);
                *fields[i] = at;
                at += w.size() + 1;
            }
            // count is optional and set to 1 on success.
            if (count)
                *count = 1;
        }
        *bufferLength = needed;
    }
    m.trace().record("GetPackageInfo", subject, result);
    return result;
}

LONG WINAPI ClosePackageInfo(PACKAGE_INFO_REFERENCE packageInfoReference)
{
    Machine &m = Machine::instance();
    // Looks the handle up generically and checks the kind itself, so a handle of another kind is
    // refused and stays open.
    std::shared_ptr<sim::KernelObject> o = m.handles().get(packageInfoReference);
    LONG result = ERROR_SUCCESS;
    if (!o || o->kind() != sim::KernelObject::Kind::PackageInfo)
        result = ERROR_INVALID_HANDLE;
    else
        m.handles().take(packageInfoReference);
    // The trace carries no subject because the package name is never looked up here.
    m.trace().record("ClosePackageInfo", QString(), result);
    return result;
}
