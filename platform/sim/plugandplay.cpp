#include "plugandplay.h"

#include "machine.h"

#include <QJsonArray>

namespace sim {

namespace {

const QString kMediaClassGuid = QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}");
const QString kHwid = QStringLiteral("ROOT\\lumekoVirtualAudioDriver");

QString enumKey(const QString &instanceId)
{
    return QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\") + instanceId;
}

} // namespace

PlugAndPlay::PlugAndPlay(Machine &machine) : m_machine(machine), m_driverEndpoints(machine) {}

void PlugAndPlay::addDefaultDevices()
{
    // The staged packages of a media-class driver: published and original INF names, provider,
    // version, hardware ID, service and device description.
    const auto package = [](const QString &published, const QString &original, const QString &provider,
                            const QString &version, const QString &hardwareId, const QString &service,
                            const QString &description) {
        DriverPackage p;
        p.publishedName = published;
        p.originalName = original;
        p.inf.className = QStringLiteral("MEDIA");
        p.inf.classGuid = kMediaClassGuid;
        p.inf.provider = provider;
        p.inf.driverVersion = version;
        p.inf.hardwareIds = {hardwareId};
        p.inf.services = {service};
        p.inf.deviceDescription = description;
        return p;
    };
    m_store.add(package(QStringLiteral("oem7.inf"), QStringLiteral("hdxrt.inf"), QStringLiteral("Realtek Semiconductor Corp."),
                        QStringLiteral("04/12/2024,6.0.9235.1"),
                        QStringLiteral("HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10431F11"),
                        QStringLiteral("IntcAzAudAddService"), QStringLiteral("Realtek(R) Audio")));
    m_store.add(package(QStringLiteral("wdma_usb.inf"), QStringLiteral("wdma_usb.inf"), QStringLiteral("Microsoft"),
                        QStringLiteral("06/21/2006,10.0.19041.1"), QStringLiteral("USB\\Class_01"),
                        QStringLiteral("usbaudio"), QStringLiteral("USB Audio Device")));
    // The lumeko package as the project's INF file (driver/lumekoaudio.inf) stages it.
    DriverPackage lumeko = package(QStringLiteral("oem42.inf"), QStringLiteral("lumekoaudio.inf"), QStringLiteral("lumeko"),
                                   QStringLiteral("11/20/2025,1.0.2511.0"), QStringLiteral("ROOT\\lumekoVirtualAudioDriver"),
                                   lumekoService(), DriverEndpoints::adapterName());
    lumeko.inf.installSection = QStringLiteral("lumekoAudio.Install");
    m_store.add(lumeko);

    const auto add = [this](const char *instanceId, QStringList ids, const char *description, const char *driver) {
        DeviceNode node;
        node.instanceId = QString::fromUtf8(instanceId);
        node.classGuid = kMediaClassGuid;
        node.className = QStringLiteral("MEDIA");
        node.hardwareIds = ids;
        node.description = QString::fromUtf8(description);
        node.driver = QString::fromUtf8(driver);
        node.registered = true;
        QMutexLocker lock(&m_mutex);
        node.devInst = m_nextDevInst++;
        m_nodes << node;
        return node.devInst;
    };
    add("HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10431F11&REV_1000\\4&2b1e0a37&0&0001",
        {QStringLiteral("HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10431F11&REV_1000"),
         QStringLiteral("HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10431F11")},
        "Realtek(R) Audio", "oem7.inf");
    add("USB\\VID_0D8C&PID_0014&MI_00\\6&1c6e2d41&0&0000",
        {QStringLiteral("USB\\VID_0D8C&PID_0014&REV_0100&MI_00"), QStringLiteral("USB\\VID_0D8C&PID_0014&MI_00"),
         QStringLiteral("USB\\Class_01")},
        "USB Headset", "wdma_usb.inf");
    const DEVINST node = add("ROOT\\MEDIA\\0000", {QStringLiteral("ROOT\\lumekoVirtualAudioDriver")},
                             "lumeko Virtual Audio Device", "oem42.inf");
    m_machine.registry().setMachineValue(hardwareKeyPath(node), QStringLiteral("KS"), RegistryValue::dword(1));
    // The default machine has published the driver's endpoints already.
    m_driverEndpoints.capture();
    m_driverEndpoints.adopt(QStringLiteral("0000"));
    QMutexLocker lock(&m_mutex);
    m_running = node;
    m_published = QStringLiteral("0000|oem42.inf|") + kHwid;
}

