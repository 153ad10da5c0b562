// Opening the virtual devices: the search for the driver's device instance, the start-up opening of
// the channels and the microphone, the opening of one endpoint that arrives later, and the closing.
#include "mixwardenwidget.h"

#include "lumekoinputdevice.h"
#include "lumekooutputdevice.h"
#include "systemsoundmonitor.h"
#include "wasapiaudioplayer.h"
#include "wasapimicrophonecapturer.h"

#include <QDebug>
#include <string>

namespace {

// The highest index the search tries, and the largest that four hex digits can hold ("ffff"), so a
// search makes at most 65536 probes.
const int lastInstanceIndex = 65535;

// "\??\ROOT#MEDIA#<index as four lower-case hex digits>#{KSCATEGORY_AUDIO}\<filter>".
std::wstring filterPath(int instanceIndex, const QString &filterName)
{
    // The index is padded to four lower-case hex digits; for example, index 10 with filter name F
    // gives "...#000a#{...}\F".
    return QStringLiteral("\\??\\ROOT#MEDIA#%1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\%2")
        .arg(instanceIndex, 4, 16, QLatin1Char('0'))
        .arg(filterName)
        .toStdWString();
}

// The first endpoint ID, in key order, with this friendly name; empty when there is none.
QString endpointIdByName(const QMap<QString, QString> &names, const QString &deviceName)
{
    // QMap iterates in ascending key order, so when two endpoints share a friendly name the
    // smaller ID wins; an empty map gives an empty string.
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        if (it.value() == deviceName)
            return it.key();
    }
    return QString();
}

} // namespace

lumekoOutputDevice *MixwardenWidget::outputDevice(int type) const
{
    // Any type outside AuxDevice to MediaDevice gives null without touching the array; inside that
    // range the device sits at slot type - 1, and an empty slot also gives null through data().
    if (type < AuxDevice || type > MediaDevice)
        return nullptr;
    return m_outputDevices[type - 1].data();
}

// The search probes every instance index on the main thread, which takes a while when the driver is
// missing; its result stands until an endpoint of the driver arrives.
int MixwardenWidget::findDriverInstanceIndex(const char *caller)
{
    // Once a search has run, its stored result is returned, including the 0 left by a failed
    // search, until forgetDriverInstanceIndex clears the flag.
    if (m_driverSearched)
        return m_driverInstanceIndex;
    // The flag is set before probing, so a failed search is not repeated on every call.
    m_driverSearched = true;
    m_driverInstanceIndex = 0;
    // Only the Game render filter is probed; the index it yields is then used for the filter paths
    // of every channel and of the capture devices.
    const std::wstring gameFilter = lumekoChannels::renderFilterName(GameDevice).toStdWString();
    for (int index = 0; index <= lastInstanceIndex; ++index) {
        const std::wstring path = filterPath(index, QString::fromStdWString(gameFilter));
        // Share mode 0 with OPEN_EXISTING succeeds only when the path exists and can be opened;
        // the handle is closed at once because only existence matters.
        HANDLE probe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe != INVALID_HANDLE_VALUE) {
            CloseHandle(probe);
            qInfo() << caller << "Find lumeko driver index!";
            m_driverInstanceIndex = index;
            return index;
        }
    }
    qCritical() << caller << "Can't find lumeko driver index!";
    return 0;
}

void MixwardenWidget::forgetDriverInstanceIndex()
{
    // Only the flag is cleared; the old index stays stored until the next call searches again and
    // overwrites it.
    m_driverSearched = false;
}

void MixwardenWidget::openDevices()
{
    qInfo() << "MixwardenWidget::openDevices" << ": begin";
    // With no driver endpoints in the table, the search and all its probes are skipped and nothing
    // is opened.
    if (!m_virtualEndpointInfos.isEmpty()) {
        const int index = findDriverInstanceIndex("MixwardenWidget::openDevices");
        for (lumekoDeviceType type : {AuxDevice, ChatDevice, GameDevice, MediaDevice}) {
            lumekoOutputDevice *device = outputDevice(type);
            if (!device)
                continue;
            const QString deviceName = lumekoChannels::fullName(type);
            // The ID comes from m_renderDeviceNames; when no endpoint has this full name the ID is
            // empty and is still set on the device.
            const QString deviceID = endpointIdByName(m_renderDeviceNames, deviceName);
            device->setDeviceID(deviceID);
            device->setDeviceName(deviceName);
            const bool mute = m_systemSoundMonitor->isDeviceMuted(deviceID);
            // In StreamerMode the system volume is not read and 100 is passed; mute is read in
            // every mode.
            const int volume = m_controlMode != StreamerMode ? m_systemSoundMonitor->getDeviceVolume(deviceID) : 100;
            device->setEndpointVolumeAndMute(deviceID, mute, volume);
            // The ID, name, volume and mute are all set before the device opens its filter.
            device->openDevice(filterPath(index, lumekoChannels::renderFilterName(type)).c_str(), type);
        }
        if (m_microphoneInputDevice) {
            const QString deviceName = lumekoChannels::fullName(MicrophoneDevice);
            // The microphone has two endpoints with the same full name, a capture endpoint and a
            // render twin, so each is looked up in its own map.
            const QString captureID = endpointIdByName(m_captureDeviceNames, deviceName);
            const QString twinID = endpointIdByName(m_renderDeviceNames, deviceName);
            m_microphoneInputDevice->setDeviceID(captureID);
            m_microphoneInputDevice->setDeviceName(deviceName);
            m_microphoneInputDevice->setPairedRenderDeviceID(twinID);
            // The feed to the twin is set up before the capture device opens.
            setUpMicrophoneFeed(twinID, deviceName);
            m_microphoneInputDevice->openDevice(
                filterPath(index, lumekoChannels::captureFilterName(MicrophoneDevice)).c_str(), MicrophoneDevice);
        }
    }
    qInfo() << "MixwardenWidget::openDevices" << ": end";
}

