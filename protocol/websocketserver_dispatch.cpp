// The request dispatcher: the envelope of an incoming text frame, the payload's value rules, and the
// table from request name to the small function that reads the request and answers it or emits its signal.
#include "websocketserver.h"

#include "nativesettings.h"

#include <QHash>
#include <QJsonDocument>
#include <QLatin1String>
#include <QTimer>

#include <climits>
#include <cmath>
#include <iterator>
#include <type_traits>
#include <utility>

namespace {

const QString kOutputDevice = QStringLiteral("outputDevice");
const QString kInputDevice = QStringLiteral("inputDevice");

// Emits a request signal; a null one, the selector's "nothing", emits none.
template <typename Signal, typename... Values>
void emitRequest(WebSocketServer &server, Signal signal, Values &&...values)
{
    if (signal)
        (server.*signal)(std::forward<Values>(values)...);
}

} // namespace

// A request's payload, read by its value rules: a missing or mistyped value reads as its kind's empty value.
class WebSocketServer::Request {
public:
    explicit Request(const QJsonObject &payload) : m_payload(payload) {}

    // The text; the fallback, empty unless given, when missing or not a string.
    QString string(const char *key, const QString &fallback = QString()) const
    {
        const QJsonValue value = m_payload.value(QLatin1String(key));
        return value.isString() ? value.toString() : fallback;
    }

    // A whole number that fits an int; anything else is 0.
    int integer(const char *key) const
    {
        const QJsonValue value = m_payload.value(QLatin1String(key));
        if (!value.isDouble())
            return 0;
        const double number = value.toDouble();
        if (!std::isfinite(number) || std::floor(number) != number || number < double(INT_MIN) ||
            number > double(INT_MAX))
            return 0;
        return static_cast<int>(number);
    }

    uint unsignedInteger(const char *key) const { return static_cast<uint>(integer(key)); }

    // A volume or a volume step: a negative one reads as 0, so that it can never wrap round to a loud one.
    uint level(const char *key) const { return static_cast<uint>(qMax(0, integer(key))); }

    bool boolean(const char *key) const
    {
        const QJsonValue value = m_payload.value(QLatin1String(key));
        return value.isBool() && value.toBool();
    }

    QJsonObject object(const char *key) const { return m_payload.value(QLatin1String(key)).toObject(); }
    QJsonArray array(const char *key) const { return m_payload.value(QLatin1String(key)).toArray(); }

    QString deviceName() const { return string("deviceName"); }
    QString deviceID() const { return string("deviceID"); }

    // "mode": "NormalMode" or "StreamerMode"; false for any other text.
    bool mode(lumekoSoftwareMode *mode) const
    {
        const QString text = string("mode");
        if (text == QLatin1String("NormalMode")) {
            *mode = NormalMode;
            return true;
        }
        if (text == QLatin1String("StreamerMode")) {
            *mode = StreamerMode;
            return true;
        }
        return false;
    }

    // The "deviceType" selector: the output variant for "outputDevice", the input variant for
    // "inputDevice", and the plain one, which may be none, for any other text or none at all.
    template <typename Signal>
    Signal select(Signal output, Signal input, std::decay_t<Signal> plain) const
    {
        const QString selector = string("deviceType");
        if (selector == kOutputDevice)
            return output;
        if (selector == kInputDevice)
            return input;
        return plain;
    }

private:
    const QJsonObject &m_payload;
};

void WebSocketServer::onTextMessageReceived(QString message)
{
    const QJsonObject envelope = QJsonDocument::fromJson(message.toUtf8()).object();
    const QJsonValue eventValue = envelope.value(QStringLiteral("event"));
    const QString event = eventValue.isString() ? eventValue.toString() : QString();
    const QJsonObject payload = envelope.value(QStringLiteral("payload")).toObject();
    if (event.isEmpty())
        return;
    if (const RequestHandler handler = requestHandler(event))
        handler(*this, Request(payload));
}

