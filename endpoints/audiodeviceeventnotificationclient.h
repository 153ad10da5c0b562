// Turns Core Audio's endpoint notifications into Qt signals carrying the endpoint ID.
//
// Windows calls the COM methods on threads of its own; the signals are emitted there, and receivers
// connected with automatic connections get them queued in their own threads.
//
// The installer builds the same class with LUMEKO_RIGWRIGHT defined: its key-property filter has
// rows 1 to 14 only, and it writes no log lines.
#pragma once

#include "comsink.h"
#include "winplatform.h"

#include <QDateTime>
#include <QMutex>
#include <QObject>
#include <QString>

class AudioDeviceEventNotificationClient : public QObject, public ComSink<IMMNotificationClient> {
    Q_OBJECT
public:
    explicit AudioDeviceEventNotificationClient(QObject *parent = nullptr);
    ~AudioDeviceEventNotificationClient() override;

    // IMMNotificationClient
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR pwstrDeviceId, DWORD dwNewState) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR pwstrDeviceId) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR pwstrDeviceId) override;
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR pwstrDeviceId) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) override;

    // Whether a change of this property key is passed on at all.
    static bool isKeyProperty(const PROPERTYKEY &key);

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

private:
    // When the last key-property change was passed on; one window for all endpoints and keys.
    QDateTime m_lastPropertyChange;
    QMutex m_propertyMutex;
};
