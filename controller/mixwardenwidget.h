// The controller: a hidden widget that owns every service of the program and wires them together.
//
// `main` creates it on the main thread, hides it and never shows it. Its constructor creates the
// services in a fixed order, connects the protocol requests and the service notifications to the
// handlers below, brings the virtual endpoints into their start-up visibility, opens the virtual
// devices and starts the protocol server. When the application is about to quit it hides the virtual
// endpoints, closes the devices and deletes its players; the destructor releases everything else.
//
// Every handler runs on the main thread: a signal emitted on a service's thread arrives queued, one
// emitted on the main thread while the controller calls into that service arrives directly. Each
// handler tests the service pointers it uses and skips a step whose service is absent.
//
// The definitions are split into files by concern, one file per heading below.
#pragma once

#include "hidtasks.h"
#include "lumekochannels.h"
#include "winplatform.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

class AudioSessionManager;
class MemoryCheck;
class OrvGeneralDevice;
class QComboBox;
class QThread;
class SystemSoundMonitor;
class WASAPIAudioPlayer;
class WASAPIMicrophoneCapturer;
class WebSocketServer;
class lumekoInputDevice;
class lumekoOutputDevice;

class MixwardenWidget : public QWidget {
    Q_OBJECT
public:
    explicit MixwardenWidget(QWidget *parent = nullptr);
    ~MixwardenWidget() override;

public slots:
    // A second start of the program handed over its arguments; only logged, the window stays hidden.
    void restoreWindow(QString arguments);
    // One info log line, the text in double quotes.
    void printfInfo(QString info);

protected:
    // Window device notifications (mixwardenwidget_nativeevents.cpp); always false.
    bool nativeEvent(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    // --- Construction, start-up visibility, quit and shutdown (mixwardenwidget.cpp) ---
    void showStartupEndpoints();
    void hideAllVirtualEndpoints();
    void startMemoryCheck();
    void onAddMemoryCheck(uint pid);
    void onQuitApp();
    void onAboutToQuit();

    // --- The connection table (mixwardenwidget_connections.cpp) ---
    void connectDeviceSelector();
    void connectAudioSessionManager();
    void connectWebSocketServer();
    void connectSystemSoundMonitor();
    void connectAboutToQuit();

    // --- The virtual endpoint table (mixwardenwidget_endpoints.cpp) ---
    QMap<QString, QJsonObject> getVirtualEndpointInfos();
    // The endpoint ID of a registry record; the record's own map key when its ID properties give none.
    QString virtualEndpointID(const QJsonObject &record) const;
    QString getVirtualEndpointID(QString shortName, bool capture);
    bool isVirtualDevice(QString deviceName);
    bool isVirtualEndpointID(QString deviceID);
    bool enableVirtualDevice(QString deviceID);
    bool disableVirtualDevice(QString deviceID);
    void printEndpointDeviceNames();

    // --- Opening and closing the virtual devices (mixwardenwidget_devices.cpp) ---
    void openDevices();
    void openDevice(const QString &deviceID, const QString &deviceName, bool capture);
    void closeDevices();
    // The driver's device instance index (0 when there is none); searched for once, and again after
    // forgetDriverInstanceIndex. The caller's name starts each line that a search logs.
    int findDriverInstanceIndex(const char *caller);
    // The device tree may have changed: the next open searches again.
    void forgetDriverInstanceIndex();
    // The output device of a channel type 1 to 7, or null.
    lumekoOutputDevice *outputDevice(int type) const;
    // Plays what the microphone capturer records into the Microphone render twin.
    void setUpMicrophoneFeed(const QString &twinID, const QString &deviceName);

    // --- Device control requests (mixwardenwidget_devicecontrol.cpp) ---
    void onGetOutputDeviceInfos();
    void onGetInputDeviceInfos();
    void onSwitchOutputDevice(lumekoDeviceType deviceType, QString deviceName, QString deviceID);
    void onSwitchInputDevice(lumekoDeviceType deviceType, QString deviceName, QString deviceID);
    void onSwitchMicrophoneInputDevice(QString deviceName, QString deviceID);
    void onSetCurrentOutputDevice(QString deviceName, QString deviceID);
    void onSetCurrentInputDevice(QString deviceName, QString deviceID);
    void onGetOutputDeviceMute(QString deviceName, QString deviceID);
    void onGetInputDeviceMute(QString deviceName, QString deviceID);
    void onGetDeviceMute(QString deviceName, QString deviceID);
    void onGetOutputDeviceVolume(QString deviceName, QString deviceID);
    void onGetInputDeviceVolume(QString deviceName, QString deviceID);
    void onGetDeviceVolume(QString deviceName, QString deviceID);
    void onSetOutputDeviceMute(QString deviceName, QString deviceID, bool isMute);
    void onSetInputDeviceMute(QString deviceName, QString deviceID, bool isMute);
    void onSetDeviceMute(QString deviceName, QString deviceID, bool isMute);
    void onSetOutputDeviceVolume(QString deviceName, QString deviceID, uint volume);
    void onSetInputDeviceVolume(QString deviceName, QString deviceID, uint volume);
    void onSetDeviceVolume(QString deviceName, QString deviceID, uint volume);
    void onIncreaseDeviceVolume(QString deviceName, QString deviceID, uint singleStep);
    void onDecreaseDeviceVolume(QString deviceName, QString deviceID, uint singleStep);
    // Shared bodies of those handlers; `handler` ("onSetDeviceMute()") starts each log line.
    using VolumeChange = std::function<bool(SystemSoundMonitor &)>;
    void setDefaultEndpoint(const char *handler, bool isOutput, const QString &deviceName, const QString &deviceID);
    void answerDeviceMute(const char *handler, const QString &deviceName, const QString &deviceID);
    void answerDeviceVolume(const char *handler, const QString &deviceName, const QString &deviceID);
    void changeDeviceMute(const char *handler, const QString &deviceName, const QString &deviceID, bool isMute);
    // `verb` ("set", "increase", "decrease") goes into the failure warning.
    void changeDeviceVolume(const char *handler, const char *verb, const QString &deviceName, const QString &deviceID,
                            uint value, const VolumeChange &change);
    // The controller widget's own native window, which the output devices are handed with a player.
    HWND nativeWindowHandle();

    // --- Control mode, synthesizers, mixes and the optional channels (mixwardenwidget_controlmode.cpp) ---
    void onSetControlMode(lumekoSoftwareMode mode);
    void onFinishSetControlMode(lumekoSoftwareMode mode);
    void onSwitchPersonalSynthesizerDevice(QString deviceName, QString deviceID);
    void onSwitchStreamingSynthesizerDevice(QString deviceName, QString deviceID);
    void onAddToPersonalSynthesizer(QString deviceName, QString deviceID, bool checked);
    void onAddToStreamingSynthesizer(QString deviceName, QString deviceID, bool checked);
    void onSetPersonalSynthesizerDeviceVolume(QString deviceName, QString deviceID, uint volume);
    void onSetPersonalSynthesizerDeviceMute(QString deviceName, QString deviceID, bool mute);
    void onSetStreamingSynthesizerDeviceVolume(QString deviceName, QString deviceID, uint volume);
    void onSetStreamingSynthesizerDeviceMute(QString deviceName, QString deviceID, bool mute);
    void onSetGamingChatMixEnable(bool isEnable);
    void onSetGamingChatMixProportion(int gamingMixProportion, int chatMixProportion);
    void onAddOutputDevice(QString outputDeviceName);
    void onRemoveOutputDevice(QString outputDeviceName);
    // An optional channel whose last "addOutputDevice" was answered "cannotAddOutputDevice" and that
    // is open now, after its endpoint's arrival: the client hears "finishAddOutputDevice" after all.
    void answerAddOnArrival(const QString &deviceName);
    // Carries an endpoint's Windows volume (0 to 100) and mute into the audio engine.
    void updateSynthesizerControl(QString deviceName, QString deviceID, bool muted, uint volume);
    // Each existing output device, in type order Aux to Media.
    void forEachOutputDevice(const std::function<void(lumekoOutputDevice &)> &operation);
    // The output device (Aux to Media) or the capturer that a full friendly name names; nothing for
    // any other name or an absent target.
    void applyToChannel(const QString &deviceName, const std::function<void(lumekoOutputDevice &)> &onDevice,
                        const std::function<void(WASAPIMicrophoneCapturer &)> &onCapturer);
    // Sets the mode and the hold flag, here and in every engine object.
    void setEngineControlMode(lumekoSoftwareMode mode);
    // Each open output device, and the microphone feed, take their endpoint's Windows volume and mute
    // again, through updateSynthesizerControl.
    void refreshEndpointLevels();
    // The eConsole default: the session manager's, else the monitor's record.
    QString currentDefaultEndpoint(bool isOutput);
    // Makes the saved endpoint the default again unless it is empty or `unlessID`.
    void restoreDefaultEndpoint(bool isOutput, const QString &savedID, const QString &unlessID = QString());
    // The Stream render endpoint's Windows level, to every output device and the capturer.
    void setStreamEndpointLevel(int volume, bool muted);
    // Detaches one of the controller's microphone players, (re)creates or closes it, opens it on the
    // endpoint and attaches it again. Needs the capturer.
    using MicrophonePlayerSetter = void (WASAPIMicrophoneCapturer::*)(QPointer<WASAPIAudioPlayer>);
    void aimMicrophonePlayer(QPointer<WASAPIAudioPlayer> &player, MicrophonePlayerSetter attach, const QString &deviceID,
                             const QString &deviceName);

    // --- The endpoint monitor's notifications (mixwardenwidget_devicenotifications.cpp) ---
    void onDefaultCaptureDeviceChanged(QString deviceID);
    void onDefaultRenderDeviceChanged(QString deviceID);
    void onDeviceAdded(QString deviceID);
    void onDeviceRemoved(QString deviceID);
    void onDeviceActive(QString deviceID);
    void onDeviceDisabled(QString deviceID);
    void onDeviceNotPresent(QString deviceID);
    void onDeviceUnplugged(QString deviceID);
    void onPropertyValueChanged(QString deviceID);
    void onDeviceControlChanged(QString sDeviceID, bool bMuted, int fMasterVolume, GUID eventContext);
    void onDeviceStateChanged(QString sDeviceID, bool bMuted, int fMasterVolume, GUID eventContext);
    void handleDeviceRemoved(QString deviceID);
    void handlePropertyValueChanged(QString deviceID);
    // Shared bodies of the arrival and departure handlers; `handler` ("onDeviceAdded()") starts the log lines.
    using ArrivalEvent = void (WebSocketServer::*)(const QString &, const QString &);
    using DepartureEvent = void (WebSocketServer::*)(const QString &);
    void deviceArrived(const char *handler, const QString &deviceID, ArrivalEvent event);
    void deviceLeft(const char *handler, const QString &deviceID, DepartureEvent event);
    // The monitor's name of the endpoint; empty without a monitor.
    QString deviceNameOf(const QString &deviceID);
    // The microphone feed, personal and streaming synthesizer players, each with its capturer setter.
    void forEachMicrophonePlayer(const std::function<void(QPointer<WASAPIAudioPlayer> &, MicrophonePlayerSetter)> &operation);

    // --- Audio-session requests and forwarding (mixwardenwidget_sessions.cpp) ---
    void onGetAudioSessionInfos();
    void onGetDeviceAudioSessionInfos(QString deviceID);
    void onSetAppDefaultDevice(int appProcessID, QString appName, QString audioEndpointID,
                               QString fromAudioEndpointID, QString deviceType);
    void onUpdateDeviceAudioSessionInfos(QString deviceID, QJsonArray deviceAudioSessionInfos);
    void onDisplayNameChanged(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                              QString sessionInstanceIdentifier, int sessionProcessId, QString processName,
                              QString newDisplayName);
    void onIconPathChanged(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                           QString sessionInstanceIdentifier, int sessionProcessId, QString processName,
                           QString newIconPath);
    void onGroupingParamChanged(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                QString sessionInstanceIdentifier, int sessionProcessId, QString processName,
                                QString oldGroupingParam, QString newGroupingParam);
    void onAudioSessionStateActive(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                   QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                   int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    void onAudioSessionStateInactive(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                     QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                     int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    void onAudioSessionStateExpired(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                    QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                    int sessionProcessId, QString processName, QString sessionProcessFileIcon);
    void onAudioSessionDisconnected(QString deviceID, QString audioEndpointID, QString sessionIdentifier,
                                    QString sessionInstanceIdentifier, QString sessionGroupingParam,
                                    int sessionProcessId, QString processName, QString disconnectReason);
    void onFinishSetAppDefaultDevice(QString appName, QString audioEndpointID, bool success);

    // --- HID requests and their worker (mixwardenwidget_hid.cpp) ---
    // The handlers hand each request to the HID worker, or answer it at once with its failure when
    // it finds no room there or is far larger than any real request.
    void onOpenHidDevice(QJsonObject deviceInfo);
    void onCloseHidDevice(QJsonObject deviceInfo);
    void onWriteDataToHidDevice(QJsonObject deviceInfo, QJsonArray dataArray);
    void onGetInputReportFromHidDevice(QJsonObject deviceInfo);
    enum class HidRequest { Open, Close, Write, InputReport };
    void refuseHidRequest(HidRequest request, const QJsonObject &deviceInfo, const QString &reason);
    void noteHidRequestTaken();
    // On the worker, one at a time in the order the requests came. They use nothing of the
    // controller but its HID devices (m_hid, handed to them with the request), so that one whose HID
    // call does not return can go on after the controller has gone. The open answers whether a
    // device with the record's VID and PID is open afterwards.
    struct HidDevices;
    static bool openHidDevice(HidDevices &hid, QJsonObject deviceInfo);
    static void closeHidDevice(HidDevices &hid, QJsonObject deviceInfo);
    static void writeDataToHidDevice(HidDevices &hid, QJsonObject deviceInfo, QByteArray bytes);
    static void getInputReportFromHidDevice(HidDevices &hid, QJsonObject deviceInfo);
    // The first listed device with the record's VID and PID (HID mutex held).
    static OrvGeneralDevice *findHidDevice(const HidDevices &hid, const QJsonObject &deviceInfo);
    // The destructor's close of the devices still open: all of them at once, each on a thread of its
    // own, within HidTasks::kCloseWaitMs together; those closed are deleted, those whose close has
    // not returned are left as they are, each named in a Warning.
    static void closeHidDevicesAtQuit(const QList<OrvGeneralDevice *> &devices);

    // --- Window device notifications and the device selector (mixwardenwidget_nativeevents.cpp) ---
    void registerDeviceUnplugNotification();
    void onRecordDeviceChanged(int index);
    // A device-interface broadcast with its name: USB storage, a USB device, its HID interface.
    void logInterfaceBroadcast(const QString &name, bool arrival);

    // The controller's own tests look at its tables and call its steps directly.
    friend class TstMixwardenWidget;

    // --- Members, in declaration order ---
    // The folder TempIcons in the application directory, with a trailing separator.
    QString m_tempIconsPath;
    // Filled by the endpoint listing; its only effect is one log line.
    QComboBox *m_deviceSelector = nullptr;
    // Endpoint ID to registry record, render endpoints before capture endpoints.
    QMap<QString, QJsonObject> m_virtualEndpointInfos;
    bool m_holdPlayback = false;
    int m_controlMode = NormalMode;
    // One per channel type 1 Aux to 7 Media, at index type - 1; Aux2, Aux3 and Browser start null.
    std::array<QSharedPointer<lumekoOutputDevice>, 7> m_outputDevices;
    // The optional channels whose last "addOutputDevice" was answered "cannotAddOutputDevice", by
    // type, with the request's tag; a later add, a remove or the late answer takes a channel out.
    QMap<int, QString> m_addsAnsweredCannot;
    QSharedPointer<lumekoInputDevice> m_microphoneInputDevice;
    QSharedPointer<lumekoInputDevice> m_streamInputDevice;
    QSharedPointer<AudioSessionManager> m_audioSessionManager;
    QSharedPointer<SystemSoundMonitor> m_systemSoundMonitor;
    QSharedPointer<WebSocketServer> m_webSocketServer;
    // Endpoint ID to friendly name, every endpoint of the monitor's lists.
    QMap<QString, QString> m_captureDeviceNames;
    QMap<QString, QString> m_renderDeviceNames;
    WASAPIMicrophoneCapturer *m_microphoneCapturer = nullptr;
    QPointer<WASAPIAudioPlayer> m_microphoneFeedPlayer;
    QPointer<WASAPIAudioPlayer> m_personalSynthesizerPlayer;
    QPointer<WASAPIAudioPlayer> m_streamingSynthesizerPlayer;
    // The open HID devices, the HID mutex that guards their list, the protocol server that their
    // events go to and the thread they belong to: apart from the controller, so that a HID call that
    // does not return can go on with them after the controller has gone. The destructor leaves them
    // (and the devices) in place then, rather than release what that call still uses.
    struct HidDevices {
        QList<QPointer<OrvGeneralDevice>> list; // guarded by mutex
        QMutex mutex;
        QMutex serverMutex;
        WebSocketServer *server = nullptr; // guarded by serverMutex; cleared before the server goes
        QThread *owner = nullptr;          // the main thread
    };
    std::unique_ptr<HidDevices> m_hid = std::make_unique<HidDevices>();
    // Since the last burst of requests refused for want of room began, the worker's queue has not
    // fallen back to half its bound: a refusal logs nothing more.
    bool m_hidRefusing = false;
    MemoryCheck *m_memoryCheck = nullptr;
    int m_lastUsbVendorId = 0;
    int m_lastUsbProductId = 0;
    // The last search's result: the index found, or 0 when it found none; no search yet while
    // m_driverSearched is false.
    bool m_driverSearched = false;
    int m_driverInstanceIndex = 0;
    // Stopped first thing in the destructor: a HID request that has not started by then never runs,
    // and a running one is waited for, at most HidTasks::kStopWaitMs.
    HidTasks m_hidTasks;
};
