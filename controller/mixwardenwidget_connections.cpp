// The controller's connections, one row each, in the order in which the constructor makes them.
//
// Every handler is a member function with the controller as context, connected automatically: it runs
// directly for a signal emitted on the main thread and queued on the main thread otherwise. The one
// direct connection is the application's aboutToQuit, whose context is the application itself.
#include "mixwardenwidget.h"

#include "audiosessionmanager.h"
#include "systemsoundmonitor.h"
#include "websocketserver.h"

#include <QComboBox>
#include <QCoreApplication>

using W = MixwardenWidget;

// Needs m_deviceSelector to exist already: with a null sender Qt refuses the connection with a
// warning, and onRecordDeviceChanged is then never called. Only the selector's index is passed on,
// not its text.
void MixwardenWidget::connectDeviceSelector()
{
    // The handler receives the new index, which is -1 when the selector is cleared and no item is
    // current, so onRecordDeviceChanged can receive that value.
    connect(m_deviceSelector, &QComboBox::currentIndexChanged, this, &W::onRecordDeviceChanged);
}

// Needs m_audioSessionManager created first, because the raw pointer taken from it must not be
// null. Each of the nine session signals below has exactly one handler.
void MixwardenWidget::connectAudioSessionManager()
{
    // The shared pointer keeps ownership, and connect only needs the object. Qt removes these
    // connections when either object is destroyed, so releasing the manager needs no disconnect
    // here. Signals that were already queued still reach the handlers.
    const AudioSessionManager *manager = m_audioSessionManager.data();
    connect(manager, &AudioSessionManager::sigUpdateDeviceAudioSessionInfos, this, &W::onUpdateDeviceAudioSessionInfos);
    connect(manager, &AudioSessionManager::sigDisplayNameChanged, this, &W::onDisplayNameChanged);
    connect(manager, &AudioSessionManager::sigIconPathChanged, this, &W::onIconPathChanged);
    connect(manager, &AudioSessionManager::sigGroupingParamChanged, this, &W::onGroupingParamChanged);
    connect(manager, &AudioSessionManager::sigAudioSessionStateActive, this, &W::onAudioSessionStateActive);
    connect(manager, &AudioSessionManager::sigAudioSessionStateInactive, this, &W::onAudioSessionStateInactive);
    connect(manager, &AudioSessionManager::sigAudioSessionStateExpired, this, &W::onAudioSessionStateExpired);
    connect(manager, &AudioSessionManager::sigAudioSessionDisconnected, this, &W::onAudioSessionDisconnected);
    // The outcome of a per-application default endpoint request, started through
    // onSetAppDefaultDevice below, comes back through this separate signal with the application
    // name, the endpoint ID and a success flag.
    connect(manager, &AudioSessionManager::sigFinishSetAppDefaultAudioEndpoint, this, &W::onFinishSetAppDefaultDevice);
}

