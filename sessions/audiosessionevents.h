// The events sink of one audio session: Windows calls it on its own threads; it hands every
// notification that matters to its own thread as a signal (a disconnection at once).
#pragma once

#include "comsink.h"
#include "winplatform.h"

#include <QObject>
#include <QString>

// "%1-%2-%3-%4...%11": the fields and the eight bytes of Data4 in lower-case hexadecimal, unpadded.
QString sessionGuidText(const GUID &guid);
// "%1-%2": the two halves of the GUID's bytes as little-endian 64-bit numbers, lower-case hexadecimal.
QString sinkGuidText(const GUID &guid);

class AudioSessionEvents : public QObject, public ComSink<IAudioSessionEvents> {
    Q_OBJECT

public:
    explicit AudioSessionEvents(QObject *parent = nullptr);
    ~AudioSessionEvents() override;

    HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR NewDisplayName, LPCGUID EventContext) override;
    HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR NewIconPath, LPCGUID EventContext) override;
    HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float NewVolume, BOOL NewMute, LPCGUID EventContext) override;
    HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD ChannelCount, float NewChannelVolumeArray[],
                                                     DWORD ChangedChannel, LPCGUID EventContext) override;
    HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID NewGroupingParam, LPCGUID EventContext) override;
    HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState NewState) override;
    HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason DisconnectReason) override;

signals:
    void sigDisplayNameChanged(QString newDisplayName);
    void sigIconPathChanged(QString newIconPath);
    void sigGroupingParamChanged(QString newGroupingParam);
    void sigAudioSessionStateActive();
    void sigAudioSessionStateInactive();
    void sigAudioSessionStateExpired();
    void sigAudioSessionDisconnected(QString disconnectReason);
};
