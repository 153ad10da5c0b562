// One virtual render channel ("lumeko - Aux" ... "lumeko - Media"): the handle of its driver filter,
// its reader thread, its three players (audio output, personal synthesizer, streaming synthesizer)
// and the channel's stream state, from which every player's gain follows.
#pragma once

#include "lumekochannels.h"
#include "winplatform.h"

#include <QObject>
#include <QPointer>
#include <QString>

// Only declared here. The header uses both types through pointers, so their full definitions are
// not needed.
class WASAPIAudioPlayer;
class lumekoGetSpeakerDataThread;

class lumekoOutputDevice : public QObject {
    Q_OBJECT
public:
    explicit lumekoOutputDevice(QObject *parent = nullptr);
    ~lumekoOutputDevice() override;

    // openDevice reports success through its bool. isOpen tells afterwards whether m_handle holds
    // a valid handle.
    bool openDevice(const wchar_t *devicePath, lumekoDeviceType type);
    void closeDevice();
    void setDeviceName(QString name) { m_deviceName = name; }
    void setDeviceID(QString id) { m_deviceID = id; }

    void setControlMode(int mode, bool holdPlayback);
    void finishSetControlMode();
    void addPersonalSynthesizer(bool add);
    void addStreamingSynthesizer(bool add);
    void setEndpointVolumeAndMute(QString deviceID, bool mute, int volume);
    void setPersonalSynthesizerVolume(uint volume);
    void setPersonalSynthesizerMute(bool mute);
    void setStreamingSynthesizerVolume(uint volume);
    void setStreamingSynthesizerMute(bool mute);
    void setStreamEndpointVolume(int volume);
    void setStreamEndpointMute(bool mute);
    void setGamingChatMixEnable(bool enable);
    void setGamingChatMixProportion(int proportion);

    // The window handle is not used.
    void initAudioOutput(QString deviceID, QString deviceName, HWND window);
    void initPersonalSynthesizerAudioOutput(QString deviceID, QString deviceName, HWND window);
    void initStreamingSynthesizerAudioOutput(QString deviceID, QString deviceName, HWND window);
    void reopenAudioOutput(QString deviceID, QString deviceName, HWND window);
    void reopenPersonalSynthesizerAudioOutput(QString deviceID, QString deviceName, HWND window);
    void reopenStreamingSynthesizerAudioOutput(QString deviceID, QString deviceName, HWND window);

    void onDeviceUnavailable(QString deviceID);

    // For the owner and tests: what the device holds.
    QPointer<WASAPIAudioPlayer> audioOutputPlayer() const { return m_audioOutputPlayer; }
    QPointer<WASAPIAudioPlayer> personalSynthesizerPlayer() const { return m_personalPlayer; }
    QPointer<WASAPIAudioPlayer> streamingSynthesizerPlayer() const { return m_streamingPlayer; }
    lumekoDeviceType deviceType() const { return m_deviceType; }
    QString devicePath() const { return m_devicePath; }
    QString deviceID() const { return m_deviceID; }
    // INVALID_HANDLE_VALUE, not null, marks a closed device, so a null handle would count as open.
    bool isOpen() const { return m_handle != INVALID_HANDLE_VALUE; }

private:
    double mixFactor() const;
    using Attach = void (lumekoGetSpeakerDataThread::*)(QPointer<WASAPIAudioPlayer>);
    // Attach points to a member function of the reader thread that takes a player. initPlayer
    // receives one such function, a C string naming the operation, and the player slot by
    // reference, so it can set the slot itself.
    void initPlayer(const char *operation, QPointer<WASAPIAudioPlayer> &player, Attach attach, QString deviceID,
                    QString deviceName);

    QString m_devicePath;
    // Starts invalid, so a default-built device reports isOpen() false. UnknownDevice stays the
    // type until one is given.
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    lumekoDeviceType m_deviceType = UnknownDevice;
    QString m_deviceName;
    QString m_deviceID;
    // The reader and the three players are held by QPointer. Each pointer reads null once its
    // object has been deleted, wherever that deletion happens.
    QPointer<lumekoGetSpeakerDataThread> m_reader;
    QPointer<WASAPIAudioPlayer> m_audioOutputPlayer;
    QPointer<WASAPIAudioPlayer> m_personalPlayer;
    QPointer<WASAPIAudioPlayer> m_streamingPlayer;

    // The stream state starts in normal mode and not held, with every gain at 1.0 and nothing
    // muted. The personal synthesizer starts added and the streaming synthesizer not added. The
    // chat mix starts off, at proportion 0.
    bool m_hold = false;
    int m_controlMode = NormalMode;
    bool m_audioOutputMute = false;
    double m_audioOutputGain = 1.0;
    bool m_personalAdded = true;
    double m_personalGain = 1.0;
    bool m_personalMute = false;
    bool m_streamingAdded = false;
    double m_streamingGain = 1.0;
    bool m_streamingMute = false;
    bool m_mixEnabled = false;
    int m_mixProportion = 0;
    double m_streamEndpointGain = 1.0;
    bool m_streamEndpointMute = false;
};