// Needs m_webSocketServer created first. Each server signal is connected once, so each request
// runs its handler once. A second row for the same signal would run that handler twice for every
// request.
void MixwardenWidget::connectWebSocketServer()
{
    const WebSocketServer *server = m_webSocketServer.data();
    // A client's quit request goes to onQuitApp. Hiding the endpoints and closing the devices
    // happen later, in onAboutToQuit, which is reached through connectAboutToQuit.
    connect(server, &WebSocketServer::sigQuitApp, this, &W::onQuitApp);
    connect(server, &WebSocketServer::sigGetOutputDeviceInfos, this, &W::onGetOutputDeviceInfos);
    connect(server, &WebSocketServer::sigGetInputDeviceInfos, this, &W::onGetInputDeviceInfos);
    connect(server, &WebSocketServer::sigSwitchOutputDevice, this, &W::onSwitchOutputDevice);
    connect(server, &WebSocketServer::sigSwitchInputDevice, this, &W::onSwitchInputDevice);
    connect(server, &WebSocketServer::sigSetCurrentOutputDevice, this, &W::onSetCurrentOutputDevice);
    connect(server, &WebSocketServer::sigSetCurrentInputDevice, this, &W::onSetCurrentInputDevice);
    connect(server, &WebSocketServer::sigGetOutputDeviceMute, this, &W::onGetOutputDeviceMute);
    connect(server, &WebSocketServer::sigGetInputDeviceMute, this, &W::onGetInputDeviceMute);
    connect(server, &WebSocketServer::sigGetDeviceMute, this, &W::onGetDeviceMute);
    connect(server, &WebSocketServer::sigGetOutputDeviceVolume, this, &W::onGetOutputDeviceVolume);
    connect(server, &WebSocketServer::sigGetInputDeviceVolume, this, &W::onGetInputDeviceVolume);
    connect(server, &WebSocketServer::sigGetDeviceVolume, this, &W::onGetDeviceVolume);
    connect(server, &WebSocketServer::sigSetOutputDeviceMute, this, &W::onSetOutputDeviceMute);
    connect(server, &WebSocketServer::sigSetInputDeviceMute, this, &W::onSetInputDeviceMute);
    connect(server, &WebSocketServer::sigSetDeviceMute, this, &W::onSetDeviceMute);
    connect(server, &WebSocketServer::sigSetOutputDeviceVolume, this, &W::onSetOutputDeviceVolume);
    connect(server, &WebSocketServer::sigSetInputDeviceVolume, this, &W::onSetInputDeviceVolume);
    connect(server, &WebSocketServer::sigSetDeviceVolume, this, &W::onSetDeviceVolume);
    connect(server, &WebSocketServer::sigIncreaseDeviceVolume, this, &W::onIncreaseDeviceVolume);
    connect(server, &WebSocketServer::sigDecreaseDeviceVolume, this, &W::onDecreaseDeviceVolume);
    connect(server, &WebSocketServer::sigSetControlMode, this, &W::onSetControlMode);
    connect(server, &WebSocketServer::sigSwitchPersonalSynthesizerDevice, this, &W::onSwitchPersonalSynthesizerDevice);
    connect(server, &WebSocketServer::sigAddToPersonalSynthesizer, this, &W::onAddToPersonalSynthesizer);
    connect(server, &WebSocketServer::sigSwitchStreamingSynthesizerDevice, this, &W::onSwitchStreamingSynthesizerDevice);
    connect(server, &WebSocketServer::sigAddToStreamingSynthesizer, this, &W::onAddToStreamingSynthesizer);
    connect(server, &WebSocketServer::sigSwitchMicrophoneInputDevice, this, &W::onSwitchMicrophoneInputDevice);
    connect(server, &WebSocketServer::sigSetPersonalSynthesizerDeviceVolume, this, &W::onSetPersonalSynthesizerDeviceVolume);
    connect(server, &WebSocketServer::sigSetPersonalSynthesizerDeviceMute, this, &W::onSetPersonalSynthesizerDeviceMute);
    connect(server, &WebSocketServer::sigSetStreamingSynthesizerDeviceVolume, this, &W::onSetStreamingSynthesizerDeviceVolume);
    connect(server, &WebSocketServer::sigSetStreamingSynthesizerDeviceMute, this, &W::onSetStreamingSynthesizerDeviceMute);
    // The four HID requests go to handlers that only queue work on the HID worker or refuse it at
    // once. A HID call therefore never runs on the main thread from these rows.
    connect(server, &WebSocketServer::sigOpenHidDevice, this, &W::onOpenHidDevice);
    connect(server, &WebSocketServer::sigCloseHidDevice, this, &W::onCloseHidDevice);
    connect(server, &WebSocketServer::sigWriteDataToHidDevice, this, &W::onWriteDataToHidDevice);
    connect(server, &WebSocketServer::sigGetInputReportFromHidDevice, this, &W::onGetInputReportFromHidDevice);
    connect(server, &WebSocketServer::sigSetGamingChatMixEnable, this, &W::onSetGamingChatMixEnable);
    connect(server, &WebSocketServer::sigSetGamingChatMixProportion, this, &W::onSetGamingChatMixProportion);
    connect(server, &WebSocketServer::sigGetAudioSessionInfos, this, &W::onGetAudioSessionInfos);
    connect(server, &WebSocketServer::sigGetDeviceAudioSessionInfos, this, &W::onGetDeviceAudioSessionInfos);
    // The server's signal and the handler have different names, but the argument lists agree:
    // process ID, application name, target endpoint, source endpoint and device type.
    connect(server, &WebSocketServer::sigSetAppDefaultAudioEndpoint, this, &W::onSetAppDefaultDevice);
    connect(server, &WebSocketServer::sigAddOutputDevice, this, &W::onAddOutputDevice);
    connect(server, &WebSocketServer::sigRemoveOutputDevice, this, &W::onRemoveOutputDevice);
    // The finishing request of a control-mode change has its own signal and handler, separate from
    // sigSetControlMode above.
    connect(server, &WebSocketServer::sigFinishSetControlMode, this, &W::onFinishSetControlMode);
    connect(server, &WebSocketServer::sigAddMemoryCheck, this, &W::onAddMemoryCheck);
}

