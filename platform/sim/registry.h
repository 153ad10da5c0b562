// The machine's registry: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER with typed values.
// Key and value names are case-insensitive and keep the case they were created with.
// Paths are written "HKEY_LOCAL_MACHINE\\SOFTWARE\\..." (HKLM and HKCU work too; a leading "\\" is ignored).
#pragma once

#include "recordlog.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>
#include <map>
#include <memory>
#include <optional>

namespace sim {

struct RegistryValue {
    uint32_t type = 0;  // REG_SZ, REG_DWORD, ...
    QByteArray data;    // as RegSetValueExW received it (wide strings are wchar_t units with a terminator)

    static RegistryValue string(const QString &text, uint32_t type = 1 /*REG_SZ*/);
    static RegistryValue dword(uint32_t value);
};

struct RegistryWrite {
    QString path;
    QString name;
    RegistryValue value;
};

class Registry {
public:
    Registry();
    ~Registry();

    // Normalises a path to "HKEY_LOCAL_MACHINE\\A\\B". Empty for an unknown hive.
    static QString normalise(const QString &path);

    bool keyExists(const QString &path) const;
    bool createKey(const QString &path);  // true when it was created, false when it existed
    bool deleteKey(const QString &path);  // the key and everything below it

    void setValue(const QString &path, const QString &name, const RegistryValue &value);
    void setString(const QString &path, const QString &name, const QString &text, uint32_t type = 1 /*REG_SZ*/);
    void setDword(const QString &path, const QString &name, uint32_t value);
    void setMultiString(const QString &path, const QString &name, const QStringList &texts);
    void setBinary(const QString &path, const QString &name, const QByteArray &bytes);
    // A value that Windows itself keeps (such as the endpoint keys that mirror the audio endpoints):
    // stored like any other, but not listed in writes(), which are what programs and tests wrote.
    void setMachineValue(const QString &path, const QString &name, const RegistryValue &value);
    std::optional<RegistryValue> value(const QString &path, const QString &name) const;
    QString stringValue(const QString &path, const QString &name) const;
    bool deleteValue(const QString &path, const QString &name);

    QStringList subKeys(const QString &path) const;    // as stored, in creation order
    QStringList valueNames(const QString &path) const; // "" is the default value

    // Every value below the key, as Qt's registry settings present it: "Sub/Key/name", the default
    // value of a key as "Sub/Key/.", typed as Qt converts registry types; a
    // subkey without values as "Sub/Empty/" (no value), so that it is listed as a child group.
    QMap<QString, QVariant> settingsMap(const QString &path) const;

    // Writes made through RegSetValueExW and setValue, for tests: the newest ones (see RecordLog).
    QVector<RegistryWrite> writes() const;
    int64_t writeCount() const;  // every write since the last clear, not only the ones kept
    void clear();

    static QByteArray wideBytes(const QString &text);
    static QString fromWideBytes(const QByteArray &bytes);

private:
    struct Node;
    Node *find(const QString &path) const;
    Node *findOrCreate(const QString &path, bool *created);
    bool store(const QString &path, const QString &name, const RegistryValue &value);

    mutable QMutex m_mutex;
    std::unique_ptr<Node> m_root;
    RecordLog<RegistryWrite> m_writes;
};

} // namespace sim
