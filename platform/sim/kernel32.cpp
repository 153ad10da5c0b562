// Kernel functions of the simulated machine: last error, events and waits, files, processes.
#include "event.h"
#include "fileobject.h"
#include "machine.h"
#include "processobject.h"

#include <QThread>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

using sim::Machine;

namespace {

thread_local DWORD t_lastError = 0;

// Applies an injected fault to a BOOL call.
BOOL failBool(const sim::Fault &f, DWORD defaultError)
{
    SetLastError(f.lastError ? f.lastError : defaultError);
    return static_cast<BOOL>(f.result);
}

QString handleText(const void *h)
{
    return QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(h), 0, 16);
}

std::shared_ptr<sim::Event> eventOf(HANDLE h)
{
    return Machine::instance().handles().getAs<sim::Event>(h, sim::KernelObject::Kind::Event);
}

} // namespace

DWORD WINAPI GetLastError()
{
    return t_lastError;
}

void WINAPI SetLastError(DWORD dwErrCode)
{
    t_lastError = dwErrCode;
}

DWORD WINAPI GetCurrentProcessId()
{
    return static_cast<DWORD>(::getpid());
}

DWORD WINAPI GetCurrentThreadId()
{
    // A thread's ID never changes: ask the kernel once per thread.
    static thread_local const DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
    return id;
}

