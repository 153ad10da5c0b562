// Construction, the start-up visibility pass, the quit request, the about-to-quit handler and the
// destructor.
#include "mixwardenwidget.h"

#include "audiosessionmanager.h"
#include "clienttext.h"
#include "lumekoinputdevice.h"
#include "lumekooutputdevice.h"
#include "memorycheck.h"
#include "messagehandler.h"
#include "mmdevicesregistry.h"
#include "orvgeneraldevice.h"
#include "systemsoundmonitor.h"
#include "wasapiaudioplayer.h"
#include "wasapimicrophonecapturer.h"
#include "websocketserver.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

namespace {

// The device description of a registry record: the endpoint's short name.
const char *const deviceDescriptionKey = mmdevicesRegistry::kDeviceDescription;

QString shortNameOf(const QJsonObject &record)
{
    return record.value(QLatin1String(deviceDescriptionKey)).toString();
}

} // namespace

MixwardenWidget::MixwardenWidget(QWidget *parent) : QWidget(parent, Qt::WindowFlags())
{
    m_holdPlayback = false;
    m_controlMode = NormalMode;

    for (lumekoDeviceType type : {AuxDevice, ChatDevice, GameDevice, MediaDevice})
        m_outputDevices[type - 1] = QSharedPointer<lumekoOutputDevice>(new lumekoOutputDevice(this));

    m_microphoneInputDevice = QSharedPointer<lumekoInputDevice>(new lumekoInputDevice);
    m_streamInputDevice = QSharedPointer<lumekoInputDevice>(new lumekoInputDevice);

    m_microphoneCapturer = new WASAPIMicrophoneCapturer;

    m_microphoneFeedPlayer = new WASAPIAudioPlayer;
    m_personalSynthesizerPlayer = new WASAPIAudioPlayer;
    m_streamingSynthesizerPlayer = new WASAPIAudioPlayer;
    m_memoryCheck = new MemoryCheck(this);

    for (const QPointer<WASAPIAudioPlayer> &player :
         {m_microphoneFeedPlayer, m_personalSynthesizerPlayer, m_streamingSynthesizerPlayer}) {
        if (player) {
            player->setMaximumAudioDataDuration(60);
            player->setDeviceType(MicrophoneDevice);
        }
    }

    m_tempIconsPath = QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QDir::separator() +
                                               QStringLiteral("TempIcons") + QDir::separator());
    if (!QFileInfo::exists(m_tempIconsPath))
        QDir().mkdir(m_tempIconsPath);

    m_virtualEndpointInfos = getVirtualEndpointInfos();
    m_microphoneCapturer->setMaximumPacketCount(0);
    m_deviceSelector = new QComboBox(this);
    connectDeviceSelector();

    qInfo() << "init AudioSessionManager : begin";
    m_audioSessionManager = QSharedPointer<AudioSessionManager>(new AudioSessionManager(true));
    connectAudioSessionManager();
    qInfo() << "init AudioSessionManager : end";

    qInfo() << "init WebSocketServer : begin";
    m_webSocketServer = QSharedPointer<WebSocketServer>(new WebSocketServer);
    m_hid->server = m_webSocketServer.data();
    m_hid->owner = thread();
    connectWebSocketServer();
    qInfo() << "init WebSocketServer : end";

    qInfo() << "init SystemSoundMonitor : begin";
    m_systemSoundMonitor = QSharedPointer<SystemSoundMonitor>(new SystemSoundMonitor(true));
    connectSystemSoundMonitor();
    qInfo() << "init SystemSoundMonitor : end";

    qInfo() << "try to enable virtual devices : begin";
    showStartupEndpoints();
    qInfo() << "try to enable virtual devices : end";

    printEndpointDeviceNames();
    registerDeviceUnplugNotification();
    openDevices();

    qInfo() << "try to start websocket server : begin";
    m_webSocketServer->startListen(WebSocketServer::kDefaultPort);
    qInfo() << "try to start websocket server : end";

    QTimer::singleShot(0, this, &MixwardenWidget::startMemoryCheck);
    connectAboutToQuit();

    qInfo() << "End of init!!!";
}

// Shows Aux, Chat, Media and both Microphone endpoints, hides Aux2, Aux3, Browser and both Stream
// endpoints, and shows the Gaming endpoint last.
void MixwardenWidget::showStartupEndpoints()
{
    QString gamingID;
    for (auto it = m_virtualEndpointInfos.cbegin(); it != m_virtualEndpointInfos.cend(); ++it) {
        const QString shortName = shortNameOf(it.value());
        const lumekoDeviceType type = lumekoChannels::typeFromShortName(shortName);
        if (type == UnknownDevice)
            continue;
        const QString deviceID = virtualEndpointID(it.value());
        switch (type) {
        case Aux2Device:
        case Aux3Device:
        case BrowserDevice:
        case StreamDevice:
            if (!deviceID.isEmpty() && m_systemSoundMonitor)
                m_systemSoundMonitor->setAudioDeviceVisibility(deviceID, false);
            break;
        case GameDevice:
            gamingID = deviceID;
            break;
        default:
            enableVirtualDevice(deviceID);
            break;
        }
    }
    if (!gamingID.isEmpty() && m_systemSoundMonitor)
        m_systemSoundMonitor->setAudioDeviceVisibility(gamingID, true);
}

