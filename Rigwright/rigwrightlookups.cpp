// The installer's endpoint lookups: the driver's endpoints and INF packages from the audio
// endpoint registry, friendly names through Core Audio, and visibility through the
// policy-configuration object.
#include "rigwright.h"
#include "endpointwalk.h"

#include "endpointvisibility.h"
#include "lumekochannels.h"
#include "mmdevicesregistry.h"
#include "nativesettings.h"

#include <QDebug>
#include <functional>
#include <string>

namespace {

// Names of the values read in each endpoint's registry group.
const QString kAdapterKey = QLatin1String(mmdevicesRegistry::kInterfaceFriendlyName);
const QString kDescriptionKey = QLatin1String(mmdevicesRegistry::kDeviceDescription);
const QString kInfKey = QLatin1String(mmdevicesRegistry::kInfPath);
const QString kSetupTextKey = QLatin1String(mmdevicesRegistry::kSetupText);
const QString kMatchingIdKey = QLatin1String(mmdevicesRegistry::kMatchingDeviceId);

// An endpoint registry path and whether its endpoints are render ones.
struct EndpointKey {
    const char *path;
    bool render;
};
// This order puts render results before capture results in every lookup.
const EndpointKey kEndpointKeys[] = {
    {mmdevicesRegistry::kRenderKey, true},
    {mmdevicesRegistry::kCaptureKey, false},
};

// Calls `visit` inside each endpoint's group, render endpoints first, in the registry's order.
void forEachEndpoint(const std::function<void(QSettings &, const QString &id, bool render)> &visit)
{
    for (const EndpointKey &key : kEndpointKeys) {
        const std::unique_ptr<QSettings> settings = openNativeSettings(QLatin1String(key.path));
        for (const QString &group : settings->childGroups()) {
            settings->beginGroup(group);
            // The visitor runs between beginGroup and endGroup, so its value() calls read that
            // endpoint's properties. The ID is built from the group name, with true passed for
            // capture keys.
            visit(*settings, lumekoChannels::endpointId(!key.render, group), key.render);
            settings->endGroup();
        }
    }
}

} // namespace

QStringList getDriverDeviceIDsByDriverName(const QString &driverName)
{
    qDebug() << "getDriverDeviceIDsByDriverName" << driverName;
    QStringList ids;
    forEachEndpoint([&](QSettings &endpoint, const QString &id, bool) {
        // The adapter name is compared exactly, with case.
        if (endpoint.value(kAdapterKey).toString() == driverName)
            ids << id;
    });
    return ids;
}

QStringList getDriverDeviceIDsByDeviceName(const QString &driverName, const QString &deviceName)
{
    qDebug() << "getDriverDeviceIDsByDeviceName" << driverName << deviceName;
    QStringList ids;
    forEachEndpoint([&](QSettings &endpoint, const QString &id, bool) {
        // The adapter name and the device description must both match exactly.
        if (endpoint.value(kAdapterKey).toString() == driverName &&
            endpoint.value(kDescriptionKey).toString() == deviceName)
            ids << id;
    });
    return ids;
}

QStringList getINFFileNameByDriverName(const QString &driverName)
{
    qDebug() << "getINFFileNameByDriverName" << driverName;
    QStringList infs;
    forEachEndpoint([&](QSettings &endpoint, const QString &, bool render) {
        if (endpoint.value(kAdapterKey).toString() != driverName)
            return;
        // The INF path value is preferred; the setup text is read only when that value is empty.
        QString name = endpoint.value(kInfKey).toString();
        // The raw values are logged for render endpoints only, so each package is not logged
        // twice.
        if (render)
            qDebug() << "Properties/{a8b865dd-2e3d-4094-ad97-e593a70c75d6},5:" << name;
        if (!name.isEmpty()) {
            if (!infs.contains(name))
                infs << name;
        } else {
            const QString setupText = endpoint.value(kSetupTextKey).toString();
            if (render)
                qDebug() << "Properties/{83da6326-97a6-4088-9453-a1923f573b29},3:" << setupText;
            if (!setupText.isEmpty()) {
                // The fallback keeps the text before the first colon only when it looks like an
                // OEM INF name. For example, "oem12.inf:..." gives "oem12.inf"; "OEM12.INF" is
                // rejected because the tests are case-sensitive.
                const QString part = setupText.section(QLatin1Char(':'), 0, 0);
                if (part.startsWith(QLatin1String("oem")) && part.endsWith(QLatin1String(".inf")) && !infs.contains(part)) {
                    infs << part;
                    name = part;
                }
            }
        }
        if (name.isEmpty())
            qCritical() << "getINFFileNameByDriverName" << "Can't find inf file name!!!";
        else
            qDebug() << "getINFFileNameByDriverName" << "Find driver's inf file name:" << name;
    });
    return infs;
}

