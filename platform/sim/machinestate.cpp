#include "machinestate.h"

#include "audioendpoints_p.h"
#include "machine.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace sim {

namespace {

const QStringList kSections = {QStringLiteral("registry"), QStringLiteral("endpoints"), QStringLiteral("driverStore"),
                               QStringLiteral("devices")};
const QStringList kHives = {QStringLiteral("HKEY_LOCAL_MACHINE"), QStringLiteral("HKEY_CURRENT_USER")};

// Holds the folder's lock file locked for its lifetime.
class FolderLock {
public:
    explicit FolderLock(const QString &folder)
    {
        m_fd = ::open(QFile::encodeName(folder + QStringLiteral("/machine.lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC,
                      0600);
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~FolderLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;
    bool locked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

QString stateFile(const QString &folder)
{
    return folder + QStringLiteral("/machine.json");
}

// What a JSON value is, for the messages about a state that cannot be read.
QString typeName(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("true or false");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("missing");
}

// Reads the folder's state. No file is no state yet: an empty object, and true. A file that is not
// a whole machine state gives false, with what is wrong with it in `error`.
bool readState(const QString &folder, QJsonObject &state, QString &error)
{
    state = QJsonObject();
    QFile file(stateFile(folder));
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("it cannot be opened: %1").arg(file.errorString());
        return false;
    }
    const QByteArray data = file.readAll();
    if (data.trimmed().isEmpty()) {
        error = QStringLiteral("it is empty");
        return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = QStringLiteral("it is not JSON: %1 at byte %2 of %3")
                    .arg(parseError.errorString())
                    .arg(parseError.offset)
                    .arg(data.size());
        return false;
    }
    if (!doc.isObject()) {
        error = QStringLiteral("it holds an array, not an object");
        return false;
    }
    const QJsonObject object = doc.object();
    for (const QString &name : kSections) {
        const QJsonValue section = object.value(name);
        const bool isArray = name == QLatin1String("driverStore");
        if (isArray ? !section.isArray() : !section.isObject()) {
            error = section.isUndefined() ? QStringLiteral("it has no \"%1\" section").arg(name)
                                          : QStringLiteral("its \"%1\" section is %2, not %3")
                                                .arg(name, typeName(section), isArray ? QStringLiteral("an array")
                                                                                      : QStringLiteral("an object"));
            return false;
        }
    }
    const QJsonValue generation = object.value(QStringLiteral("generation"));
    if (!generation.isUndefined() && !generation.isDouble()) {
        error = QStringLiteral("its \"generation\" is %1, not a number").arg(typeName(generation));
        return false;
    }
    state = object;
    return true;
}

bool writeState(const QString &folder, const QJsonObject &state)
{
    QSaveFile file(stateFile(folder));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(state).toJson(QJsonDocument::Indented));
    return file.commit();
}

// ---- Registry ----

QJsonObject keyToJson(const Registry &registry, const QString &path)
{
    QJsonArray values;
    for (const QString &name : registry.valueNames(path)) {
        if (const std::optional<RegistryValue> v = registry.value(path, name)) {
            values.append(QJsonObject{{QStringLiteral("name"), name},
                                      {QStringLiteral("type"), qint64(v->type)},
                                      {QStringLiteral("data"), QString::fromLatin1(v->data.toBase64())}});
        }
    }
    QJsonArray keys;
    for (const QString &sub : registry.subKeys(path)) {
        QJsonObject key = keyToJson(registry, path + QLatin1Char('\\') + sub);
        key.insert(QStringLiteral("name"), sub);
        keys.append(key);
    }
    QJsonObject key;
    if (!values.isEmpty())
        key.insert(QStringLiteral("values"), values);
    if (!keys.isEmpty())
        key.insert(QStringLiteral("keys"), keys);
    return key;
}

void keyFromJson(Registry &registry, const QString &path, const QJsonObject &key)
{
    registry.createKey(path);
    for (const QJsonValue &v : key.value(QStringLiteral("values")).toArray()) {
        const QJsonObject o = v.toObject();
        RegistryValue value;
        value.type = uint32_t(o.value(QStringLiteral("type")).toInteger());
        value.data = QByteArray::fromBase64(o.value(QStringLiteral("data")).toString().toLatin1());
        registry.setMachineValue(path, o.value(QStringLiteral("name")).toString(), value);
    }
    for (const QJsonValue &v : key.value(QStringLiteral("keys")).toArray()) {
        const QJsonObject o = v.toObject();
        const QString name = o.value(QStringLiteral("name")).toString();
        if (!name.isEmpty() && !name.contains(QLatin1Char('\\')))
            keyFromJson(registry, path + QLatin1Char('\\') + name, o);
    }
}

// ---- Endpoints ----

const char *const kFlowNames[] = {"render", "capture"};

QJsonObject endpointsToJson(AudioEndpoints &endpoints)
{
    AudioEndpoints::Impl &d = endpoints.impl();
    QMutexLocker lock(&d.mutex);
    QJsonArray list;
    for (const EndpointPtr &ep : qAsConst(d.endpoints)) {
        list.append(QJsonObject{{QStringLiteral("id"), ep->id},
                                {QStringLiteral("present"), ep->present},
                                {QStringLiteral("plugged"), ep->plugged},
                                {QStringLiteral("enabled"), ep->enabled},
                                {QStringLiteral("volume"), double(ep->volume)},
                                {QStringLiteral("muted"), ep->muted}});
    }
    QJsonObject defaults;
    for (int flow = 0; flow < 2; ++flow) {
        QJsonArray roles;
        for (int role = 0; role < 3; ++role)
            roles.append(d.defaults[flow][role]);
        defaults.insert(QLatin1String(kFlowNames[flow]), roles);
    }
    return QJsonObject{{QStringLiteral("endpoints"), list}, {QStringLiteral("defaults"), defaults}};
}

void endpointsFromJson(AudioEndpoints &endpoints, const QJsonObject &state)
{
    for (const QJsonValue &v : state.value(QStringLiteral("endpoints")).toArray()) {
        const QJsonObject o = v.toObject();
        const QString id = o.value(QStringLiteral("id")).toString();
        if (!endpoints.exists(id))
            continue;
        endpoints.setPresent(id, o.value(QStringLiteral("present")).toBool(true));
        endpoints.setPlugged(id, o.value(QStringLiteral("plugged")).toBool(true));
        endpoints.setEnabled(id, o.value(QStringLiteral("enabled")).toBool(true));
        endpoints.setVolumeFromOutside(id, float(o.value(QStringLiteral("volume")).toDouble(1.0)));
        endpoints.setMuteFromOutside(id, o.value(QStringLiteral("muted")).toBool());
    }
    const QJsonObject defaults = state.value(QStringLiteral("defaults")).toObject();
    for (int flow = 0; flow < 2; ++flow) {
        const QJsonArray roles = defaults.value(QLatin1String(kFlowNames[flow])).toArray();
        for (int role = 0; role < 3 && role < roles.size(); ++role) {
            const QString id = roles[role].toString();
            if (!id.isEmpty() && endpoints.state(id) == DEVICE_STATE_ACTIVE)
                endpoints.setDefault(EDataFlow(flow), ERole(role), id);
        }
    }
}

} // namespace

QString MachineState::folderFromEnvironment()
{
    return qEnvironmentVariable(variable());
}

MachineState::MachineState(Machine &machine) : m_machine(machine) {}

QJsonValue MachineState::section(const QString &name) const
{
    if (name == QLatin1String("registry")) {
        QJsonObject hives;
        for (const QString &hive : kHives)
            hives.insert(hive, keyToJson(m_machine.registry(), hive));
        return hives;
    }
    if (name == QLatin1String("endpoints"))
        return endpointsToJson(m_machine.endpoints());
    if (name == QLatin1String("driverStore"))
        return m_machine.pnp().store().toJson();
    if (name == QLatin1String("devices"))
        return m_machine.pnp().toJson();
    return {};
}

QJsonObject MachineState::snapshot(Machine &machine)
{
    MachineState state(machine);
    QJsonObject object;
    for (const QString &name : kSections)
        object.insert(name, state.section(name));
    return object;
}

void MachineState::apply(const QJsonObject &state, bool initial)
{
    // The driver store before the tree that names its packages, the endpoints that the tree
    // brings before their states, and the registry last: it is what was written.
    if (state.contains(QStringLiteral("driverStore")))
        m_machine.pnp().store().fromJson(state.value(QStringLiteral("driverStore")).toArray());
    if (state.contains(QStringLiteral("devices")))
        m_machine.pnp().fromJson(state.value(QStringLiteral("devices")).toObject(), false);
    if (!initial)
        return;
    if (state.contains(QStringLiteral("endpoints")))
        endpointsFromJson(m_machine.endpoints(), state.value(QStringLiteral("endpoints")).toObject());
    if (state.contains(QStringLiteral("registry"))) {
        Registry &registry = m_machine.registry();
        registry.clear();
        const QJsonObject hives = state.value(QStringLiteral("registry")).toObject();
        for (const QString &hive : kHives)
            keyFromJson(registry, hive, hives.value(hive).toObject());
    }
}

bool MachineState::attach(const QString &folder)
{
    m_error.clear();
    if (!QDir().mkpath(folder)) {
        fail(QStringLiteral("%1: cannot create %2").arg(QLatin1String(variable()), folder));
        return false;
    }
    const QString path = QDir(folder).absolutePath();
    FolderLock lock(path);
    if (!lock.locked()) {
        fail(QStringLiteral("%1: cannot lock %2/machine.lock").arg(QLatin1String(variable()), path));
        return false;
    }
    QJsonObject state;
    QString error;
    if (!readState(path, state, error)) {
        fail(QStringLiteral("%1: cannot start on %2: %3; the file is left as it is")
                 .arg(QLatin1String(variable()), stateFile(path), error));
        return false;
    }
    if (!state.isEmpty())
        apply(state, true);
    QMutexLocker guard(&m_mutex);
    m_folder = path;
    m_baseline.clear();
    for (const QString &name : kSections)
        m_baseline.insert(name, section(name));
    if (state.isEmpty()) {
        for (const QString &name : kSections)
            state.insert(name, m_baseline.value(name));
        state.insert(QStringLiteral("generation"), 1);
        if (!writeState(path, state)) {
            fail(QStringLiteral("%1: cannot write %2").arg(QLatin1String(variable()), stateFile(path)));
            m_folder.clear();
            return false;
        }
    }
    m_generation = state.value(QStringLiteral("generation")).toInteger(1);
    if (!m_atExit) {
        m_atExit = true;
        std::atexit([] { Machine::instance().state().commit(); });
    }
    return true;
}

void MachineState::fail(const QString &message)
{
    m_error = message;
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

QString MachineState::lastError() const
{
    return m_error;
}

void MachineState::detach()
{
    QMutexLocker guard(&m_mutex);
    m_folder.clear();
    m_baseline.clear();
}

bool MachineState::attached() const
{
    QMutexLocker guard(&m_mutex);
    return !m_folder.isEmpty();
}

QString MachineState::folder() const
{
    QMutexLocker guard(&m_mutex);
    return m_folder;
}

void MachineState::refresh()
{
    QMutexLocker guard(&m_mutex);
    if (m_folder.isEmpty())
        return;
    FolderLock lock(m_folder);
    QJsonObject state;
    QString error;
    if (!readState(m_folder, state, error))
        return;
    const qint64 generation = state.value(QStringLiteral("generation")).toInteger();
    if (state.isEmpty() || generation == m_generation)
        return;
    m_generation = generation;
    QJsonObject changed;
    for (const QString &name : {QStringLiteral("driverStore"), QStringLiteral("devices")}) {
        if (state.value(name) != m_baseline.value(name))
            changed.insert(name, state.value(name));
        m_baseline.insert(name, state.value(name));
    }
    if (!changed.isEmpty()) {
        apply(changed, false);
        for (const QString &name : {QStringLiteral("driverStore"), QStringLiteral("devices")})
            m_baseline.insert(name, section(name));
    }
}

void MachineState::commit()
{
    QMutexLocker guard(&m_mutex);
    if (m_folder.isEmpty())
        return;
    QHash<QString, QJsonValue> changed;
    for (const QString &name : kSections) {
        const QJsonValue now = section(name);
        if (now != m_baseline.value(name))
            changed.insert(name, now);
    }
    if (changed.isEmpty())
        return;
    FolderLock lock(m_folder);
    QJsonObject state;
    QString error;
    if (!readState(m_folder, state, error)) {
        std::fprintf(stderr, "%s: cannot write back into %s: %s; the file is left as it is\n", variable(),
                     qPrintable(stateFile(m_folder)), qPrintable(error));
        return;
    }
    for (auto it = changed.cbegin(); it != changed.cend(); ++it)
        state.insert(it.key(), it.value());
    const qint64 generation = state.value(QStringLiteral("generation")).toInteger() + 1;
    state.insert(QStringLiteral("generation"), generation);
    if (!writeState(m_folder, state)) {
        std::fprintf(stderr, "%s: cannot write %s\n", variable(), qPrintable(stateFile(m_folder)));
        return;
    }
    m_generation = generation;
    for (auto it = changed.cbegin(); it != changed.cend(); ++it)
        m_baseline.insert(it.key(), it.value());
}

bool MachineState::write(Machine &machine, const QString &folder)
{
    if (!QDir().mkpath(folder))
        return false;
    FolderLock lock(folder);
    QJsonObject state = snapshot(machine);
    QJsonObject previous;
    QString error;
    readState(folder, previous, error);
    state.insert(QStringLiteral("generation"), previous.value(QStringLiteral("generation")).toInteger() + 1);
    return lock.locked() && writeState(folder, state);
}

} // namespace sim
