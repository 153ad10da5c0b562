// Libraries loaded at run time on the simulated machine: newdev.dll, whose functions are the
// simulated ones. "LoadLibraryW" (subject: the name) and "GetProcAddress" (subject: the function)
// can be made to fail.
#include "machine.h"

using sim::Machine;

namespace {

constexpr DWORD kModNotFound = 126;   // ERROR_MOD_NOT_FOUND
constexpr DWORD kProcNotFound = 127;  // ERROR_PROC_NOT_FOUND


HMODULE newdevHandle()
{
    static char token;
    return reinterpret_cast<HMODULE>(&token);
}

} // namespace

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName)
{
    Machine &m = Machine::instance();
    const QString name = lpLibFileName ? QString::fromWCharArray(lpLibFileName) : QString();
    HMODULE result = nullptr;
    if (auto f = m.injector().check("LoadLibraryW", name)) {
        SetLastError(f->lastError ? f->lastError : kModNotFound);
    } else if (name.compare(QLatin1String("newdev.dll"), Qt::CaseInsensitive) == 0 ||
               name.compare(QLatin1String("newdev"), Qt::CaseInsensitive) == 0) {
        result = newdevHandle();
        SetLastError(ERROR_SUCCESS);
    } else {
        SetLastError(kModNotFound);
    }
    m.trace().record("LoadLibraryW", name, result != nullptr);
    return result;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    Machine &m = Machine::instance();
    const QString name = lpProcName ? QString::fromLatin1(lpProcName) : QString();
    FARPROC result = nullptr;
    if (auto f = m.injector().check("GetProcAddress", name)) {
        SetLastError(f->lastError ? f->lastError : kProcNotFound);
    } else if (hModule != newdevHandle()) {
        SetLastError(ERROR_INVALID_HANDLE);
    } else if (name == QLatin1String("UpdateDriverForPlugAndPlayDevicesW")) {
        result = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&UpdateDriverForPlugAndPlayDevicesW));
    } else if (name == QLatin1String("DiInstallDriverW")) {
        result = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&DiInstallDriverW));
    } else {
        SetLastError(kProcNotFound);
    }
    m.trace().record("GetProcAddress", name, result != nullptr);
    return result;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    Machine &m = Machine::instance();
    const BOOL ok = hLibModule == newdevHandle();
    SetLastError(ok ? ERROR_SUCCESS : DWORD(ERROR_INVALID_HANDLE));
    m.trace().record("FreeLibrary", {}, ok);
    return ok;
}