QVector<DeviceNode> PlugAndPlay::nodes(bool withPhantoms) const
{
    QMutexLocker lock(&m_mutex);
    QVector<DeviceNode> list;
    for (const DeviceNode &n : m_nodes) {
        if (n.registered || withPhantoms)
            list << n;
    }
    return list;
}

std::optional<DeviceNode> PlugAndPlay::node(DEVINST devInst) const
{
    if (devInst == kRootDevInst) {
        DeviceNode root;
        root.devInst = kRootDevInst;
        root.instanceId = rootInstanceId();
        root.registered = true;
        return root;
    }
    QMutexLocker lock(&m_mutex);
    for (const DeviceNode &n : m_nodes) {
        if (n.devInst == devInst)
            return n;
    }
    return std::nullopt;
}

DEVINST PlugAndPlay::locate(const QString &instanceId, bool phantoms) const
{
    if (instanceId.compare(rootInstanceId(), Qt::CaseInsensitive) == 0)
        return kRootDevInst;
    QMutexLocker lock(&m_mutex);
    for (const DeviceNode &n : m_nodes) {
        if ((n.registered || phantoms) && n.instanceId.compare(instanceId, Qt::CaseInsensitive) == 0)
            return n.devInst;
    }
    return 0;
}

DEVINST PlugAndPlay::createPhantom(const QString &className, const QString &classGuid, const QString &description)
{
    QMutexLocker lock(&m_mutex);
    const QString prefix = QStringLiteral("ROOT\\") + className.toUpper() + QLatin1Char('\\');
    for (int n = 0;; ++n) {
        const QString id = prefix + QStringLiteral("%1").arg(n, 4, 10, QLatin1Char('0'));
        bool taken = false;
        for (const DeviceNode &node : qAsConst(m_nodes))
            taken = taken || node.instanceId.compare(id, Qt::CaseInsensitive) == 0;
        if (taken)
            continue;
        DeviceNode node;
        node.devInst = m_nextDevInst++;
        node.instanceId = id;
        node.className = className;
        node.classGuid = classGuid.toLower();
        node.description = description;
        m_nodes << node;
        return node.devInst;
    }
}

DeviceNode *PlugAndPlay::findLocked(DEVINST devInst)
{
    for (DeviceNode &n : m_nodes) {
        if (n.devInst == devInst)
            return &n;
    }
    return nullptr;
}

bool PlugAndPlay::setHardwareIds(DEVINST devInst, const QStringList &ids)
{
    QMutexLocker lock(&m_mutex);
    DeviceNode *n = findLocked(devInst);
    if (!n)
        return false;
    n->hardwareIds = ids;
    return true;
}

bool PlugAndPlay::registerNode(DEVINST devInst)
{
    QMutexLocker lock(&m_mutex);
    DeviceNode *n = findLocked(devInst);
    if (!n || n->registered)
        return false;
    n->registered = true;
    n->problem = CM_PROB_FAILED_INSTALL;
    return true;
}

bool PlugAndPlay::removeNode(DEVINST devInst)
{
    QString instanceId;
    bool registered;
    {
        QMutexLocker lock(&m_mutex);
        DeviceNode *n = findLocked(devInst);
        if (!n)
            return false;
        instanceId = n->instanceId;
        registered = n->registered;
        m_nodes.removeAt(int(n - m_nodes.data()));
    }
    m_machine.registry().deleteKey(enumKey(instanceId));
    if (registered)
        syncDriver(true, false);
    return true;
}

bool PlugAndPlay::needsReboot(DEVINST devInst) const
{
    const std::optional<DeviceNode> n = node(devInst);
    return n && m_machine.injector().check("DeviceNeedsReboot", n->instanceId).has_value();
}