// The microphone that the capturer records plays into the Microphone render twin.
void MixwardenWidget::setUpMicrophoneFeed(const QString &twinID, const QString &deviceName)
{
    if (!m_microphoneCapturer)
        return;
    // The capturer is detached first, so it does not feed the player while that player closes and
    // reopens; it is attached again at the end.
    m_microphoneCapturer->setAudioOutputPlayer(QPointer<WASAPIAudioPlayer>());
    // A player that already exists is closed and reopened on the new twin; the first call creates
    // it with a maximum data duration of 60 and the Microphone type.
    if (m_microphoneFeedPlayer) {
        m_microphoneFeedPlayer->closeDevice();
    } else {
        m_microphoneFeedPlayer = new WASAPIAudioPlayer;
        m_microphoneFeedPlayer->setMaximumAudioDataDuration(60);
        m_microphoneFeedPlayer->setDeviceType(MicrophoneDevice);
    }
    m_microphoneFeedPlayer->openDevice(twinID, deviceName);
    m_microphoneCapturer->setAudioOutputPlayer(m_microphoneFeedPlayer);
}

void MixwardenWidget::openDevice(const QString &deviceID, const QString &deviceName, bool capture)
{
    qInfo() << "MixwardenWidget::openDevice" << ": begin";
    const int index = findDriverInstanceIndex("MixwardenWidget::openDevice");
    const lumekoDeviceType type = lumekoChannels::typeFromFullName(deviceName);
    if (capture) {
        // Every type other than Microphone selects the stream device here; the check below admits
        // only Microphone and Stream.
        const QSharedPointer<lumekoInputDevice> &device =
            type == MicrophoneDevice ? m_microphoneInputDevice : m_streamInputDevice;
        if ((type == MicrophoneDevice || type == StreamDevice) && device) {
            const QString twinID = endpointIdByName(m_renderDeviceNames, deviceName);
            device->setDeviceID(deviceID);
            device->setDeviceName(deviceName);
            device->setPairedRenderDeviceID(twinID);
            if (type == MicrophoneDevice)
                setUpMicrophoneFeed(twinID, deviceName);
            device->openDevice(filterPath(index, lumekoChannels::captureFilterName(type)).c_str(), type);
        }
    } else if (lumekoOutputDevice *device = outputDevice(type)) {
        // Unlike openDevices, this path also passes the control mode and the hold-playback state
        // before setting the ID.
        device->setControlMode(m_controlMode, m_holdPlayback);
        device->setDeviceID(deviceID);
        device->setDeviceName(deviceName);
        const bool mute = m_systemSoundMonitor->isDeviceMuted(deviceID);
        const int volume = m_controlMode != StreamerMode ? m_systemSoundMonitor->getDeviceVolume(deviceID) : 100;
        device->setEndpointVolumeAndMute(deviceID, mute, volume);
        device->openDevice(filterPath(index, lumekoChannels::renderFilterName(type)).c_str(), type);
    }
    qInfo() << "MixwardenWidget::openDevice" << ": end";
}

void MixwardenWidget::closeDevices()
{
    qInfo() << "MixwardenWidget::closeDevices" << ": begin";
    // Closes each non-null output device, then both input devices; the microphone feed player and
    // the stored driver index are left as they are.
    for (const QSharedPointer<lumekoOutputDevice> &device : m_outputDevices) {
        if (device)
            device->closeDevice();
    }
    if (m_microphoneInputDevice)
        m_microphoneInputDevice->closeDevice();
    if (m_streamInputDevice)
        m_streamInputDevice->closeDevice();
    qInfo() << "MixwardenWidget::closeDevices" << ": end";
}