// Needs m_systemSoundMonitor created first. Its signals report default endpoint changes, arrivals,
// removals, state changes, property changes, and volume or mute changes.
void MixwardenWidget::connectSystemSoundMonitor()
{
    const SystemSoundMonitor *monitor = m_systemSoundMonitor.data();
    connect(monitor, &SystemSoundMonitor::sigDefaultCaptureDeviceChanged, this, &W::onDefaultCaptureDeviceChanged);
    connect(monitor, &SystemSoundMonitor::sigDefaultRenderDeviceChanged, this, &W::onDefaultRenderDeviceChanged);
    connect(monitor, &SystemSoundMonitor::sigDeviceAdded, this, &W::onDeviceAdded);
    connect(monitor, &SystemSoundMonitor::sigDeviceRemoved, this, &W::onDeviceRemoved);
    connect(monitor, &SystemSoundMonitor::sigDeviceActive, this, &W::onDeviceActive);
    connect(monitor, &SystemSoundMonitor::sigDeviceDisabled, this, &W::onDeviceDisabled);
    connect(monitor, &SystemSoundMonitor::sigDeviceNotPresent, this, &W::onDeviceNotPresent);
    connect(monitor, &SystemSoundMonitor::sigDeviceUnplugged, this, &W::onDeviceUnplugged);
    connect(monitor, &SystemSoundMonitor::sigPropertyValueChanged, this, &W::onPropertyValueChanged);
    connect(monitor, &SystemSoundMonitor::sigDeviceControlChanged, this, &W::onDeviceControlChanged);
    connect(monitor, &SystemSoundMonitor::sigDeviceStateChanged, this, &W::onDeviceStateChanged);
}

// The application is the context, so the connection outlives the controller; the guard keeps a
// controller that is already gone from being called.
void MixwardenWidget::connectAboutToQuit()
{
    // Must run after the application object exists. With no instance, this pointer is null and
    // connect refuses.
    QCoreApplication *app = QCoreApplication::instance();
    // Qt clears a QPointer when the controller is destroyed. The lambda holds its own copy of this
    // guard.
    const QPointer<MixwardenWidget> controller(this);
    // Direct, so onAboutToQuit runs inside the emission of aboutToQuit, before exec returns to
    // main.
    connect(
        app, &QCoreApplication::aboutToQuit, app,
        [controller] {
            // Skips the quit work when the controller was destroyed before the application's event
            // loop ended.
            if (controller)
                controller->onAboutToQuit();
        },
        Qt::DirectConnection);
}
