// The controller's one point of contact with Windows' audio endpoints: lists the active render and
// capture endpoints as device records, reads and sets their volume and mute, reports the defaults,
// keeps a volume callback on every active endpoint, shows and hides endpoints and sets the default
// one, and turns every endpoint notification into a signal of its own.
//
// Its own volume and mute changes carry an event context made once per run; they come back as
// sigDeviceStateChanged, everybody else's as sigDeviceControlChanged. A request that would change
// nothing makes up the notification itself, so every request on a monitored endpoint is answered.
#pragma once

#include "audioendpointvolumecallback.h"
#include "winplatform.h"
#include "comptr.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <atomic>

class AudioDeviceEventNotificationClient;
class EndpointVolumeMonitor;
class QThread;

class SystemSoundMonitor : public QObject {
    Q_OBJECT
public:
    explicit SystemSoundMonitor(bool ownThread = true, QObject *parent = nullptr);
    ~SystemSoundMonitor() override;

    void updateAudioEndpointVolumeMonitor();
    bool addAudioEndpointVolumeCallbackMonitor(QString deviceID);
    bool removeAudioEndpointVolumeCallbackMonitor(QString deviceID);

    QJsonArray getOutputDeviceInfos();
    QJsonArray getInputDeviceInfos();
    QJsonObject getDefaultOutputDeviceInfo();
    QJsonObject getDefaultInputDeviceInfo();

    QString getDeviceName(QString deviceID);
    int getDeviceVolume(QString deviceID);
    bool isDeviceMuted(QString deviceID);
    bool isOutputDevice(QString deviceID);

    bool setDeviceVolume(QString deviceID, int volume, bool useEventContext);
    bool setDeviceMuted(QString deviceID, bool mute, bool useEventContext);
    bool increaseDeviceVolume(QString deviceID, unsigned int singleStep, bool useEventContext);
    bool decreaseDeviceVolume(QString deviceID, unsigned int singleStep, bool useEventContext);

    bool setAudioDeviceVisibility(QString deviceID, bool visible);
    bool setDefaultDevice(bool isOutput, QString deviceID);

    // The event context that marks this monitor's own changes.
    GUID eventContext() const { return m_eventContext; }

signals:
    void sigDefaultCaptureDeviceChanged(QString deviceID);
    void sigDefaultRenderDeviceChanged(QString deviceID);
    void sigDeviceAdded(QString deviceID);
    void sigDeviceRemoved(QString deviceID);
    void sigDeviceActive(QString deviceID);
    void sigDeviceDisabled(QString deviceID);
    void sigDeviceNotPresent(QString deviceID);
    void sigDeviceUnplugged(QString deviceID);
    void sigPropertyValueChanged(QString deviceID);
    void sigDeviceControlChanged(QString sDeviceID, bool bMuted, int fMasterVolume, GUID eventContext);
    void sigDeviceStateChanged(QString sDeviceID, bool bMuted, int fMasterVolume, GUID eventContext);

private slots:
    void onDefaultCaptureDeviceChanged(QString deviceID);
    void onDefaultRenderDeviceChanged(QString deviceID);
    void onDeviceAdded(QString deviceID);
    void onDeviceRemoved(QString deviceID);
    void onDeviceActive(QString deviceID);
    void onDeviceDisabled(QString deviceID);
    void onDeviceNotPresent(QString deviceID);
    void onDeviceUnplugged(QString deviceID);

private:
    // Callers hold m_mutex.
    EndpointVolumeMonitor *findMonitor(const QString &deviceID) const;
    bool makeMonitor(const QString &deviceID, int dataFlow, IMMDevice *device);
    void destroyMonitors();
    bool addMonitorOfFlow(const QString &deviceID, EDataFlow flow, const char *failure);
    void setMonitoredVolume(EndpointVolumeMonitor *monitor, int percent, bool useEventContext);
    void makeUpNotification(EndpointVolumeMonitor *monitor, BOOL muted, float level);
    // One-call endpoint volume of an endpoint that is not monitored; null (and logged) on failure.
    ComPtr<IAudioEndpointVolume> openEndpointVolume(const char *caller, const QString &deviceID);
    bool stepDeviceVolume(const char *caller, const QString &deviceID, qint64 step, bool useEventContext);

    QJsonArray deviceInfos(int dataFlow);
    QJsonObject defaultDeviceInfo(EDataFlow flow, const char *caller);
    void defaultDeviceChanged(EDataFlow flow, QString deviceID);
    // Monitors (or stops monitoring) the endpoint, then emits the signal, on a later turn of the loop.
    void deferDeviceChange(const QString &deviceID, bool monitor, void (SystemSoundMonitor::*signal)(QString));
    // Runs deferred notification work, unless the monitor is being destroyed.
    template <typename Work> void defer(Work work);

    QThread *m_thread = nullptr;
    GUID m_eventContext{};
    ComPtr<IMMDeviceEnumerator> m_enumerator;
    ComPtr<AudioDeviceEventNotificationClient> m_notificationClient;
    QList<EndpointVolumeMonitor *> m_volumeMonitors;
    QMutex m_mutex;
    // Guards the two last default IDs, written on the caller's thread and on the monitor's.
    QMutex m_defaultsMutex;
    QString m_lastDefaultCaptureID;
    QString m_lastDefaultRenderID;

    bool m_comInitialized = false;
    // Deferred work holds m_workMutex while it runs; the destructor takes it and sets m_closing, so
    // that no deferred work runs while or after the monitor's interfaces are released.
    QMutex m_workMutex;
    std::atomic<bool> m_closing{false};
};
