#include "audiodeviceeventnotificationclient.h"

#include <QDebug>
#include <cstring>

namespace {

// Key properties: a change of one of these is passed on. An empty pid list lets every pid pass.
struct KeyPropertySet {
    GUID fmtid;
    std::initializer_list<DWORD> pids;
};

const KeyPropertySet kKeyProperties[] = {
    {{0xE4870E26, 0x3CC5, 0x4CD2, {0xBA, 0x46, 0xCA, 0x0A, 0x9A, 0x70, 0xED, 0x04}}, {0, 1}},
    {{0x624F56DE, 0xFD24, 0x473E, {0x81, 0x4A, 0xDE, 0x40, 0xAA, 0xCA, 0xED, 0x16}}, {3}},
    {{0xF19F064D, 0x082C, 0x4E27, {0x85, 0x4B, 0xEA, 0x96, 0xB9, 0x46, 0x42, 0x7D}}, {}},
    {{0x3F966BD9, 0xFB77, 0x4734, {0x84, 0x78, 0xE9, 0x94, 0xE4, 0x55, 0x84, 0x26}}, {}},
    {{0x6F69810E, 0x5A7E, 0x4E7E, {0x8C, 0x72, 0x09, 0x78, 0xC8, 0x74, 0xC3, 0x6F}}, {}},
    // The device property set: friendly name (14), description (2), ...
    {{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, {}},
    {{0x17EAB2DA, 0x8062, 0x4C9E, {0xB7, 0x25, 0xF7, 0x13, 0x6B, 0x9B, 0xAC, 0x64}}, {}},
    {{0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}}, {}},
    {{0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, {}},
    {{0x1BE09788, 0x6894, 0x4089, {0x85, 0x86, 0x9A, 0x2A, 0x6C, 0x26, 0x5A, 0xC5}}, {}},
    {{0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}}, {}},
    {{0x523F4E44, 0x4D3C, 0x4D4F, {0x9B, 0x6D, 0x36, 0x0B, 0x64, 0x7F, 0x61, 0x0F}}, {}},
    {{0x4340A6C5, 0x93FA, 0x4706, {0x97, 0x2C, 0x7B, 0x64, 0x80, 0x08, 0xA5, 0xA7}}, {}},
    {{0x540B947E, 0x8B40, 0x453E, {0x9F, 0x3E, 0x37, 0x3F, 0x54, 0x42, 0xE0, 0xB7}}, {}},
#ifndef LUMEKO_RIGWRIGHT
    {{0x8A845654, 0xD6C3, 0x4CD7, {0xB4, 0xEB, 0x24, 0x3D, 0x4B, 0xD9, 0x90, 0x32}}, {2}},
    {{0xA45429A4, 0xAA63, 0x4480, {0xB7, 0xF8, 0x3F, 0x25, 0x52, 0xDA, 0xEE, 0x93}}, {2, 3, 4, 5, 6}},
#endif
};

// A null ID gives an empty string.
QString idText(LPCWSTR id)
{
    return id ? QString::fromWCharArray(id) : QString();
}

} // namespace

AudioDeviceEventNotificationClient::AudioDeviceEventNotificationClient(QObject *parent)
    : QObject(parent), ComSink(IID_IMMNotificationClient), m_lastPropertyChange(QDateTime::currentDateTime())
{
}

AudioDeviceEventNotificationClient::~AudioDeviceEventNotificationClient() = default;

HRESULT STDMETHODCALLTYPE AudioDeviceEventNotificationClient::OnDeviceStateChanged(LPCWSTR pwstrDeviceId,
                                                                                  DWORD dwNewState)
{
    const QString id = idText(pwstrDeviceId);
    switch (dwNewState) {
    case DEVICE_STATE_ACTIVE:
        emit sigDeviceActive(id);
        break;
    case DEVICE_STATE_DISABLED:
        emit sigDeviceDisabled(id);
        break;
    case DEVICE_STATE_NOTPRESENT:
        emit sigDeviceNotPresent(id);
        break;
    case DEVICE_STATE_UNPLUGGED:
        emit sigDeviceUnplugged(id);
        break;
    default:
        break;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE AudioDeviceEventNotificationClient::OnDeviceAdded(LPCWSTR pwstrDeviceId)
{
    emit sigDeviceAdded(idText(pwstrDeviceId));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE AudioDeviceEventNotificationClient::OnDeviceRemoved(LPCWSTR pwstrDeviceId)
{
    emit sigDeviceRemoved(idText(pwstrDeviceId));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE AudioDeviceEventNotificationClient::OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                                                    LPCWSTR pwstrDeviceId)
{
    // Every default the program reports is the console one; a change of another role alone is no
    // change of it. Windows calls this once per role, so a change of all roles still arrives once.
    if (role != eConsole)
        return S_OK;
    if (flow == eRender)
        emit sigDefaultRenderDeviceChanged(idText(pwstrDeviceId));
    else if (flow == eCapture)
        emit sigDefaultCaptureDeviceChanged(idText(pwstrDeviceId));
    return S_OK;
}

bool AudioDeviceEventNotificationClient::isKeyProperty(const PROPERTYKEY &key)
{
    for (const KeyPropertySet &set : kKeyProperties) {
        if (std::memcmp(&set.fmtid, &key.fmtid, sizeof(GUID)) != 0)
            continue;
        if (set.pids.size() == 0)
            return true;
        for (DWORD pid : set.pids) {
            if (pid == key.pid)
                return true;
        }
    }
    return false;
}

HRESULT STDMETHODCALLTYPE AudioDeviceEventNotificationClient::OnPropertyValueChanged(LPCWSTR pwstrDeviceId,
                                                                                    const PROPERTYKEY key)
{
    if (!isKeyProperty(key))
        return S_OK;

    const QString id = idText(pwstrDeviceId);
#ifndef LUMEKO_RIGWRIGHT
    qInfo() << QDateTime::currentDateTime() << "关键属性变更:" << id;
#endif
    // Windows sends key changes in bursts: pass on one per 500 ms, whatever the endpoint or key.
    // Check and update are one step, so that two overlapping notifications cannot both pass.
    QMutexLocker lock(&m_propertyMutex);
    if (m_lastPropertyChange.msecsTo(QDateTime::currentDateTime()) < 500) {
#ifndef LUMEKO_RIGWRIGHT
        qInfo() << "500ms内多次触发关键属性变更";
#endif
        return S_OK;
    }
    emit sigPropertyValueChanged(id);
    m_lastPropertyChange = QDateTime::currentDateTime();
    return S_OK;
}