QStringList getHardwareIDsByDriverName(const QString &driverName)
{
    qDebug() << "getHardwareIDsByDriverName" << driverName;
    QStringList ids;
    forEachEndpoint([&](QSettings &endpoint, const QString &, bool) {
        if (endpoint.value(kAdapterKey).toString() != driverName)
            return;
        const QString id = endpoint.value(kMatchingIdKey).toString();
        // IDs are de-duplicated without case, unlike the INF names above.
        if (!id.isEmpty() && !ids.contains(id, Qt::CaseInsensitive))
            ids << id;
    });
    return ids;
}

namespace {

// The friendly name of the endpoint of the flow, in the states of the mask; failures are logged
// with the caller's name and the flow's name.
QString friendlyName(IMMDeviceEnumerator *enumerator, EDataFlow flow, const QString &endpointId, DWORD stateMask,
                     const char *caller, const char *flowName)
{
    // An empty ID or a missing enumerator returns an empty name without walking the endpoints.
    if (endpointId.isEmpty() || !enumerator)
        return {};
    QString name;
    const int count = walkEndpoints(
        enumerator, flow, stateMask,
        [&](IMMDevice *device, const QString &id) {
            // The visitor returns true for endpoints that do not match and false once it has
            // handled the matching one.
            if (id != endpointId)
                return true;
            ComPtr<IPropertyStore> store;
            if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, store.out())) && store) {
                PROPVARIANT value;
                PropVariantInit(&value);
                // Only a non-null wide-string value is taken; any other variant type leaves the
                // name empty.
                if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
                    value.pwszVal)
                    name = QString::fromWCharArray(value.pwszVal);
                // PropVariantClear frees the string after fromWCharArray has copied it.
                PropVariantClear(&value);
            }
            return false;
        },
        [&](UINT) { qCritical() << caller << "Item IMMDevice faild."; });
    if (count < 0)
        qCritical() << caller << QStringLiteral("%1 EnumAudioEndpoints faild!").arg(QLatin1String(flowName)).toUtf8().constData();
    else if (count == 0)
        qCritical() << caller << QStringLiteral("No %1 endpoints found.").arg(QLatin1String(flowName)).toUtf8().constData();
    return name;
}

} // namespace

QString Rigwright::getCaptureDeviceName(QString endpointId, DWORD stateMask)
{
    return friendlyName(deviceEnumerator.get(), eCapture, endpointId, stateMask, "Rigwright::getCaptureDeviceName", "eCapture");
}

QString Rigwright::getRenderDeviceName(QString endpointId, DWORD stateMask)
{
    return friendlyName(deviceEnumerator.get(), eRender, endpointId, stateMask, "Rigwright::getRenderDeviceName", "eRender");
}

bool Rigwright::setDevVisibility(QString endpointId, bool visible)
{
    if (!endpointId.isEmpty()) {
        const std::wstring id = endpointId.toStdWString();
        // A result of zero or more counts as success. An empty ID fails without calling
        // setEndpointVisibility and is logged like any other failure.
        if (setEndpointVisibility(id.c_str(), visible) >= 0)
            return true;
    }
    qCritical() << (visible ? "Fail to enable device:" : "Fail to disable device:") << endpointId;
    return false;
}
