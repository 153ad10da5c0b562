#include "driverendpoints.h"

#include "audioendpoints_p.h"
#include "machine.h"

#include <QRegularExpression>

namespace sim {

namespace {

const QString kFilterPathKey = QStringLiteral("Properties/{233164c8-1b2c-4c7d-bc68-b671687a2567},1");
const QString kInfKey = QStringLiteral("Properties/{a8b865dd-2e3d-4094-ad97-e593a70c75d6},5");
const QString kHardwareIdKey = QStringLiteral("Properties/{a8b865dd-2e3d-4094-ad97-e593a70c75d6},8");
const QString kSetupTextKey = QStringLiteral("Properties/{83da6326-97a6-4088-9453-a1923f573b29},3");

// Every value below a key, named "Sub/Key/name" relative to it.
void collectValues(const Registry &registry, const QString &path, const QString &prefix,
                   QMap<QString, RegistryValue> &values)
{
    for (const QString &name : registry.valueNames(path)) {
        if (auto v = registry.value(path, name))
            values.insert(prefix + name, *v);
    }
    for (const QString &sub : registry.subKeys(path))
        collectValues(registry, path + QLatin1Char('\\') + sub, prefix + sub + QLatin1Char('/'), values);
}

} // namespace

DriverEndpoints::DriverEndpoints(Machine &machine) : m_machine(machine) {}

void DriverEndpoints::capture()
{
    QVector<EndpointSpec> specs;
    {
        AudioEndpoints::Impl &d = m_machine.endpoints().impl();
        QMutexLocker lock(&d.mutex);
        for (const EndpointPtr &ep : qAsConst(d.endpoints)) {
            if (ep->interfaceName != adapterName())
                continue;
            EndpointSpec spec;
            spec.flow = ep->flow;
            spec.guid = ep->guid;
            spec.deviceDescription = ep->description;
            spec.interfaceName = ep->interfaceName;
            if (ep->friendlyNameSet)
                spec.friendlyName = ep->friendlyName;
            spec.volume = ep->volume;
            spec.muted = ep->muted;
            spec.channels = ep->channels;
            spec.audio = ep->audio;
            specs << spec;
        }
    }
    const Registry &registry = m_machine.registry();
    for (EndpointSpec &spec : specs) {
        const QString id =
            (spec.flow == eRender ? QStringLiteral("{0.0.0.00000000}.") : QStringLiteral("{0.0.1.00000000}.")) + spec.guid;
        const QString path = m_machine.endpoints().registryPath(id);
        collectValues(registry, path, QString(), spec.registryValues);
        spec.registryValues.remove(QStringLiteral("DeviceState"));
    }
    QMutexLocker lock(&m_mutex);
    m_captured = specs;
}

QStringList DriverEndpoints::ids() const
{
    QMutexLocker lock(&m_mutex);
    QStringList list;
    for (const EndpointSpec &spec : m_captured)
        list << (spec.flow == eRender ? QStringLiteral("{0.0.0.00000000}.") : QStringLiteral("{0.0.1.00000000}.")) +
                    spec.guid;
    return list;
}

void DriverEndpoints::publish(const QString &indexText, const QString &inf, const QString &hardwareId, bool oneByOne)
{
    withdraw();
    int generation;
    {
        QMutexLocker lock(&m_mutex);
        generation = ++m_generation;
        m_published = true;
        m_index = indexText;
        m_publishing = m_captured;
        static const QRegularExpression node(QStringLiteral("ROOT#MEDIA#[0-9A-Fa-f]{4}"));
        for (EndpointSpec &spec : m_publishing) {
            QMap<QString, RegistryValue> &values = spec.registryValues;
            QString path = Registry::fromWideBytes(values.value(kFilterPathKey).data);
            path.replace(node, QStringLiteral("ROOT#MEDIA#") + indexText);
            values.insert(kFilterPathKey, RegistryValue::string(path));
            const QString setupText = Registry::fromWideBytes(values.value(kSetupTextKey).data);
            const int colon = setupText.indexOf(QLatin1Char(':'));
            values.insert(kInfKey, RegistryValue::string(inf));
            values.insert(kSetupTextKey, RegistryValue::string(colon < 0 ? inf : inf + setupText.mid(colon)));
            values.insert(kHardwareIdKey, RegistryValue::string(hardwareId));
        }
    }
    m_machine.driver().install(indexText);
    if (oneByOne) {
        m_machine.dispatcher().post([this, generation] { addOne(0, generation, true); });
    } else {
        int count;
        {
            QMutexLocker lock(&m_mutex);
            count = m_publishing.size();
        }
        for (int i = 0; i < count; ++i)
            addOne(i, generation, false);
    }
}

void DriverEndpoints::addOne(int index, int generation, bool chain)
{
    EndpointSpec spec;
    {
        QMutexLocker lock(&m_mutex);
        if (generation != m_generation || index >= m_publishing.size())
            return;
        spec = m_publishing[index];
    }
    // An endpoint that Core Audio still knows as not present arrives anew, with its key rewritten.
    AudioEndpoints &endpoints = m_machine.endpoints();
    const QString id =
        (spec.flow == eRender ? QStringLiteral("{0.0.0.00000000}.") : QStringLiteral("{0.0.1.00000000}.")) + spec.guid;
    if (endpoints.exists(id))
        endpoints.remove(id, false);
    endpoints.add(spec);
    if (chain)
        m_machine.dispatcher().post([this, index, generation] { addOne(index + 1, generation, true); });
}

void DriverEndpoints::withdraw()
{
    bool was;
    {
        QMutexLocker lock(&m_mutex);
        ++m_generation;
        was = m_published;
        m_published = false;
        m_index.clear();
    }
    if (!was)
        return;
    // As Windows does: the endpoints stay known, not present, and so do their registry keys.
    for (const QString &id : ids()) {
        if (m_machine.endpoints().exists(id))
            m_machine.endpoints().setPresent(id, false);
    }
    m_machine.driver().uninstall();
}

void DriverEndpoints::restart()
{
    QString index;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_published)
            return;
        index = m_index;
    }
    const QStringList list = ids();
    for (const QString &id : list) {
        if (m_machine.endpoints().exists(id))
            m_machine.endpoints().setPresent(id, false);
    }
    m_machine.driver().install(index);
    for (const QString &id : list) {
        if (m_machine.endpoints().exists(id))
            m_machine.endpoints().setPresent(id, true);
    }
}

bool DriverEndpoints::published() const
{
    QMutexLocker lock(&m_mutex);
    return m_published;
}

void DriverEndpoints::adopt(const QString &indexText)
{
    QMutexLocker lock(&m_mutex);
    ++m_generation;
    m_published = true;
    m_index = indexText;
}

void DriverEndpoints::forget()
{
    QMutexLocker lock(&m_mutex);
    ++m_generation;
    m_published = false;
    m_index.clear();
}

QString DriverEndpoints::indexText() const
{
    QMutexLocker lock(&m_mutex);
    return m_index;
}

} // namespace sim