void WINAPI Sleep(DWORD dwMilliseconds)
{
    QThread::msleep(dwMilliseconds);
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR)
{
    Machine &m = Machine::instance();
    if (auto f = m.injector().check("CreateEventW")) {
        SetLastError(f->lastError ? f->lastError : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE h = m.handles().insert(std::make_shared<sim::Event>(bManualReset != FALSE, bInitialState != FALSE));
    m.trace().record("CreateEventW", QStringLiteral("manual=%1").arg(bManualReset), reinterpret_cast<intptr_t>(h));
    return h;
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    if (auto f = Machine::instance().injector().check("SetEvent", handleText(hEvent)))
        return failBool(*f, ERROR_INVALID_HANDLE);
    std::shared_ptr<sim::Event> e = eventOf(hEvent);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    std::shared_ptr<sim::Event> e = eventOf(hEvent);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->reset();
    return TRUE;
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    Machine &m = Machine::instance();
    if (auto f = m.injector().check("WaitForMultipleObjects")) {
        SetLastError(f->lastError);
        return static_cast<DWORD>(f->result);
    }
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<sim::Event>> held;
    std::vector<sim::Event *> events;
    for (DWORD i = 0; i < nCount; ++i) {
        std::shared_ptr<sim::Event> e = eventOf(lpHandles[i]);
        if (!e) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        events.push_back(e.get());
        held.push_back(std::move(e));
    }
    const int timeout = dwMilliseconds == INFINITE ? -1 : static_cast<int>(qMin<DWORD>(dwMilliseconds, 0x7FFFFFFF));
    const int index = bWaitAll ? sim::Event::waitAll(events, timeout) : sim::Event::waitAny(events, timeout);
    return index < 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0 + static_cast<DWORD>(index);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    Machine &m = Machine::instance();
    if (auto f = m.injector().check("CloseHandle", handleText(hObject)))
        return failBool(*f, ERROR_INVALID_HANDLE);
    std::shared_ptr<sim::KernelObject> o = m.handles().take(hObject);
    m.trace().record("CloseHandle", handleText(hObject), o ? TRUE : FALSE);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

namespace {
// The process heap's handle: the C library's heap, which every allocation of the program comes from.
char g_processHeap;
} // namespace

HANDLE WINAPI GetProcessHeap()
{
    return &g_processHeap;
}

// Gives the heap's free memory back to the system: the C library keeps what is freed for later
// allocations, where Windows decommits the free pages of a large free block.
SIZE_T WINAPI HeapCompact(HANDLE hHeap, DWORD dwFlags)
{
    Q_UNUSED(dwFlags)
    Machine &m = Machine::instance();
    const bool ok = hHeap == &g_processHeap;
    if (ok) {
        ::malloc_trim(0);
        SetLastError(NO_ERROR);
    } else {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    m.trace().record("HeapCompact", handleText(hHeap), ok);
    return 0;
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD, HANDLE)
{
    Machine &m = Machine::instance();
    const QString path = lpFileName ? QString::fromWCharArray(lpFileName) : QString();
    DWORD error = 0;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (auto f = m.injector().check("CreateFileW", path)) {
        error = f->lastError ? f->lastError : ERROR_FILE_NOT_FOUND;
    } else if (std::shared_ptr<sim::FileDevice> device = m.fileDevice(path)) {
        if (dwCreationDisposition == CREATE_NEW) {
            error = 80;  // ERROR_FILE_EXISTS
        } else {
            const uint64_t id = m.nextOpenId();
            error = device->open(id, dwDesiredAccess, dwShareMode);
            if (error == 0)
                h = m.handles().insert(std::make_shared<sim::FileObject>(device, id, path));
        }
    } else {
        error = ERROR_FILE_NOT_FOUND;
    }
    m.trace().record("CreateFileW", path, h == INVALID_HANDLE_VALUE ? -static_cast<int64_t>(error)
                                                                     : reinterpret_cast<intptr_t>(h));
    if (h == INVALID_HANDLE_VALUE)
        SetLastError(error);
    return h;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED)
{
    Machine &m = Machine::instance();
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = 0;
    std::shared_ptr<sim::FileObject> file = m.handles().getAs<sim::FileObject>(hFile, sim::KernelObject::Kind::File);
    if (auto f = m.injector().check("ReadFile", file ? file->path() : QString()))
        return failBool(*f, ERROR_GEN_FAILURE);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    uint32_t read = 0;
    const uint32_t error = file->device().read(file->openId(), lpBuffer, nNumberOfBytesToRead, &read);
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = read;
    if (error) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED)
{
    Machine &m = Machine::instance();
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = 0;
    std::shared_ptr<sim::FileObject> file = m.handles().getAs<sim::FileObject>(hFile, sim::KernelObject::Kind::File);
    if (auto f = m.injector().check("WriteFile", file ? file->path() : QString()))
        return failBool(*f, ERROR_GEN_FAILURE);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    uint32_t written = 0;
    const uint32_t error = file->device().write(file->openId(), lpBuffer, nNumberOfBytesToWrite, &written);
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = written;
    if (error) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId)
{
    Machine &m = Machine::instance();
    const QString pid = QString::number(dwProcessId);
    DWORD error = 0;
    HANDLE h = nullptr;
    if (auto f = m.injector().check("OpenProcess", pid)) {
        error = f->lastError ? f->lastError : ERROR_ACCESS_DENIED;
    } else {
        std::optional<sim::Process> p = m.processes().find(dwProcessId);
        if (dwProcessId == 0 || !p || !p->alive)
            error = ERROR_INVALID_PARAMETER;
        else if (p->deniedAccess & dwDesiredAccess)
            error = ERROR_ACCESS_DENIED;
        else
            h = m.handles().insert(std::make_shared<sim::ProcessObject>(dwProcessId, dwDesiredAccess));
    }
    m.trace().record("OpenProcess", QStringLiteral("0x%1 %2").arg(dwDesiredAccess, 0, 16).arg(pid),
                     h ? reinterpret_cast<intptr_t>(h) : -static_cast<int64_t>(error));
    if (!h)
        SetLastError(error);
    return h;
}

// STILL_ACTIVE while the process runs; an ended process (or one gone from the table) gives 0.
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    Machine &m = Machine::instance();
    std::shared_ptr<sim::ProcessObject> p =
        m.handles().getAs<sim::ProcessObject>(hProcess, sim::KernelObject::Kind::Process);
    const QString subject = p ? QString::number(p->pid()) : QString();
    BOOL ok = TRUE;
    if (auto f = m.injector().check("GetExitCodeProcess", subject)) {
        ok = failBool(*f, ERROR_ACCESS_DENIED);
    } else if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        ok = FALSE;
    } else if (!(p->access() & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
        SetLastError(ERROR_ACCESS_DENIED);
        ok = FALSE;
    } else if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        ok = FALSE;
    } else {
        const std::optional<sim::Process> proc = m.processes().find(p->pid());
        *lpExitCode = (proc && proc->alive) ? STILL_ACTIVE : 0;
    }
    m.trace().record("GetExitCodeProcess", subject, ok);
    return ok;
}

BOOL WINAPI SetProcessWorkingSetSize(HANDLE hProcess, SIZE_T dwMinimumWorkingSetSize, SIZE_T dwMaximumWorkingSetSize)
{
    Machine &m = Machine::instance();
    std::shared_ptr<sim::ProcessObject> p =
        m.handles().getAs<sim::ProcessObject>(hProcess, sim::KernelObject::Kind::Process);
    const QString subject = p ? QString::number(p->pid()) : QString();
    BOOL ok = TRUE;
    if (auto f = m.injector().check("SetProcessWorkingSetSize", subject)) {
        ok = failBool(*f, ERROR_ACCESS_DENIED);
    } else if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        ok = FALSE;
    } else if (!(p->access() & PROCESS_SET_QUOTA)) {
        SetLastError(ERROR_ACCESS_DENIED);
        ok = FALSE;
    } else {
        std::optional<sim::Process> proc = m.processes().find(p->pid());
        if (!proc || !proc->alive) {
            SetLastError(ERROR_ACCESS_DENIED);
            ok = FALSE;
        } else {
            m.processes().recordTrim({p->pid(), dwMinimumWorkingSetSize, dwMaximumWorkingSetSize, GetCurrentThreadId()});
        }
    }
    m.trace().record("SetProcessWorkingSetSize",
                     QStringLiteral("%1 %2 %3")
                         .arg(subject)
                         .arg(static_cast<qulonglong>(dwMinimumWorkingSetSize), 0, 16)
                         .arg(static_cast<qulonglong>(dwMaximumWorkingSetSize), 0, 16),
                     ok);
    return ok;
}