// One row per request. The names are unique, so a name finds its row whatever the order of the lookup.
WebSocketServer::RequestHandler WebSocketServer::requestHandler(const QString &event)
{
    using S = WebSocketServer;
    using R = Request;
    struct Row {
        const char *name;
        RequestHandler handler;
    };
    static const Row rows[] = {
        {"heartbeat",
         [](S &s, const R &) {
             // The most frequent frame by far; its text never changes, so it is serialised once.
             static const QString answer = QString::fromUtf8(
                 QJsonDocument(QJsonObject{{QStringLiteral("event"), QStringLiteral("heartbeat")}})
                     .toJson(QJsonDocument::Compact));
             s.sendText(answer);
         }},
        {"quitApp", [](S &s, const R &) { emit s.sigQuitApp(); }},
        // The settings requests are known to the client's protocol; this program keeps no such settings.
        {"getSettings", [](S &, const R &) {}},
        {"setSettings", [](S &, const R &) {}},
        {"getGlobalSettings", [](S &, const R &) {}},
        {"setGlobalSettings", [](S &, const R &) {}},
        {"getOutputDeviceInfos", [](S &s, const R &) { emit s.sigGetOutputDeviceInfos(); }},
        {"getInputDeviceInfos", [](S &s, const R &) { emit s.sigGetInputDeviceInfos(); }},
        {"switchDevice",
         [](S &s, const R &r) {
             emitRequest(s, r.select(&S::sigSwitchOutputDevice, &S::sigSwitchInputDevice, nullptr),
                         routeNameToDeviceType(r.string("routeDeviceName")), r.deviceName(), r.deviceID());
         }},
        {"setCurrentDevice",
         [](S &s, const R &r) {
             emitRequest(s, r.select(&S::sigSetCurrentOutputDevice, &S::sigSetCurrentInputDevice, nullptr),
                         r.deviceName(), r.deviceID());
         }},
        {"getDeviceMute",
         [](S &s, const R &r) {
             emitRequest(s, r.select(&S::sigGetOutputDeviceMute, &S::sigGetInputDeviceMute, &S::sigGetDeviceMute),
                         r.deviceName(), r.deviceID());
         }},
        {"setDeviceMute",
         [](S &s, const R &r) {
             emitRequest(s, r.select(&S::sigSetOutputDeviceMute, &S::sigSetInputDeviceMute, &S::sigSetDeviceMute),
                         r.deviceName(), r.deviceID(), r.boolean("deviceMute"));
         }},
        {"getDeviceVolume",
         [](S &s, const R &r) {
             emitRequest(s,
                         r.select(&S::sigGetOutputDeviceVolume, &S::sigGetInputDeviceVolume, &S::sigGetDeviceVolume),
                         r.deviceName(), r.deviceID());
         }},
        {"setDeviceVolume",
         [](S &s, const R &r) {
             emitRequest(s,
                         r.select(&S::sigSetOutputDeviceVolume, &S::sigSetInputDeviceVolume, &S::sigSetDeviceVolume),
                         r.deviceName(), r.deviceID(), r.level("deviceVolume"));
         }},
        {"increaseDeviceVolume",
         [](S &s, const R &r) { emit s.sigIncreaseDeviceVolume(r.deviceName(), r.deviceID(), r.level("singleStep")); }},
        {"decreaseDeviceVolume",
         [](S &s, const R &r) { emit s.sigDecreaseDeviceVolume(r.deviceName(), r.deviceID(), r.level("singleStep")); }},
        {"setControlMode",
         [](S &s, const R &r) {
             lumekoSoftwareMode mode;
             if (r.mode(&mode))
                 emit s.sigSetControlMode(mode);
         }},
        {"switchPersonalSynthesizerDevice",
         [](S &s, const R &r) { emit s.sigSwitchPersonalSynthesizerDevice(r.deviceName(), r.deviceID()); }},
        {"addToPersonalSynthesizer",
         [](S &s, const R &r) {
             emit s.sigAddToPersonalSynthesizer(r.deviceName(), r.deviceID(), r.boolean("checked"));
         }},
        {"switchStreamingSynthesizerDevice",
         [](S &s, const R &r) { emit s.sigSwitchStreamingSynthesizerDevice(r.deviceName(), r.deviceID()); }},
        {"addToStreamingSynthesizer",
         [](S &s, const R &r) {
             emit s.sigAddToStreamingSynthesizer(r.deviceName(), r.deviceID(), r.boolean("checked"));
         }},
        {"switchMicrophoneInputDevice",
         [](S &s, const R &r) { emit s.sigSwitchMicrophoneInputDevice(r.deviceName(), r.deviceID()); }},
        {"setPersonalSynthesizerDeviceVolume",
         [](S &s, const R &r) {
             emit s.sigSetPersonalSynthesizerDeviceVolume(r.deviceName(), r.deviceID(), r.level("deviceVolume"));
         }},
        {"setPersonalSynthesizerDeviceMute",
         [](S &s, const R &r) {
             emit s.sigSetPersonalSynthesizerDeviceMute(r.deviceName(), r.deviceID(), r.boolean("mute"));
         }},
        {"setStreamingSynthesizerDeviceVolume",
         [](S &s, const R &r) {
             emit s.sigSetStreamingSynthesizerDeviceVolume(r.deviceName(), r.deviceID(), r.level("deviceVolume"));
         }},
        {"setStreamingSynthesizerDeviceMute",
         [](S &s, const R &r) {
             emit s.sigSetStreamingSynthesizerDeviceMute(r.deviceName(), r.deviceID(), r.boolean("mute"));
         }},
        {"openHidDevice", [](S &s, const R &r) { emit s.sigOpenHidDevice(r.object("device")); }},
        {"closeHidDevice", [](S &s, const R &r) { emit s.sigCloseHidDevice(r.object("device")); }},
        {"writeDataToHidDevice",
         [](S &s, const R &r) { emit s.sigWriteDataToHidDevice(r.object("device"), r.array("data")); }},
        {"getInputReportFromHidDevice",
         [](S &s, const R &r) { emit s.sigGetInputReportFromHidDevice(r.object("device")); }},
        {"setGamingChatMixEnable", [](S &s, const R &r) { emit s.sigSetGamingChatMixEnable(r.boolean("enable")); }},
        {"setGamingChatMixProportion",
         [](S &s, const R &r) { emit s.sigSetGamingChatMixProportion(r.integer("gaming"), r.integer("chat")); }},
        {"getAudioSessionInfos", [](S &s, const R &) { emit s.sigGetAudioSessionInfos(); }},
        {"getDeviceAudioSessionInfos", [](S &s, const R &r) { emit s.sigGetDeviceAudioSessionInfos(r.deviceID()); }},
        {"setAppDefaultAudioEndpoint",
         [](S &s, const R &r) {
             // The selector is passed on as text; a missing or mistyped one is an output.
             emit s.sigSetAppDefaultAudioEndpoint(r.integer("appProcessID"), r.string("appName"),
                                                  r.string("audioEndpointID"), r.string("fromAudioEndpointID"),
                                                  r.string("deviceType", kOutputDevice));
         }},
        {"addOutputDevice", [](S &s, const R &r) { emit s.sigAddOutputDevice(r.string("outputDeviceName")); }},
        {"removeOutputDevice", [](S &s, const R &r) { emit s.sigRemoveOutputDevice(r.string("outputDeviceName")); }},
        {"getSystemUUID", [](S &s, const R &) { QTimer::singleShot(0, &s, &S::sendSystemUUID); }},
        {"finishSetControlMode",
         [](S &s, const R &r) {
             lumekoSoftwareMode mode;
             if (r.mode(&mode))
                 emit s.sigFinishSetControlMode(mode);
         }},
        {"addMemoryCheck", [](S &s, const R &r) { emit s.sigAddMemoryCheck(r.unsignedInteger("pid")); }},
    };
    static const QHash<QString, RequestHandler> handlers = [] {
        QHash<QString, RequestHandler> table;
        table.reserve(qsizetype(std::size(rows)));
        for (const Row &row : rows)
            table.insert(QString::fromLatin1(row.name), row.handler);
        Q_ASSERT(table.size() == qsizetype(std::size(rows)));
        return table;
    }();
    return handlers.value(event);
}

// The deferred answer to "getSystemUUID": the machine's identifier from the registry, empty when unreadable.
void WebSocketServer::sendSystemUUID()
{
    const std::unique_ptr<QSettings> settings =
        openNativeSettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography"));
    const QString guid = settings ? settings->value(QStringLiteral("MachineGuid")).toString() : QString();
    didReceiveSystemUUID(guid);
}

lumekoDeviceType WebSocketServer::routeNameToDeviceType(const QString &routeName)
{
    return lumekoChannels::typeFromFullName(routeName);
}