bool PlugAndPlay::installDriver(DEVINST devInst, const QString &publishedName)
{
    const std::optional<DriverPackage> package = m_store.find(publishedName);
    if (!package)
        return false;
    QString instanceId;
    {
        QMutexLocker lock(&m_mutex);
        DeviceNode *n = findLocked(devInst);
        if (!n || !n->registered)
            return false;
        n->driver = package->publishedName;
        if (n->description.isEmpty())
            n->description = package->inf.deviceDescription;
        instanceId = n->instanceId;
    }
    const std::optional<Fault> fault = m_machine.injector().check("DriverStart", instanceId);
    {
        QMutexLocker lock(&m_mutex);
        if (DeviceNode *n = findLocked(devInst))
            n->problem = fault ? uint32_t(fault->result) : 0;
    }
    syncDriver(true, false);
    return true;
}

bool PlugAndPlay::restart(DEVINST devInst)
{
    QString instanceId;
    bool retry = false;
    {
        QMutexLocker lock(&m_mutex);
        DeviceNode *n = findLocked(devInst);
        if (!n || !n->registered)
            return false;
        instanceId = n->instanceId;
        retry = !n->driver.isEmpty() && n->problem != 0;
    }
    if (retry) {
        const std::optional<Fault> fault = m_machine.injector().check("DriverStart", instanceId);
        {
            QMutexLocker lock(&m_mutex);
            if (DeviceNode *n = findLocked(devInst))
                n->problem = fault ? uint32_t(fault->result) : 0;
        }
        syncDriver(true, false);
        return true;
    }
    bool running;
    {
        QMutexLocker lock(&m_mutex);
        running = m_running == devInst;
    }
    if (running)
        m_driverEndpoints.restart();
    return true;
}

void PlugAndPlay::reenumerate(DEVINST)
{
    QMutexLocker lock(&m_mutex);
    ++m_reenumerations;
}

int PlugAndPlay::reenumerations() const
{
    QMutexLocker lock(&m_mutex);
    return m_reenumerations;
}

QString PlugAndPlay::hardwareKeyPath(DEVINST devInst) const
{
    const std::optional<DeviceNode> n = node(devInst);
    return n ? enumKey(n->instanceId) + QStringLiteral("\\Device Parameters") : QString();
}

PlugAndPlay::DeleteResult PlugAndPlay::deletePackage(const QString &publishedName, bool uninstallDevices,
                                                     QStringList *devices)
{
    if (!m_store.find(publishedName))
        return DeleteResult::NotFound;
    {
        QMutexLocker lock(&m_mutex);
        QVector<DeviceNode *> using_;
        for (DeviceNode &n : m_nodes) {
            if (n.registered && n.driver.compare(publishedName, Qt::CaseInsensitive) == 0)
                using_ << &n;
        }
        if (!using_.isEmpty() && !uninstallDevices)
            return DeleteResult::InUse;
        for (DeviceNode *n : using_) {
            if (devices)
                *devices << n->instanceId;
            n->driver.clear();
            n->problem = CM_PROB_FAILED_INSTALL;
        }
    }
    m_store.remove(publishedName);
    syncDriver(true, false);
    return DeleteResult::Deleted;
}

bool PlugAndPlay::runsLumekoLocked(const DeviceNode &node) const
{
    if (!node.registered || node.driver.isEmpty() || node.problem != 0)
        return false;
    const std::optional<DriverPackage> package = m_store.find(node.driver);
    return package && package->inf.services.contains(lumekoService(), Qt::CaseInsensitive);
}

DEVINST PlugAndPlay::lumekoNodeLocked() const
{
    // The node that runs it keeps it while it can.
    for (const DeviceNode &n : m_nodes) {
        if (n.devInst == m_running && runsLumekoLocked(n))
            return n.devInst;
    }
    for (const DeviceNode &n : m_nodes) {
        if (runsLumekoLocked(n))
            return n.devInst;
    }
    return 0;
}