void MixwardenWidget::hideAllVirtualEndpoints()
{
    for (auto it = m_virtualEndpointInfos.cbegin(); it != m_virtualEndpointInfos.cend(); ++it) {
        if (lumekoChannels::typeFromShortName(shortNameOf(it.value())) == UnknownDevice)
            continue;
        const QString deviceID = virtualEndpointID(it.value());
        if (!deviceID.isEmpty() && m_systemSoundMonitor)
            m_systemSoundMonitor->setAudioDeviceVisibility(deviceID, false);
    }
}

void MixwardenWidget::restoreWindow(QString arguments)
{
    qInfo() << "MixwardenWidget::restoreWindow" << ClientText(arguments);
}

void MixwardenWidget::printfInfo(QString info)
{
    qInfo() << info;
}

void MixwardenWidget::startMemoryCheck()
{
    if (m_memoryCheck) {
        m_memoryCheck->addMonitorProcess(GetCurrentProcessId());
        m_memoryCheck->start();
    }
}

void MixwardenWidget::onAddMemoryCheck(uint pid)
{
    if (m_memoryCheck) {
        m_memoryCheck->addMonitorProcess(pid);
        m_memoryCheck->start();
    }
}

void MixwardenWidget::onQuitApp()
{
    // The quit sequence's lines reach the log file even past its cap.
    markEndOfRun();
    qInfo() << "onQuitApp() :";
    QCoreApplication::exit(0);
    qInfo() << "onQuitApp() : end";
}

void MixwardenWidget::onAboutToQuit()
{
    markEndOfRun();
    qInfo() << "About to quit - begin";
    qInfo() << "About to quit - 0";
    // The hiding below must reach no handler.
    if (m_systemSoundMonitor)
        QObject::disconnect(m_systemSoundMonitor.data(), nullptr, nullptr, nullptr);
    m_virtualEndpointInfos = getVirtualEndpointInfos();
    hideAllVirtualEndpoints();
    qInfo() << "About to quit - 1";
    closeDevices();
    qInfo() << "About to quit - 2";
    if (m_microphoneCapturer) {
        m_microphoneCapturer->setAudioOutputPlayer(QPointer<WASAPIAudioPlayer>());
        m_microphoneCapturer->setPersonalSynthesizerPlayer(QPointer<WASAPIAudioPlayer>());
        m_microphoneCapturer->setStreamingSynthesizerPlayer(QPointer<WASAPIAudioPlayer>());
    }
    for (QPointer<WASAPIAudioPlayer> *player :
         {&m_microphoneFeedPlayer, &m_personalSynthesizerPlayer, &m_streamingSynthesizerPlayer}) {
        if (*player) {
            delete player->data();
            *player = nullptr;
        }
    }
    qInfo() << "About to quit - end";
}

MixwardenWidget::~MixwardenWidget()
{
    // No HID request may run once the release begins: it would use the list and the protocol server
    // while they go. One whose HID call has not returned in time is left to itself: the process ends
    // all the same, and what that call still uses (its device, the HID mutex and list) stays.
    const bool hidEnded = m_hidTasks.stop(HidTasks::kStopWaitMs);
    {
        QMutexLocker lock(&m_hid->serverMutex);
        m_hid->server = nullptr;
    }
    if (!hidEnded)
        qWarning() << "A HID request has not ended after" << HidTasks::kStopWaitMs
                   << "ms: it is left running, and the HID devices are left open";
    qInfo() << "MixwardenWidget::~MixwardenWidget" << "- begin";
    qInfo() << "MixwardenWidget::~MixwardenWidget" << "- 0";
    if (m_memoryCheck)
        m_memoryCheck->stop();
    qInfo() << "MixwardenWidget::~MixwardenWidget" << "- 1";
    if (hidEnded) {
        // Closed together, off the main thread: the quit waits for them at most HidTasks::kCloseWaitMs
        // in all, not one close (a read thread's time-out, or a handle that does not let go) after another.
        QMutexLocker locker(&m_hid->mutex);
        QList<OrvGeneralDevice *> devices;
        while (!m_hid->list.isEmpty()) {
            QPointer<OrvGeneralDevice> device = m_hid->list.takeFirst();
            if (device)
                devices << device.data();
        }
        closeHidDevicesAtQuit(devices);
    } else {
        // Kept until the process ends, where the request that still runs finds them.
        static auto *kept = new QList<HidDevices *>;
        kept->append(m_hid.release());
    }
    qInfo() << "MixwardenWidget::~MixwardenWidget" << "- 2";
    if (QFileInfo::exists(m_tempIconsPath))
        QDir(m_tempIconsPath).removeRecursively();
    qInfo() << "MixwardenWidget::~MixwardenWidget" << "- end";

    // The rest in reverse declaration order; the players went with the about-to-quit handler.
    delete m_memoryCheck;
    m_memoryCheck = nullptr;
    m_streamingSynthesizerPlayer = nullptr;
    m_personalSynthesizerPlayer = nullptr;
    m_microphoneFeedPlayer = nullptr;
    delete m_microphoneCapturer;
    m_microphoneCapturer = nullptr;
    m_renderDeviceNames.clear();
    m_captureDeviceNames.clear();
    m_webSocketServer.reset();
    m_systemSoundMonitor.reset();
    m_audioSessionManager.reset();
    m_streamInputDevice.reset();
    m_microphoneInputDevice.reset();
    for (auto it = m_outputDevices.rbegin(); it != m_outputDevices.rend(); ++it)
        it->reset();
    m_virtualEndpointInfos.clear();
    m_tempIconsPath.clear();
}
