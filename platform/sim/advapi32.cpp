// Registry functions of the simulated machine.
#include "keyobject.h"
#include "machine.h"

using sim::Machine;

namespace {

// The key path an HKEY stands for: a predefined root or an opened key. Empty when invalid.
QString keyPath(HKEY key)
{
    // The predefined roots are matched by value and never looked up in the handle table.
    if (key == HKEY_LOCAL_MACHINE)
        return QStringLiteral("HKEY_LOCAL_MACHINE");
    if (key == HKEY_CURRENT_USER)
        return QStringLiteral("HKEY_CURRENT_USER");
    if (key == HKEY_CLASSES_ROOT)
        return QStringLiteral("HKEY_CLASSES_ROOT");
    if (key == HKEY_USERS)
        return QStringLiteral("HKEY_USERS");
    // A handle that is unknown or belongs to another kind of object yields an empty path, which
    // callers turn into ERROR_INVALID_HANDLE.
    std::shared_ptr<sim::KeyObject> k =
        Machine::instance().handles().getAs<sim::KeyObject>(key, sim::KernelObject::Kind::Key);
    return k ? k->path() : QString();
}

QString join(const QString &base, LPCWSTR sub)
{
    const QString s = sub ? QString::fromWCharArray(sub) : QString();
    // A null or empty subkey returns the base unchanged; otherwise the joined path is normalised.
    return s.isEmpty() ? base : sim::Registry::normalise(base + QLatin1Char('\\') + s);
}

QString valueName(LPCWSTR name)
{
    return name ? QString::fromWCharArray(name) : QString();
}

} // namespace

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    Machine &m = Machine::instance();
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    const QString base = keyPath(hKey);
    // An invalid handle leaves the path empty, so the injector and the trace then see an empty
    // path.
    const QString path = base.isEmpty() ? QString() : join(base, lpSubKey);
    LSTATUS status = ERROR_SUCCESS;
    // An injected failure is checked before the handle and the key, so a fault can be forced even
    // for an invalid handle.
    if (auto f = m.injector().check("RegOpenKeyExW", path))
        status = f->result;
    else if (base.isEmpty())
        status = ERROR_INVALID_HANDLE;
    else if (!m.registry().keyExists(path))
        status = ERROR_FILE_NOT_FOUND;
    else
        *phkResult = static_cast<HKEY>(m.handles().insert(std::make_shared<sim::KeyObject>(path, samDesired)));
    m.trace().record("RegOpenKeyExW", path, status);
    return status;
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    Machine &m = Machine::instance();
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    const QString base = keyPath(hKey);
    const QString path = base.isEmpty() ? QString() : join(base, lpSubKey);
    LSTATUS status = ERROR_SUCCESS;
    if (auto f = m.injector().check("RegCreateKeyExW", path)) {
        status = f->result;
    } else if (base.isEmpty()) {
        status = ERROR_INVALID_HANDLE;
    } else {
        // True only when the key did not exist before; either way a handle to it is returned.
        const bool created = m.registry().createKey(path);
        if (lpdwDisposition)
            *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *phkResult = static_cast<HKEY>(m.handles().insert(std::make_shared<sim::KeyObject>(path, samDesired)));
    }
    m.trace().record("RegCreateKeyExW", path, status);
    return status;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    Machine &m = Machine::instance();
    const QString path = keyPath(hKey);
    const QString name = valueName(lpValueName);
    LSTATUS status = ERROR_SUCCESS;
    // Faults for value calls are matched on the key path and value name joined by a backslash.
    if (auto f = m.injector().check("RegQueryValueExW", path + QLatin1Char('\\') + name)) {
        status = f->result;
    } else if (path.isEmpty()) {
        status = ERROR_INVALID_HANDLE;
    } else if (lpData && !lpcbData) {
        status = ERROR_INVALID_PARAMETER;
    } else {
        std::optional<sim::RegistryValue> v = m.registry().value(path, name);
        if (!v) {
            status = ERROR_FILE_NOT_FOUND;
        } else {
            if (lpType)
                *lpType = v->type;
            const DWORD size = static_cast<DWORD>(v->data.size());
            if (lpData) {
                // A buffer too small copies nothing but still reports the needed size, so a caller
                // can retry: for a 10-byte value and *lpcbData of 4, the status is ERROR_MORE_DATA
                // and *lpcbData becomes 10.
                if (*lpcbData < size)
                    status = ERROR_MORE_DATA;
                else
                    std::memcpy(lpData, v->data.constData(), size);
            }
            // With lpData null this is a size query that succeeds.
            if (lpcbData)
                *lpcbData = size;
        }
    }
    m.trace().record("RegQueryValueExW", path + QLatin1Char('\\') + name, status);
    return status;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE *lpData, DWORD cbData)
{
    Machine &m = Machine::instance();
    const QString path = keyPath(hKey);
    const QString name = valueName(lpValueName);
    LSTATUS status = ERROR_SUCCESS;
    if (auto f = m.injector().check("RegSetValueExW", path + QLatin1Char('\\') + name)) {
        status = f->result;
    } else if (path.isEmpty()) {
        status = ERROR_INVALID_HANDLE;
    } else if (!lpData && cbData) {
        status = ERROR_INVALID_PARAMETER;
    } else {
        m.registry().setValue(path, name,
                              {dwType, QByteArray(reinterpret_cast<const char *>(lpData), static_cast<int>(cbData))});
    }
    m.trace().record("RegSetValueExW", path + QLatin1Char('\\') + name, status);
    return status;
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    Machine &m = Machine::instance();
    const QString path = keyPath(hKey);
    // Faults here match on the key path alone, and no trace entry is written.
    if (auto f = m.injector().check("RegDeleteValueW", path))
        return f->result;
    if (path.isEmpty())
        return ERROR_INVALID_HANDLE;
    return m.registry().deleteValue(path, valueName(lpValueName)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS WINAPI RegFlushKey(HKEY hKey)
{
    Machine &m = Machine::instance();
    const QString path = keyPath(hKey);
    // Nothing is written out; only the handle is checked and the call traced.
    m.trace().record("RegFlushKey", path, path.isEmpty() ? ERROR_INVALID_HANDLE : ERROR_SUCCESS);
    return path.isEmpty() ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
    Machine &m = Machine::instance();
    // Closing a predefined root succeeds without touching the handle table.
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER || hKey == HKEY_CLASSES_ROOT || hKey == HKEY_USERS)
        return ERROR_SUCCESS;
    std::shared_ptr<sim::KernelObject> o = m.handles().get(hKey);
    if (!o || o->kind() != sim::KernelObject::Kind::Key)
        return ERROR_INVALID_HANDLE;
    // The local shared pointer keeps the key object alive after it leaves the table, so its path
    // can still be traced.
    m.handles().take(hKey);
    m.trace().record("RegCloseKey", std::static_pointer_cast<sim::KeyObject>(o)->path(), ERROR_SUCCESS);
    return ERROR_SUCCESS;
}