void PlugAndPlay::syncDriver(bool oneByOne, bool always)
{
    QString index, inf, hardwareId;
    DEVINST target;
    {
        QMutexLocker lock(&m_mutex);
        target = lumekoNodeLocked();
        if (DeviceNode *n = findLocked(target)) {
            index = n->instanceId.section(QLatin1Char('\\'), -1);
            inf = n->driver;
            const std::optional<DriverPackage> package = m_store.find(n->driver);
            for (const QString &id : n->hardwareIds) {
                for (const QString &known : package->inf.hardwareIds) {
                    if (hardwareId.isEmpty() && InfFile::sameHardwareId(id, known))
                        hardwareId = known;
                }
            }
        }
        // What the endpoints carry; when it has not changed, they stay as they are.
        const QString published = target ? index + QLatin1Char('|') + inf + QLatin1Char('|') + hardwareId : QString();
        if (published == m_published && (target == 0) != m_driverEndpoints.published() && !always)
            return;
        m_running = target;
        m_published = published;
    }
    if (target == 0)
        m_driverEndpoints.withdraw();
    else
        m_driverEndpoints.publish(index, inf, hardwareId, oneByOne);
}

QJsonObject PlugAndPlay::toJson() const
{
    QMutexLocker lock(&m_mutex);
    QJsonArray list;
    for (const DeviceNode &n : m_nodes) {
        if (!n.registered)
            continue;
        list.append(QJsonObject{{QStringLiteral("devInst"), qint64(n.devInst)},
                                {QStringLiteral("instanceId"), n.instanceId},
                                {QStringLiteral("classGuid"), n.classGuid},
                                {QStringLiteral("class"), n.className},
                                {QStringLiteral("hardwareIds"), QJsonArray::fromStringList(n.hardwareIds)},
                                {QStringLiteral("description"), n.description},
                                {QStringLiteral("driver"), n.driver},
                                {QStringLiteral("problem"), qint64(n.problem)}});
    }
    return QJsonObject{{QStringLiteral("nodes"), list}, {QStringLiteral("nextDevInst"), qint64(m_nextDevInst)}};
}

DeviceTree PlugAndPlay::fromJson(const JsonReader &tree)
{
    DeviceTree out;
    out.nextDevInst = DEVINST(tree.uint32(QStringLiteral("nextDevInst")));
    if (out.nextDevInst <= kRootDevInst)
        tree.refuse(QStringLiteral("nextDevInst"), QStringLiteral("%1, not a node's own (the root's is 1)").arg(out.nextDevInst));
    const JsonReader nodes = tree.array(QStringLiteral("nodes"));
    for (int i = 0; i < nodes.size(); ++i) {
        const JsonReader o = nodes.object(i);
        DeviceNode n;
        n.devInst = DEVINST(o.uint32(QStringLiteral("devInst")));
        n.instanceId = o.string(QStringLiteral("instanceId"));
        n.classGuid = o.string(QStringLiteral("classGuid"));
        n.className = o.string(QStringLiteral("class"));
        n.hardwareIds = o.strings(QStringLiteral("hardwareIds"));
        n.description = o.string(QStringLiteral("description"));
        n.driver = o.string(QStringLiteral("driver"));
        n.problem = o.uint32(QStringLiteral("problem"));
        n.registered = true;
        if (n.devInst <= kRootDevInst)
            o.refuse(QStringLiteral("devInst"), QStringLiteral("%1, not a node's own (the root's is 1)").arg(n.devInst));
        if (n.instanceId.isEmpty())
            o.refuse(QStringLiteral("instanceId"), QStringLiteral("empty"));
        out.nextDevInst = qMax(out.nextDevInst, n.devInst + 1);
        out.nodes << n;
    }
    return out;
}

void PlugAndPlay::setTree(const DeviceTree &tree, bool always)
{
    {
        QMutexLocker lock(&m_mutex);
        QVector<DeviceNode> nodes = tree.nodes;
        DEVINST next = tree.nextDevInst;
        // This program's own phantoms stay.
        for (const DeviceNode &n : qAsConst(m_nodes)) {
            if (!n.registered) {
                next = qMax(next, n.devInst + 1);
                nodes << n;
            }
        }
        m_nodes = nodes;
        m_nextDevInst = next;
    }
    syncDriver(false, always);
}

void PlugAndPlay::clear()
{
    m_store.clear();
    m_driverEndpoints.forget();
    QMutexLocker lock(&m_mutex);
    m_nodes.clear();
    m_running = 0;
    m_published.clear();
    m_nextDevInst = 2;
    m_reenumerations = 0;
}

} // namespace sim
