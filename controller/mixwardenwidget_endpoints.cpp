// The virtual endpoint table: the registry scan that finds the driver's endpoints, the endpoint ID
// rule, the lookups, show and hide, and the start-up listing of every endpoint with the name maps.
#include "mixwardenwidget.h"

#include "mmdevicesregistry.h"
#include "nativesettings.h"
#include "systemsoundmonitor.h"

#include <QComboBox>
#include <QStringList>

namespace {

// The registry keys that list the render and capture endpoints, with one child group per endpoint.
const char *const renderEndpointsKey = mmdevicesRegistry::kRenderKey;
const char *const captureEndpointsKey = mmdevicesRegistry::kCaptureKey;

const QString interfaceFriendlyNameKey = QLatin1String(mmdevicesRegistry::kInterfaceFriendlyName);
const QString matchingDeviceIdKey = QStringLiteral("Properties/{a8b865dd-2e3d-4094-ad97-e593a70c75d6},8");
const QString deviceDescriptionKey = QLatin1String(mmdevicesRegistry::kDeviceDescription);
const QString filterPathKey = QStringLiteral("Properties/{233164c8-1b2c-4c7d-bc68-b671687a2567},1");
// virtualEndpointID tries these four values for an endpoint's ID, in the order 1, 9, 2, 10.
const QString instanceIdKey1 = QStringLiteral("Properties/{9c119480-ddc2-4954-a150-5bd240d454ad},1");
const QString instanceIdKey2 = QStringLiteral("Properties/{9c119480-ddc2-4954-a150-5bd240d454ad},2");
const QString instanceIdKey9 = QStringLiteral("Properties/{9c119480-ddc2-4954-a150-5bd240d454ad},9");
const QString instanceIdKey10 = QStringLiteral("Properties/{9c119480-ddc2-4954-a150-5bd240d454ad},10");

// The values of an endpoint's key that its record keeps.
const QStringList &recordValueNames()
{
    // Built once, on the first call; a key of an endpoint's group that is not in this list is left
    // out of its record.
    static const QStringList names = {
        QStringLiteral("Properties/{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},8"),
        filterPathKey,
        QStringLiteral("Properties/{24dbb0fc-9311-4b3d-9cf0-18ff155639d4},0"),
        QStringLiteral("Properties/{259abffc-50a7-47ce-af08-68c9a7d73366},12"),
        QLatin1String(mmdevicesRegistry::kSetupText),
        QStringLiteral("Properties/{9637b4b9-11ee-4c35-b43c-7b2452c993cc},1"),
        instanceIdKey1,
        instanceIdKey2,
        instanceIdKey9,
        instanceIdKey10,
        QStringLiteral("Properties/{9dad2fed-3c19-4cde-b3c9-1bd56be25698},0"),
        deviceDescriptionKey,
        QStringLiteral("Properties/{a45c254e-df1c-4efd-8020-67d146a850e0},24"),
        QLatin1String(mmdevicesRegistry::kInfPath),
        QStringLiteral("Properties/{a8b865dd-2e3d-4094-ad97-e593a70c75d6},6"),
        matchingDeviceIdKey,
        QStringLiteral("Properties/{b3f8fa53-0004-438e-9003-51a46e139bfc},2"),
        interfaceFriendlyNameKey,
        QStringLiteral("Properties/{c876062a-a276-4ed6-b15b-3962e69007f8},3"),
        QStringLiteral("Properties/{f141e7cc-921b-466d-802f-879d6d4aec17},1"),
    };
    return names;
}

// What one of the two scans accepts, and how it names what it takes.
struct EndpointScan {
    // The registry path that openNativeSettings opens.
    const char *key;
    // Accepted device descriptions, matched exactly and case-sensitively.
    QStringList shortNames;
    // Accepted endings of the filter path, matched without regard to case.
    QStringList filterNames;
    // Stored under "Type" in each record; getVirtualEndpointID matches on it.
    const char *type;
    // Put before the group name to form the record's key in the map.
    QString idPrefix;
    // The map size at which the scan stops.
    int stopAt;
};

bool endsWithAny(const QString &text, const QStringList &suffixes)
{
    // An empty list gives false, while an empty suffix matches any text.
    for (const QString &suffix : suffixes) {
        if (text.endsWith(suffix, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

void scanEndpoints(const EndpointScan &scan, QMap<QString, QJsonObject> &map)
{
    const std::unique_ptr<QSettings> settings = openNativeSettings(QLatin1String(scan.key));
    const QStringList groups = settings->childGroups();
    for (const QString &group : groups) {
        settings->beginGroup(group);
        const QString adapter = settings->value(interfaceFriendlyNameKey).toString();
        const QString matchingDeviceId = settings->value(matchingDeviceIdKey).toString();
        const QString description = settings->value(deviceDescriptionKey).toString();
        const QString filterPath = settings->value(filterPathKey).toString();
        // An endpoint is taken only when all four conditions hold: the adapter name matches, the
        // matching device ID is empty or one of the two spellings, the description is one of the
        // short names, and the filter path has one of the filter endings.
        const bool taken = adapter == lumekoChannels::adapterName() &&
                           (matchingDeviceId.isEmpty() ||
                            matchingDeviceId == QLatin1String("root\\lumekoVirtualAudioDriver") ||
                            matchingDeviceId == QLatin1String("ROOT\\lumekoVirtualAudioDriver")) &&
                           scan.shortNames.contains(description) && endsWithAny(filterPath, scan.filterNames);
        if (taken) {
            QJsonObject record;
            record.insert(QStringLiteral("Type"), QLatin1String(scan.type));
            // With a group begun, allKeys returns paths relative to that group, including
            // subgroups, which is why the recorded names carry the "Properties/" prefix.
            const QStringList keys = settings->allKeys();
            for (const QString &key : keys) {
                if (recordValueNames().contains(key))
                    record.insert(key, settings->value(key).toString());
            }
            // Both scans fill the same map, and their prefixes keep a render and a capture
            // endpoint with the same group name apart.
            map.insert(scan.idPrefix + group, record);
        }
        settings->endGroup();
        // The count is of the whole map and is checked after every group, whether or not it was
        // taken; since the capture scan runs second, its limit of 11 includes render entries, so 9
        // render entries leave room for 2 capture entries and 7 leave room for 4.
        if (map.size() == scan.stopAt)
            break;
    }
}

} // namespace

QMap<QString, QJsonObject> MixwardenWidget::getVirtualEndpointInfos()
{
    QStringList renderShortNames;
    QStringList renderFilters;
    // Render accepts every channel's short name and filter, while capture accepts only Microphone
    // and Stream.
    for (const lumekoChannels::Channel &channel : lumekoChannels::channels()) {
        renderShortNames << QLatin1String(channel.shortName);
        renderFilters << QLatin1String(channel.renderFilter);
    }
    const QStringList captureShortNames = {lumekoChannels::shortName(MicrophoneDevice),
                                           lumekoChannels::shortName(StreamDevice)};
    const QStringList captureFilters = {lumekoChannels::captureFilterName(MicrophoneDevice),
                                        lumekoChannels::captureFilterName(StreamDevice)};

    QMap<QString, QJsonObject> map;
    // The render scan must run first, because the capture scan's stop count includes the render
    // entries.
    scanEndpoints({renderEndpointsKey, renderShortNames, renderFilters, "Render",
                   lumekoChannels::renderEndpointPrefix(), 9},
                  map);
    scanEndpoints({captureEndpointsKey, captureShortNames, captureFilters, "Capture",
                   lumekoChannels::captureEndpointPrefix(), 11},
                  map);
    return map;
}

QString MixwardenWidget::virtualEndpointID(const QJsonObject &record) const
{
    QString text = record.value(instanceIdKey1).toString();
    if (text.isEmpty())
        text = record.value(instanceIdKey9).toString();
    QStringList parts;
    if (!text.isEmpty()) {
        parts = text.split(QLatin1Char('#'));
    } else {
        text = record.value(instanceIdKey2).toString();
        if (text.isEmpty())
            text = record.value(instanceIdKey10).toString();
        parts = text.split(QLatin1Char('\\'));
    }
    // The third part becomes the ID; for example, "a#b#c#d" gives "c", while fewer than three
    // parts or an empty third part fall through.
    const QString deviceID = parts.size() >= 3 ? parts.at(2) : QString();
    if (!deviceID.isEmpty())
        return deviceID;
    // QMap::key searches the values in key order for one equal to the record; when there is none
    // it returns an empty QString.
    return m_virtualEndpointInfos.key(record);
}

QString MixwardenWidget::getVirtualEndpointID(QString shortName, bool capture)
{
    const QString type = capture ? QStringLiteral("Capture") : QStringLiteral("Render");
    // The first match in key order is returned; an empty table gives an empty string, because this
    // method does not load the table.
    for (auto it = m_virtualEndpointInfos.cbegin(); it != m_virtualEndpointInfos.cend(); ++it) {
        if (it.value().value(deviceDescriptionKey).toString() == shortName &&
            it.value().value(QStringLiteral("Type")).toString() == type)
            return virtualEndpointID(it.value());
    }
    return QString();
}

bool MixwardenWidget::isVirtualDevice(QString deviceName)
{
    // The test uses only the device's name, through typeFromFullName, and never consults the
    // endpoint table.
    return lumekoChannels::typeFromFullName(deviceName) != UnknownDevice;
}

bool MixwardenWidget::isVirtualEndpointID(QString deviceID)
{
    // The table is filled on the first call; when the scan finds nothing it stays empty, and every
    // later call scans the registry again.
    if (m_virtualEndpointInfos.isEmpty())
        m_virtualEndpointInfos = getVirtualEndpointInfos();
    return m_virtualEndpointInfos.contains(deviceID);
}

bool MixwardenWidget::enableVirtualDevice(QString deviceID)
{
    // An empty ID or a missing monitor gives false without calling the monitor.
    if (deviceID.isEmpty() || !m_systemSoundMonitor)
        return false;
    return m_systemSoundMonitor->setAudioDeviceVisibility(deviceID, true);
}

bool MixwardenWidget::disableVirtualDevice(QString deviceID)
{
    if (deviceID.isEmpty() || !m_systemSoundMonitor)
        return false;
    return m_systemSoundMonitor->setAudioDeviceVisibility(deviceID, false);
}

void MixwardenWidget::printEndpointDeviceNames()
{
    const QString name = QStringLiteral("MixwardenWidget::printEndpointDeviceNames");
    const QString virtualPrefix = QStringLiteral("lumeko - ");
    // Only names of the form "lumeko - <name> (<adapter name>)" go into the selector.
    const QString virtualSuffix = QStringLiteral(" (") + lumekoChannels::adapterName() + QLatin1Char(')');

    auto listDevices = [&](const QJsonArray &records, QMap<QString, QString> &names) {
        // The map is cleared first, so endpoints that are gone disappear; without a monitor both
        // maps end empty, and a repeated device ID keeps the last name.
        names.clear();
        for (const QJsonValue &value : records) {
            const QJsonObject record = value.toObject();
            const QString deviceID = record.value(QStringLiteral("deviceID")).toString();
            const QString deviceName = record.value(QStringLiteral("deviceName")).toString();
            printfInfo(QStringLiteral("Device Name : %1").arg(deviceName));
            printfInfo(QStringLiteral("Device id : %1").arg(deviceID));
            names.insert(deviceID, deviceName);
            // With no selector, only the map is filled.
            if (deviceName.startsWith(virtualPrefix) && deviceName.endsWith(virtualSuffix) && m_deviceSelector)
                m_deviceSelector->addItem(deviceName, deviceID);
            printfInfo(QStringLiteral("---------------------------------"));
        }
    };

    printfInfo(QStringLiteral("%1 : begin").arg(name));
    printfInfo(QStringLiteral("OutputDevice :"));
    // openDevices and openDevice look up IDs in these maps, so a name that was not listed here
    // gets an empty ID there.
    listDevices(m_systemSoundMonitor ? m_systemSoundMonitor->getOutputDeviceInfos() : QJsonArray(),
                m_renderDeviceNames);
    printfInfo(QString());
    printfInfo(QStringLiteral("InputDevice :"));
    listDevices(m_systemSoundMonitor ? m_systemSoundMonitor->getInputDeviceInfos() : QJsonArray(),
                m_captureDeviceNames);
    printfInfo(QStringLiteral("%1 : end").arg(name));
}
