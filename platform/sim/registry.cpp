#include "registry.h"

#include "../winplatform.h"

#include <functional>
#include <vector>

namespace sim {

struct Registry::Node {
    QString name;
    std::vector<std::unique_ptr<Node>> children;
    std::vector<std::pair<QString, RegistryValue>> values;

    Node *child(const QString &n) const
    {
        for (const auto &c : children) {
            if (c->name.compare(n, Qt::CaseInsensitive) == 0)
                return c.get();
        }
        return nullptr;
    }
    RegistryValue *value(const QString &n)
    {
        for (auto &v : values) {
            if (v.first.compare(n, Qt::CaseInsensitive) == 0)
                return &v.second;
        }
        return nullptr;
    }
};

Registry::Registry() : m_root(std::make_unique<Node>()) {}
Registry::~Registry() = default;

QString Registry::normalise(const QString &path)
{
    QStringList parts;
    for (const QString &p : path.split(QLatin1Char('\\'), Qt::SkipEmptyParts))
        parts << p;
    if (parts.isEmpty())
        return {};
    const QString hive = parts.first().toUpper();
    if (hive == QLatin1String("HKEY_LOCAL_MACHINE") || hive == QLatin1String("HKLM"))
        parts[0] = QStringLiteral("HKEY_LOCAL_MACHINE");
    else if (hive == QLatin1String("HKEY_CURRENT_USER") || hive == QLatin1String("HKCU"))
        parts[0] = QStringLiteral("HKEY_CURRENT_USER");
    else if (hive == QLatin1String("HKEY_CLASSES_ROOT") || hive == QLatin1String("HKCR"))
        parts[0] = QStringLiteral("HKEY_CLASSES_ROOT");
    else if (hive == QLatin1String("HKEY_USERS") || hive == QLatin1String("HKU"))
        parts[0] = QStringLiteral("HKEY_USERS");
    else
        return {};
    return parts.join(QLatin1Char('\\'));
}

Registry::Node *Registry::find(const QString &path) const
{
    const QString n = normalise(path);
    if (n.isEmpty())
        return nullptr;
    Node *node = m_root.get();
    for (const QString &p : n.split(QLatin1Char('\\'))) {
        node = node->child(p);
        if (!node)
            return nullptr;
    }
    return node;
}

Registry::Node *Registry::findOrCreate(const QString &path, bool *created)
{
    if (created)
        *created = false;
    const QString n = normalise(path);
    if (n.isEmpty())
        return nullptr;
    Node *node = m_root.get();
    for (const QString &p : n.split(QLatin1Char('\\'))) {
        Node *c = node->child(p);
        if (!c) {
            node->children.push_back(std::make_unique<Node>());
            c = node->children.back().get();
            c->name = p;
            if (created)
                *created = true;
        }
        node = c;
    }
    return node;
}

bool Registry::keyExists(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    return find(path) != nullptr;
}

bool Registry::createKey(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    bool created = false;
    findOrCreate(path, &created);
    return created;
}

bool Registry::deleteKey(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    const QString n = normalise(path);
    const int cut = n.lastIndexOf(QLatin1Char('\\'));
    if (cut < 0)
        return false;
    Node *parent = find(n.left(cut));
    if (!parent)
        return false;
    const QString leaf = n.mid(cut + 1);
    for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
        if ((*it)->name.compare(leaf, Qt::CaseInsensitive) == 0) {
            parent->children.erase(it);
            return true;
        }
    }
    return false;
}

bool Registry::store(const QString &path, const QString &name, const RegistryValue &value)
{
    Node *node = findOrCreate(path, nullptr);
    if (!node)
        return false;
    if (RegistryValue *v = node->value(name))
        *v = value;
    else
        node->values.emplace_back(name, value);
    return true;
}

void Registry::setValue(const QString &path, const QString &name, const RegistryValue &value)
{
    QMutexLocker lock(&m_mutex);
    if (store(path, name, value))
        m_writes.append({normalise(path), name, value});
}

void Registry::setMachineValue(const QString &path, const QString &name, const RegistryValue &value)
{
    QMutexLocker lock(&m_mutex);
    store(path, name, value);
}

RegistryValue RegistryValue::string(const QString &text, uint32_t type)
{
    return {type, Registry::wideBytes(text)};
}

RegistryValue RegistryValue::dword(uint32_t value)
{
    return {REG_DWORD, QByteArray(reinterpret_cast<const char *>(&value), sizeof(value))};
}

QByteArray Registry::wideBytes(const QString &text)
{
    std::wstring w = text.toStdWString();
    return QByteArray(reinterpret_cast<const char *>(w.c_str()), static_cast<int>((w.size() + 1) * sizeof(WCHAR)));
}

QString Registry::fromWideBytes(const QByteArray &bytes)
{
    const int units = bytes.size() / static_cast<int>(sizeof(WCHAR));
    const WCHAR *w = reinterpret_cast<const WCHAR *>(bytes.constData());
    int len = 0;
    while (len < units && w[len] != 0)
        ++len;
    return QString::fromWCharArray(w, len);
}

void Registry::setString(const QString &path, const QString &name, const QString &text, uint32_t type)
{
    setValue(path, name, {type, wideBytes(text)});
}

void Registry::setDword(const QString &path, const QString &name, uint32_t value)
{
    setValue(path, name, {REG_DWORD, QByteArray(reinterpret_cast<const char *>(&value), sizeof(value))});
}

void Registry::setMultiString(const QString &path, const QString &name, const QStringList &texts)
{
    QByteArray data;
    for (const QString &t : texts)
        data += wideBytes(t);
    const WCHAR zero = 0;
    data += QByteArray(reinterpret_cast<const char *>(&zero), sizeof(zero));
    setValue(path, name, {REG_MULTI_SZ, data});
}

