/*
 * Receives Core Audio session notifications on Windows' threads and turns the relevant ones into
 * Qt signals on this object's own thread. Each string is copied into a QString while the callback
 * is running. The signal is then queued through a zero-delay single-shot timer that uses this
 * object as its context. Volume changes are only logged. A disconnection is emitted straight away,
 * without a timer. The two GUID formatters build log text: sessionGuidText reads the GUID's
 * fields, and sinkGuidText reads its raw bytes.
 */
#include "audiosessionevents.h"

#include <QDebug>
#include <QTimer>

// Each part is printed without padding, so Data1 = 0x1a, Data2 = 2, Data3 = 3 gives "1a-2-3-"
// followed by the Data4 bytes written back to back.
QString sessionGuidText(const GUID &guid)
{
    QString text = QString::number(guid.Data1, 16) + QLatin1Char('-') + QString::number(guid.Data2, 16) +
                   QLatin1Char('-') + QString::number(guid.Data3, 16) + QLatin1Char('-');
    for (const unsigned char byte : guid.Data4)
        text += QString::number(byte, 16);
    return text;
}

// Reads the GUID's 16 bytes in memory order. In each half, the inner loop starts at the highest
// byte so that byte 0 ends up least significant. For example, bytes 01 02 00 00 00 00 00 00 give a
// first half of 0x0201, printed as "201".
QString sinkGuidText(const GUID &guid)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&guid);
    quint64 halves[2] = {0, 0};
    for (int half = 0; half < 2; ++half) {
        for (int i = 7; i >= 0; --i)
            halves[half] = (halves[half] << 8) | bytes[half * 8 + i];
    }
    return QString::number(halves[0], 16) + QLatin1Char('-') + QString::number(halves[1], 16);
}

AudioSessionEvents::AudioSessionEvents(QObject *parent) : QObject(parent), ComSink(IID_IAudioSessionEvents) {}

AudioSessionEvents::~AudioSessionEvents() = default;

HRESULT STDMETHODCALLTYPE AudioSessionEvents::OnDisplayNameChanged(LPCWSTR NewDisplayName, LPCGUID)
{
    const QString name = QString::fromWCharArray(NewDisplayName);
    qInfo() << "AudioSessionEvents::OnDisplayNameChanged" << "Audio session display name changed :" << name;
    // The lambda captures a copy of the name, because NewDisplayName is only valid during this
    // call. The call runs on this object's thread, and Qt drops it if the object is destroyed
    // before the timer fires.
    QTimer::singleShot(0, this, [this, name] { emit sigDisplayNameChanged(name); });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE AudioSessionEvents::OnIconPathChanged(LPCWSTR NewIconPath, LPCGUID)
{
    const QString path = QString::fromWCharArray(NewIconPath);
    qInfo() << "AudioSessionEvents::OnIconPathChanged" << "Audio session icon path changed :" << path;
    QTimer::singleShot(0, this, [this, path] { emit sigIconPathChanged(path); });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE AudioSessionEvents::OnSimpleVolumeChanged(float NewVolume, BOOL NewMute, LPCGUID)
{
    // When muted, only the mute is logged and the volume value is not. Otherwise the scalar is
    // rounded to the nearest percent, so 0.456 becomes 46. No signal is emitted for volume
    // changes.
    if (NewMute)
        qInfo() << "AudioSessionEvents::OnSimpleVolumeChanged" << "Audio session simple volume changed : MUTE";
    else
        qInfo() << "AudioSessionEvents::OnSimpleVolumeChanged"
                << QString::fromLatin1("Audio session simple volume changed, Volume = %1 percent")
                       .arg(static_cast<int>(NewVolume * 100 + 0.5));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE AudioSessionEvents::OnChannelVolumeChanged(DWORD ChannelCount, float NewChannelVolumeArray[],
                                                                      DWORD ChangedChannel, LPCGUID)
{
    qInfo() << "AudioSessionEvents::OnChannelVolumeChanged"
            << QString::fromLatin1("Audio session channel volume changed, ChannelCount = %1, ChangedChannel = %2")
                   .arg(ChannelCount)
                   .arg(ChangedChannel);
    // A null array skips the per-channel lines but still logs the counts.
    for (DWORD i = 0; NewChannelVolumeArray && i < ChannelCount; ++i)
        qInfo() << "AudioSessionEvents::OnChannelVolumeChanged"
                << QString::fromLatin1("New channel volume : %1").arg(NewChannelVolumeArray[i]);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE AudioSessionEvents::OnGroupingParamChanged(LPCGUID NewGroupingParam, LPCGUID EventContext)
{
    // A null GUID pointer is treated as GUID_NULL, which prints as "0-0".
    const QString grouping = sinkGuidText(NewGroupingParam ? *NewGroupingParam : GUID_NULL);
    const QString context = sinkGuidText(EventContext ? *EventContext : GUID_NULL);
    qInfo() << "AudioSessionEvents::OnGroupingParamChanged"
            << QString::fromLatin1("Audio session grouping param changed, NewGroupingParam = {%1}, EventContext = {%2}")
                   .arg(grouping, context);
    // Only the formatted grouping text is forwarded; the event context appears only in the log.
    QTimer::singleShot(0, this, [this, grouping] { emit sigGroupingParamChanged(grouping); });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE AudioSessionEvents::OnStateChanged(AudioSessionState NewState)
{
    // A state outside the three known values keeps this placeholder and emits no signal.
    const char *text = "?????";
    switch (static_cast<int>(NewState)) {
    case AudioSessionStateInactive:
        text = "The session has no active audio streams.";
        QTimer::singleShot(0, this, [this] { emit sigAudioSessionStateInactive(); });
        break;
    case AudioSessionStateActive:
        text = "The session has active audio streams.";
        QTimer::singleShot(0, this, [this] { emit sigAudioSessionStateActive(); });
        break;
    case AudioSessionStateExpired:
        text = "The session is dormant.";
        QTimer::singleShot(0, this, [this] { emit sigAudioSessionStateExpired(); });
        break;
    default:
        break;
    }
    qInfo() << "AudioSessionEvents::OnStateChanged"
            << QString::fromLatin1("New session state = %1").arg(QLatin1String(text));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE AudioSessionEvents::OnSessionDisconnected(AudioSessionDisconnectReason DisconnectReason)
{
    static const char *const reasons[] = {"device removed",       "server shut down",     "format changed",
                                          "user logged off",      "session disconnected", "exclusive-mode override"};
    const int reason = static_cast<int>(DisconnectReason);
    const QString text = QLatin1String(reason >= 0 && reason <= 5 ? reasons[reason] : "?????");
    qInfo() << "AudioSessionEvents::OnSessionDisconnected"
            << QString::fromLatin1("Audio session disconnected (reason: %1)").arg(text);
    // Emitted directly from the calling thread instead of through the timer like the others, so it
    // goes out before the callback returns.
    emit sigAudioSessionDisconnected(text);
    return S_OK;
}
