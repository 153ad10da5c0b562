#include "driverstore.h"

#include <QFileInfo>
#include <QJsonObject>

namespace sim {

namespace {

QJsonArray strings(const QStringList &list)
{
    return QJsonArray::fromStringList(list);
}

QStringList strings(const QJsonValue &value)
{
    QStringList list;
    for (const QJsonValue &v : value.toArray())
        list << v.toString();
    return list;
}

} // namespace

QString DriverStore::stage(const QString &sourcePath, const InfFile &inf)
{
    QMutexLocker lock(&m_mutex);
    const QString original = QFileInfo(sourcePath).fileName().toLower();
    for (const DriverPackage &p : qAsConst(m_packages)) {
        if (p.originalName == original && p.inf.provider == inf.provider && p.inf.driverVersion == inf.driverVersion)
            return p.publishedName;
    }
    for (int n = 0;; ++n) {
        const QString name = QStringLiteral("oem%1.inf").arg(n);
        bool taken = false;
        for (const DriverPackage &p : qAsConst(m_packages))
            taken = taken || p.publishedName.compare(name, Qt::CaseInsensitive) == 0;
        if (!taken) {
            m_packages.append({name, original, sourcePath, inf});
            return name;
        }
    }
}

void DriverStore::add(const DriverPackage &package)
{
    QMutexLocker lock(&m_mutex);
    m_packages.append(package);
}

bool DriverStore::remove(const QString &publishedName)
{
    QMutexLocker lock(&m_mutex);
    for (int i = 0; i < m_packages.size(); ++i) {
        if (m_packages[i].publishedName.compare(publishedName, Qt::CaseInsensitive) == 0) {
            m_packages.removeAt(i);
            return true;
        }
    }
    return false;
}

std::optional<DriverPackage> DriverStore::find(const QString &publishedName) const
{
    QMutexLocker lock(&m_mutex);
    for (const DriverPackage &p : m_packages) {
        if (p.publishedName.compare(publishedName, Qt::CaseInsensitive) == 0)
            return p;
    }
    return std::nullopt;
}

QVector<DriverPackage> DriverStore::packages() const
{
    QMutexLocker lock(&m_mutex);
    return m_packages;
}

void DriverStore::clear()
{
    QMutexLocker lock(&m_mutex);
    m_packages.clear();
}

QJsonArray DriverStore::toJson() const
{
    QMutexLocker lock(&m_mutex);
    QJsonArray list;
    for (const DriverPackage &p : m_packages) {
        list.append(QJsonObject{{QStringLiteral("publishedName"), p.publishedName},
                                {QStringLiteral("originalName"), p.originalName},
                                {QStringLiteral("sourcePath"), p.sourcePath},
                                {QStringLiteral("class"), p.inf.className},
                                {QStringLiteral("classGuid"), p.inf.classGuid},
                                {QStringLiteral("provider"), p.inf.provider},
                                {QStringLiteral("driverVersion"), p.inf.driverVersion},
                                {QStringLiteral("hardwareIds"), strings(p.inf.hardwareIds)},
                                {QStringLiteral("services"), strings(p.inf.services)},
                                {QStringLiteral("deviceDescription"), p.inf.deviceDescription},
                                {QStringLiteral("installSection"), p.inf.installSection}});
    }
    return list;
}

void DriverStore::fromJson(const QJsonArray &packages)
{
    QVector<DriverPackage> list;
    for (const QJsonValue &v : packages) {
        const QJsonObject o = v.toObject();
        DriverPackage p;
        p.publishedName = o.value(QStringLiteral("publishedName")).toString();
        p.originalName = o.value(QStringLiteral("originalName")).toString();
        p.sourcePath = o.value(QStringLiteral("sourcePath")).toString();
        p.inf.className = o.value(QStringLiteral("class")).toString();
        p.inf.classGuid = o.value(QStringLiteral("classGuid")).toString();
        p.inf.provider = o.value(QStringLiteral("provider")).toString();
        p.inf.driverVersion = o.value(QStringLiteral("driverVersion")).toString();
        p.inf.hardwareIds = strings(o.value(QStringLiteral("hardwareIds")));
        p.inf.services = strings(o.value(QStringLiteral("services")));
        p.inf.deviceDescription = o.value(QStringLiteral("deviceDescription")).toString();
        p.inf.installSection = o.value(QStringLiteral("installSection")).toString();
        if (!p.publishedName.isEmpty())
            list << p;
    }
    QMutexLocker lock(&m_mutex);
    m_packages = list;
}

} // namespace sim