void Registry::setBinary(const QString &path, const QString &name, const QByteArray &bytes)
{
    setValue(path, name, {REG_BINARY, bytes});
}

std::optional<RegistryValue> Registry::value(const QString &path, const QString &name) const
{
    QMutexLocker lock(&m_mutex);
    Node *node = find(path);
    if (!node)
        return std::nullopt;
    if (RegistryValue *v = node->value(name))
        return *v;
    return std::nullopt;
}

QString Registry::stringValue(const QString &path, const QString &name) const
{
    std::optional<RegistryValue> v = value(path, name);
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ))
        return {};
    return fromWideBytes(v->data);
}

bool Registry::deleteValue(const QString &path, const QString &name)
{
    QMutexLocker lock(&m_mutex);
    Node *node = find(path);
    if (!node)
        return false;
    for (auto it = node->values.begin(); it != node->values.end(); ++it) {
        if (it->first.compare(name, Qt::CaseInsensitive) == 0) {
            node->values.erase(it);
            return true;
        }
    }
    return false;
}

QStringList Registry::subKeys(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    QStringList out;
    if (Node *node = find(path)) {
        for (const auto &c : node->children)
            out << c->name;
    }
    return out;
}

QStringList Registry::valueNames(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    QStringList out;
    if (Node *node = find(path)) {
        for (const auto &v : node->values)
            out << v.first;
    }
    return out;
}

namespace {

// Qt's reading of a registry string: "@@" escapes a leading "@", "@Invalid()" is no value.
QVariant stringToVariant(const QString &s)
{
    if (s.startsWith(QLatin1Char('@'))) {
        if (s.startsWith(QLatin1String("@@")))
            return s.mid(1);
        if (s == QLatin1String("@Invalid()"))
            return QVariant();
        if (s.startsWith(QLatin1String("@ByteArray(")) && s.endsWith(QLatin1Char(')')))
            return s.mid(11, s.size() - 12).toLatin1();
        if (s.startsWith(QLatin1String("@String(")) && s.endsWith(QLatin1Char(')')))
            return s.mid(8, s.size() - 9);
    }
    return s;
}

// Qt's reading of a string list: "@@" escapes a leading "@" in each element; any other element
// that starts with "@" makes the whole value a list of variants, each read as above.
QVariant stringListToVariant(const QStringList &list)
{
    QStringList out = list;
    for (QString &s : out) {
        if (!s.startsWith(QLatin1Char('@')))
            continue;
        if (!s.startsWith(QLatin1String("@@"))) {
            QVariantList variants;
            for (const QString &item : list)
                variants << stringToVariant(item);
            return variants;
        }
        s.remove(0, 1);
    }
    return out;
}

QVariant toSettingsValue(const RegistryValue &v)
{
    switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        return stringToVariant(Registry::fromWideBytes(v.data));
    case REG_MULTI_SZ: {
        QStringList list;
        const int units = v.data.size() / static_cast<int>(sizeof(WCHAR));
        const WCHAR *w = reinterpret_cast<const WCHAR *>(v.data.constData());
        int start = 0;
        for (int i = 0; i < units; ++i) {
            if (w[i] == 0) {
                if (i == start)
                    break;
                list << QString::fromWCharArray(w + start, i - start);
                start = i + 1;
            }
        }
        return stringListToVariant(list);
    }
    case REG_DWORD: {
        int32_t d = 0;
        std::memcpy(&d, v.data.constData(), qMin<size_t>(sizeof(d), static_cast<size_t>(v.data.size())));
        return static_cast<int>(d);
    }
    case REG_QWORD: {
        int64_t q = 0;
        std::memcpy(&q, v.data.constData(), qMin<size_t>(sizeof(q), static_cast<size_t>(v.data.size())));
        return static_cast<qint64>(q);
    }
    case REG_NONE:
    case REG_BINARY: {
        // Qt reads these as UTF-16 text of half the byte count.
        QString s;
        for (int i = 0; i + 1 < v.data.size(); i += 2)
            s += QChar(static_cast<char16_t>(static_cast<uint8_t>(v.data[i]) | (static_cast<uint8_t>(v.data[i + 1]) << 8)));
        return stringToVariant(s);
    }
    default:
        qWarning("QSettings: Unknown data %d type in Windows registry", static_cast<int>(v.type));
        return QVariant();
    }
}

} // namespace

QMap<QString, QVariant> Registry::settingsMap(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    QMap<QString, QVariant> out;
    Node *top = find(path);
    if (!top)
        return out;
    std::function<void(const Node *, const QString &)> walk = [&](const Node *node, const QString &prefix) {
        for (const auto &v : node->values) {
            const QString name = v.first.isEmpty() ? QStringLiteral(".") : v.first;
            out.insert(prefix + name, toSettingsValue(v.second));
        }
        // A subkey without values is a child group all the same: listed by a name ending in the
        // separator, which reads as no value.
        if (node->values.empty() && node->children.empty() && node != top)
            out.insert(prefix, QVariant());
        for (const auto &c : node->children)
            walk(c.get(), prefix + c->name + QLatin1Char('/'));
    };
    walk(top, QString());
    return out;
}

QVector<RegistryWrite> Registry::writes() const
{
    QMutexLocker lock(&m_mutex);
    return m_writes.records();
}

int64_t Registry::writeCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_writes.total();
}

void Registry::clear()
{
    QMutexLocker lock(&m_mutex);
    m_root = std::make_unique<Node>();
    m_writes.clear();
}

} // namespace sim
