// The virtual channels of the lumeko driver: the type values and every name they go by.
//
// The driver publishes nine render endpoints and two capture endpoints. This header is the one table of
// their numbers and names, shared by the protocol server, the controller, the audio engine and the
// installer. It depends on Qt Core only. Names are compared exactly and case-sensitively.
#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>

// Stored and sent as an int. Value 9 is not used.
enum lumekoDeviceType : int {
    UnknownDevice = 0,
    AuxDevice = 1,
    Aux2Device = 2,
    Aux3Device = 3,
    BrowserDevice = 4,
    ChatDevice = 5,
    GameDevice = 6,
    MediaDevice = 7,
    MicrophoneDevice = 8,
    StreamDevice = 10,
};

// The controller's control mode; the protocol spells it "NormalMode" and "StreamerMode".
enum lumekoSoftwareMode : int {
    NormalMode = 0,
    StreamerMode = 1,
};

Q_DECLARE_METATYPE(lumekoDeviceType)
Q_DECLARE_METATYPE(lumekoSoftwareMode)

namespace lumekoChannels {

struct Channel {
    lumekoDeviceType type;
    const char *shortName;       // the endpoint's device description as Windows stores it
    const char *renderFilter;    // the driver's render filter (a render twin for Microphone and Stream)
    const char *captureFilter;   // the capture filter, or null for the render-only channels
};

// The adapter name that every virtual endpoint's interface friendly name carries.
inline QString adapterName()
{
    return QStringLiteral("lumeko Virtual Audio Device");
}

// Every channel, in type order. The Gaming channel's filters say Game; the Microphone's say ChatCapture.
inline const Channel (&channels())[9]
{
    static const Channel table[9] = {
        {AuxDevice, "lumeko - Aux", "lumeko.Aux.WaveSpeaker", nullptr},
        {Aux2Device, "lumeko - Aux2", "lumeko.Aux2.WaveSpeaker", nullptr},
        {Aux3Device, "lumeko - Aux3", "lumeko.Aux3.WaveSpeaker", nullptr},
        {BrowserDevice, "lumeko - Browser", "lumeko.Browser.WaveSpeaker", nullptr},
        {ChatDevice, "lumeko - Chat", "lumeko.Chat.WaveSpeaker", nullptr},
        {GameDevice, "lumeko - Gaming", "lumeko.Game.WaveSpeaker", nullptr},
        {MediaDevice, "lumeko - Media", "lumeko.Media.WaveSpeaker", nullptr},
        {MicrophoneDevice, "lumeko - Microphone", "lumeko.ChatCapture.WaveSpeaker", "lumeko.ChatCapture.Wave"},
        {StreamDevice, "lumeko - Stream", "lumeko.Stream.WaveSpeaker", "lumeko.Stream.Wave"},
    };
    return table;
}

inline const Channel *channel(lumekoDeviceType type)
{
    for (const Channel &c : channels()) {
        if (c.type == type)
            return &c;
    }
    return nullptr;
}

inline QString shortName(lumekoDeviceType type)
{
    const Channel *c = channel(type);
    return c ? QString::fromLatin1(c->shortName) : QString();
}

// The short name followed by " (lumeko Virtual Audio Device)".
inline QString fullName(lumekoDeviceType type)
{
    const Channel *c = channel(type);
    return c ? QString::fromLatin1(c->shortName) + QStringLiteral(" (") + adapterName() + QLatin1Char(')') : QString();
}

inline QString renderFilterName(lumekoDeviceType type)
{
    const Channel *c = channel(type);
    return c ? QString::fromLatin1(c->renderFilter) : QString();
}

inline QString captureFilterName(lumekoDeviceType type)
{
    const Channel *c = channel(type);
    return c && c->captureFilter ? QString::fromLatin1(c->captureFilter) : QString();
}

// A full friendly name to its type; short names and any other text give UnknownDevice.
inline lumekoDeviceType typeFromFullName(const QString &name)
{
    for (const Channel &c : channels()) {
        if (fullName(c.type) == name)
            return c.type;
    }
    return UnknownDevice;
}

inline lumekoDeviceType typeFromShortName(const QString &name)
{
    for (const Channel &c : channels()) {
        if (QLatin1String(c.shortName) == name)
            return c.type;
    }
    return UnknownDevice;
}

// Windows endpoint IDs: "{0.0.0.00000000}." (render) or "{0.0.1.00000000}." (capture), then the GUID in braces.
inline QString renderEndpointPrefix()
{
    return QStringLiteral("{0.0.0.00000000}.");
}

inline QString captureEndpointPrefix()
{
    return QStringLiteral("{0.0.1.00000000}.");
}

inline QString endpointId(bool capture, const QString &bracedGuid)
{
    return (capture ? captureEndpointPrefix() : renderEndpointPrefix()) + bracedGuid;
}

} // namespace lumekoChannels
