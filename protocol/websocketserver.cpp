#include "websocketserver.h"

#include "compactjson.h"

#include "nativesettings.h"

#include <QDebug>
#include <QHostAddress>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QRandomGenerator64>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include <climits>
#include <cmath>

namespace {

const QString kOutputDevice = QStringLiteral("outputDevice");
const QString kInputDevice = QStringLiteral("inputDevice");

// Payload values: a missing or mistyped value reads as the type's empty value.
QString readString(const QJsonObject &payload, const QString &key)
{
    const QJsonValue value = payload.value(key);
    return value.isString() ? value.toString() : QString();
}

int readInt(const QJsonObject &payload, const QString &key)
{
    const QJsonValue value = payload.value(key);
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number || number < double(INT_MIN) || number > double(INT_MAX))
        return 0;
    return static_cast<int>(number);
}

uint readUnsigned(const QJsonObject &payload, const QString &key)
{
    return static_cast<uint>(readInt(payload, key));
}

// A volume or a volume step: a negative one reads as 0, so that it can never wrap round to a loud one.
uint readLevel(const QJsonObject &payload, const QString &key)
{
    return static_cast<uint>(qMax(0, readInt(payload, key)));
}

bool readBool(const QJsonObject &payload, const QString &key)
{
    const QJsonValue value = payload.value(key);
    return value.isBool() && value.toBool();
}

QJsonObject readObject(const QJsonObject &payload, const QString &key)
{
    return payload.value(key).toObject();
}

QJsonArray readArray(const QJsonObject &payload, const QString &key)
{
    return payload.value(key).toArray();
}

// "NormalMode" or "StreamerMode"; false for any other text.
bool readMode(const QString &text, lumekoSoftwareMode *mode)
{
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

// Native clients send no origin; a browser's page may connect only when it is a local file or is served
// by this machine. "null" (sandboxed frames, data: pages) and every other scheme are refused.
bool isAllowedOrigin(const QString &origin)
{
    if (origin.isEmpty())
        return true;
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("file"))
        return true;
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    const QString host = url.host().toLower();
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

} // namespace

WebSocketServer::WebSocketServer(QObject *parent)
    : QObject(parent),
      m_server(new QWebSocketServer(QStringLiteral("lumekoWebSocketServer"), QWebSocketServer::NonSecureMode)),
      m_listener(new QTcpServer(m_server.data())),
      m_heartbeatTimer(this)
{
    connect(m_listener, &QTcpServer::newConnection, this, &WebSocketServer::acceptTcpConnections);
    m_heartbeatTimer.setObjectName(QStringLiteral("heartbeatTimer"));
    m_heartbeatTimer.setTimerType(Qt::PreciseTimer);
    m_heartbeatTimer.setInterval(5000);
    m_heartbeatTimer.setSingleShot(false);
    connect(m_server.data(), &QWebSocketServer::newConnection, this, &WebSocketServer::handleNewConnection);
    connect(m_server.data(), &QWebSocketServer::originAuthenticationRequired, this, &WebSocketServer::checkOrigin,
            Qt::DirectConnection);
    connect(&m_heartbeatTimer, &QTimer::timeout, this, &WebSocketServer::sendHeartbeatPing);
}

WebSocketServer::~WebSocketServer()
{
    m_closing = true;
    // Closed here rather than with the members, so that a socket that reports its end while the server goes
    // away still finds the mutex and the timer alive; senders see the flag and send nothing.
    m_heartbeatTimer.stop();
    m_server.reset();
    m_listener = nullptr;  // went with the WebSocket server
}

bool WebSocketServer::startListen(quint16 port)
{
    if (m_closing || !m_server)
        return false;
    if (m_listener->isListening())
        return true;
    m_port = port;
    if (m_listener->listen(QHostAddress(QHostAddress::LocalHost), m_port)) {
        m_port = m_listener->serverPort();
        qInfo() << "WebSocket server listening with port" << m_port;
        return true;
    }
    qCritical() << "Faild to listen plugin websocket server with port" << m_port << "because of"
                << m_listener->errorString();
    quint16 next = randomFallbackPort();
    while (next == m_port)
        next = randomFallbackPort();
    m_port = next;
    QTimer::singleShot(1000, m_server.data(), [this] { startListen(m_port); });
    return false;
}

bool WebSocketServer::isListening() const
{
    return m_server && m_listener->isListening();
}

quint16 WebSocketServer::serverPort() const
{
    return isListening() ? m_listener->serverPort() : 0;
}

quint16 WebSocketServer::randomFallbackPort()
{
    static const char digits[] = "0123456789";
    for (;;) {
        const int length = QRandomGenerator64::global()->bounded(2) == 0 ? 4 : 5;
        QString text;
        for (int i = 0; i < length; ++i)
            text += QLatin1Char(digits[QRandomGenerator64::global()->bounded(10)]);
        bool ok = false;
        const quint16 port = text.toUShort(&ok);  // above 65535 is not a number: 0
        if (ok && port >= 1024)
            return port;
    }
}

lumekoDeviceType WebSocketServer::routeNameToDeviceType(const QString &routeName)
{
    return lumekoChannels::typeFromFullName(routeName);
}

void WebSocketServer::checkOrigin(QWebSocketCorsAuthenticator *authenticator)
{
    const bool allowed = isAllowedOrigin(authenticator->origin());
    authenticator->setAllowed(allowed);
    if (!allowed)
        qWarning() << "WebSocketServer refused a connection from origin" << authenticator->origin();
}

// Every answer and event goes to the newest connection, while the client's acknowledgements may travel
// on older ones: without the low-delay option a small frame would wait for the one before it to be
// acknowledged, which a client delays.
void WebSocketServer::acceptTcpConnections()
{
    while (QTcpSocket *socket = m_listener->nextPendingConnection()) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_server->handleConnection(socket);
    }
}

QTcpSocket *WebSocketServer::tcpSocketOf(const QWebSocket *socket) const
{
    const QList<QTcpSocket *> sockets = m_listener->findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    for (QTcpSocket *candidate : sockets) {
        if (candidate->peerPort() == socket->peerPort() && candidate->peerAddress() == socket->peerAddress() &&
            candidate->localPort() == socket->localPort())
            return candidate;
    }
    return nullptr;
}

// Runs once the WebSocket has taken every whole frame from what was read ahead; what is left is the start
// of a frame, which is taken only once it is there in full.
void WebSocketServer::keepReading(QTcpSocket *connection)
{
    const qint64 left = connection->bytesAvailable();
    const qint64 size = connection->readBufferSize();
    qint64 wanted = kReadAheadSize;
    if (left >= size)
        wanted = qMin(size * 2, kLargestReadAhead);  // a frame larger than the room: more room, up to the largest
    else if (left > 0)
        wanted = size;  // a frame on its way in keeps the room it has
    // A socket stops reading while its buffer is full and starts again only once it is empty: a frame
    // that is only partly there would wait for ever. Setting a size starts reading again when there is room.
    if (left > 0 && wanted == size)
        connection->setReadBufferSize(0);
    connection->setReadBufferSize(wanted);
}

void WebSocketServer::handleNewConnection()
{
    QMutexLocker locker(&m_mutex);
    QWebSocket *socket = m_server->nextPendingConnection();
    if (!socket)
        return;
    // A frame or message larger than any request closes the connection with 1009 (message too big).
    socket->setMaxAllowedIncomingFrameSize(kMaxIncomingMessageSize);
    socket->setMaxAllowedIncomingMessageSize(kMaxIncomingMessageSize);
    // Read ahead only so much: a client that sends faster than it is served waits in its turn, and the
    // others, a new one too, are served meanwhile.
    if (QTcpSocket *connection = tcpSocketOf(socket)) {
        socket->setReadBufferSize(kReadAheadSize);
        // Queued after the socket's own handling of the same data, connected before this.
        connect(connection, &QIODevice::readyRead, connection, [connection] { keepReading(connection); },
                Qt::QueuedConnection);
    }
    // An earlier client stays open and may still send requests; answers go to the newest one only.
    m_client = socket;
    connect(this, &QObject::destroyed, socket, &QObject::deleteLater);
    connect(socket, &QWebSocket::disconnected, this, &WebSocketServer::onSocketDisconnected);
    connect(socket, &QWebSocket::textMessageReceived, this, &WebSocketServer::onTextMessageReceived);
    connect(socket, &QWebSocket::pong, this, [](quint64, const QByteArray &) {});
    m_heartbeatTimer.start();
}

void WebSocketServer::onSocketDisconnected()
{
    QMutexLocker locker(&m_mutex);
    auto *socket = qobject_cast<QWebSocket *>(sender());
    if (!socket)
        return;
    if (socket->closeCode() != QWebSocketProtocol::CloseCodeNormal)
        qCritical() << "WebSocketServer::onSocketDisconnected" << socket << int(socket->closeCode())
                    << socket->closeReason();
    // An older connection that leaves takes nothing from the current client.
    if (socket == m_client) {
        m_heartbeatTimer.stop();
        m_client.clear();
    }
    socket->deleteLater();
}

void WebSocketServer::onBinaryMessageReceived(QByteArray message)
{
    Q_UNUSED(message)
}

void WebSocketServer::sendHeartbeatPing()
{
    if (m_client && m_client->isValid())
        m_client->ping(QByteArray());
}

void WebSocketServer::sendText(const QString &frame)
{
    QMutexLocker locker(&m_mutex);
    if (m_closing || !m_client)
        return;
    m_client->sendTextMessage(frame);
}

// Events are written only when there is a client to receive them.
void WebSocketServer::sendEvent(const QString &event, const QJsonObject &payload)
{
    QMutexLocker locker(&m_mutex);
    if (m_closing || !m_client)
        return;
    m_client->sendTextMessage(CompactJson::eventFrame(event, payload));
}

void WebSocketServer::sendFlatEvent(const QString &event, std::initializer_list<CompactJson::Field> payload)
{
    QMutexLocker locker(&m_mutex);
    if (m_closing || !m_client)
        return;
    m_client->sendTextMessage(CompactJson::eventFrame(event, payload));
}

void WebSocketServer::sendSystemUUID()
{
    const std::unique_ptr<QSettings> settings =
        openNativeSettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography"));
    const QString guid = settings ? settings->value(QStringLiteral("MachineGuid")).toString() : QString();
    didReceiveSystemUUID(guid);
}

void WebSocketServer::onTextMessageReceived(QString message)
{
    const QJsonObject envelope = QJsonDocument::fromJson(message.toUtf8()).object();
    const QJsonValue eventValue = envelope.value(QStringLiteral("event"));
    const QString event = eventValue.isString() ? eventValue.toString() : QString();
    const QJsonObject payload = envelope.value(QStringLiteral("payload")).toObject();
    if (event.isEmpty())
        return;

    const auto name = [&payload] { return readString(payload, QStringLiteral("deviceName")); };
    const auto id = [&payload] { return readString(payload, QStringLiteral("deviceID")); };
    const QString selector = readString(payload, QStringLiteral("deviceType"));

    if (event == QLatin1String("heartbeat")) {
        // The most frequent frame by far; its text never changes, so it is serialised once.
        static const QString answer = QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("event"), QStringLiteral("heartbeat")}})
                .toJson(QJsonDocument::Compact));
        sendText(answer);
    } else if (event == QLatin1String("quitApp")) {
        emit sigQuitApp();
    } else if (event == QLatin1String("getSettings") || event == QLatin1String("setSettings") ||
               event == QLatin1String("getGlobalSettings") || event == QLatin1String("setGlobalSettings")) {
        // Known to the client's protocol; this program keeps no such settings.
    } else if (event == QLatin1String("getOutputDeviceInfos")) {
        emit sigGetOutputDeviceInfos();
    } else if (event == QLatin1String("getInputDeviceInfos")) {
        emit sigGetInputDeviceInfos();
    } else if (event == QLatin1String("switchDevice")) {
        const lumekoDeviceType type = routeNameToDeviceType(readString(payload, QStringLiteral("routeDeviceName")));
        if (selector == kOutputDevice)
            emit sigSwitchOutputDevice(type, name(), id());
        else if (selector == kInputDevice)
            emit sigSwitchInputDevice(type, name(), id());
    } else if (event == QLatin1String("setCurrentDevice")) {
        if (selector == kOutputDevice)
            emit sigSetCurrentOutputDevice(name(), id());
        else if (selector == kInputDevice)
            emit sigSetCurrentInputDevice(name(), id());
    } else if (event == QLatin1String("getDeviceMute")) {
        if (selector == kOutputDevice)
            emit sigGetOutputDeviceMute(name(), id());
        else if (selector == kInputDevice)
            emit sigGetInputDeviceMute(name(), id());
        else
            emit sigGetDeviceMute(name(), id());
    } else if (event == QLatin1String("setDeviceMute")) {
        const bool mute = readBool(payload, QStringLiteral("deviceMute"));
        if (selector == kOutputDevice)
            emit sigSetOutputDeviceMute(name(), id(), mute);
        else if (selector == kInputDevice)
            emit sigSetInputDeviceMute(name(), id(), mute);
        else
            emit sigSetDeviceMute(name(), id(), mute);
    } else if (event == QLatin1String("getDeviceVolume")) {
        if (selector == kOutputDevice)
            emit sigGetOutputDeviceVolume(name(), id());
        else if (selector == kInputDevice)
            emit sigGetInputDeviceVolume(name(), id());
        else
            emit sigGetDeviceVolume(name(), id());
    } else if (event == QLatin1String("setDeviceVolume")) {
        const uint volume = readLevel(payload, QStringLiteral("deviceVolume"));
        if (selector == kOutputDevice)
            emit sigSetOutputDeviceVolume(name(), id(), volume);
        else if (selector == kInputDevice)
            emit sigSetInputDeviceVolume(name(), id(), volume);
        else
            emit sigSetDeviceVolume(name(), id(), volume);
    } else if (event == QLatin1String("increaseDeviceVolume")) {
        emit sigIncreaseDeviceVolume(name(), id(), readLevel(payload, QStringLiteral("singleStep")));
    } else if (event == QLatin1String("decreaseDeviceVolume")) {
        emit sigDecreaseDeviceVolume(name(), id(), readLevel(payload, QStringLiteral("singleStep")));
    } else if (event == QLatin1String("setControlMode")) {
        lumekoSoftwareMode mode;
        if (readMode(readString(payload, QStringLiteral("mode")), &mode))
            emit sigSetControlMode(mode);
    } else if (event == QLatin1String("switchPersonalSynthesizerDevice")) {
        emit sigSwitchPersonalSynthesizerDevice(name(), id());
    } else if (event == QLatin1String("addToPersonalSynthesizer")) {
        emit sigAddToPersonalSynthesizer(name(), id(), readBool(payload, QStringLiteral("checked")));
    } else if (event == QLatin1String("switchStreamingSynthesizerDevice")) {
        emit sigSwitchStreamingSynthesizerDevice(name(), id());
    } else if (event == QLatin1String("addToStreamingSynthesizer")) {
        emit sigAddToStreamingSynthesizer(name(), id(), readBool(payload, QStringLiteral("checked")));
    } else if (event == QLatin1String("switchMicrophoneInputDevice")) {
        emit sigSwitchMicrophoneInputDevice(name(), id());
    } else if (event == QLatin1String("setPersonalSynthesizerDeviceVolume")) {
        emit sigSetPersonalSynthesizerDeviceVolume(name(), id(), readLevel(payload, QStringLiteral("deviceVolume")));
    } else if (event == QLatin1String("setPersonalSynthesizerDeviceMute")) {
        emit sigSetPersonalSynthesizerDeviceMute(name(), id(), readBool(payload, QStringLiteral("mute")));
    } else if (event == QLatin1String("setStreamingSynthesizerDeviceVolume")) {
        emit sigSetStreamingSynthesizerDeviceVolume(name(), id(),
                                                    readLevel(payload, QStringLiteral("deviceVolume")));
    } else if (event == QLatin1String("setStreamingSynthesizerDeviceMute")) {
        emit sigSetStreamingSynthesizerDeviceMute(name(), id(), readBool(payload, QStringLiteral("mute")));
    } else if (event == QLatin1String("openHidDevice")) {
        emit sigOpenHidDevice(readObject(payload, QStringLiteral("device")));
    } else if (event == QLatin1String("closeHidDevice")) {
        emit sigCloseHidDevice(readObject(payload, QStringLiteral("device")));
    } else if (event == QLatin1String("writeDataToHidDevice")) {
        emit sigWriteDataToHidDevice(readObject(payload, QStringLiteral("device")),
                                     readArray(payload, QStringLiteral("data")));
    } else if (event == QLatin1String("getInputReportFromHidDevice")) {
        emit sigGetInputReportFromHidDevice(readObject(payload, QStringLiteral("device")));
    } else if (event == QLatin1String("setGamingChatMixEnable")) {
        emit sigSetGamingChatMixEnable(readBool(payload, QStringLiteral("enable")));
    } else if (event == QLatin1String("setGamingChatMixProportion")) {
        emit sigSetGamingChatMixProportion(readInt(payload, QStringLiteral("gaming")),
                                           readInt(payload, QStringLiteral("chat")));
    } else if (event == QLatin1String("getAudioSessionInfos")) {
        emit sigGetAudioSessionInfos();
    } else if (event == QLatin1String("getDeviceAudioSessionInfos")) {
        emit sigGetDeviceAudioSessionInfos(id());
    } else if (event == QLatin1String("setAppDefaultAudioEndpoint")) {
        const QJsonValue typeValue = payload.value(QStringLiteral("deviceType"));
        emit sigSetAppDefaultAudioEndpoint(readInt(payload, QStringLiteral("appProcessID")),
                                           readString(payload, QStringLiteral("appName")),
                                           readString(payload, QStringLiteral("audioEndpointID")),
                                           readString(payload, QStringLiteral("fromAudioEndpointID")),
                                           typeValue.isString() ? typeValue.toString() : kOutputDevice);
    } else if (event == QLatin1String("addOutputDevice")) {
        emit sigAddOutputDevice(readString(payload, QStringLiteral("outputDeviceName")));
    } else if (event == QLatin1String("removeOutputDevice")) {
        emit sigRemoveOutputDevice(readString(payload, QStringLiteral("outputDeviceName")));
    } else if (event == QLatin1String("getSystemUUID")) {
        QTimer::singleShot(0, this, &WebSocketServer::sendSystemUUID);
    } else if (event == QLatin1String("finishSetControlMode")) {
        lumekoSoftwareMode mode;
        if (readMode(readString(payload, QStringLiteral("mode")), &mode))
            emit sigFinishSetControlMode(mode);
    } else if (event == QLatin1String("addMemoryCheck")) {
        emit sigAddMemoryCheck(readUnsigned(payload, QStringLiteral("pid")));
    }
}

// Endpoint events.

void WebSocketServer::didReceiveOutputDeviceInfos(const QJsonObject &defaultDevice, const QJsonArray &devices)
{
    sendEvent(QStringLiteral("didReceiveOutputDeviceInfos"),
              {{QStringLiteral("defaultDevice"), defaultDevice}, {QStringLiteral("outputDevice"), devices}});
}

void WebSocketServer::didReceiveInputDeviceInfos(const QJsonObject &defaultDevice, const QJsonArray &devices)
{
    sendEvent(QStringLiteral("didReceiveInputDeviceInfos"),
              {{QStringLiteral("defaultDevice"), defaultDevice}, {QStringLiteral("inputDevice"), devices}});
}

void WebSocketServer::didReceiveDeviceMute(const QString &deviceName, const QString &deviceID, bool mute)
{
    sendFlatEvent(QStringLiteral("didReceiveDeviceMute"),
                  {{"deviceName", deviceName}, {"deviceID", deviceID}, {"deviceMute", mute}});
}

void WebSocketServer::didReceiveDeviceVolume(const QString &deviceName, const QString &deviceID, int volume)
{
    sendFlatEvent(QStringLiteral("didReceiveDeviceVolume"),
                  {{"deviceName", deviceName}, {"deviceID", deviceID}, {"deviceVolume", volume}});
}

void WebSocketServer::failedToSetDeviceMute(const QString &deviceName, const QString &deviceID, bool mute)
{
    sendFlatEvent(QStringLiteral("failedToSetDeviceMute"),
                  {{"deviceName", deviceName}, {"deviceID", deviceID}, {"deviceMute", mute}});
}

void WebSocketServer::failedToSetDeviceVolume(const QString &deviceName, const QString &deviceID, int volume)
{
    sendFlatEvent(QStringLiteral("failedToSetDeviceVolume"),
                  {{"deviceName", deviceName}, {"deviceID", deviceID}, {"deviceVolume", volume}});
}

void WebSocketServer::defaultDeviceChanged(const QString &deviceType, const QString &deviceName,
                                           const QString &deviceID)
{
    sendEvent(QStringLiteral("defaultDeviceChanged"), {{QStringLiteral("deviceType"), deviceType},
                                                       {QStringLiteral("deviceName"), deviceName},
                                                       {QStringLiteral("deviceID"), deviceID}});
}

void WebSocketServer::deviceAdded(const QString &deviceName, const QString &deviceID)
{
    sendEvent(QStringLiteral("deviceAdded"),
              {{QStringLiteral("deviceName"), deviceName}, {QStringLiteral("deviceID"), deviceID}});
}

void WebSocketServer::deviceActive(const QString &deviceName, const QString &deviceID)
{
    sendEvent(QStringLiteral("deviceActive"),
              {{QStringLiteral("deviceName"), deviceName}, {QStringLiteral("deviceID"), deviceID}});
}

void WebSocketServer::deviceRemoved(const QString &deviceID)
{
    sendEvent(QStringLiteral("deviceRemoved"), {{QStringLiteral("deviceID"), deviceID}});
}

void WebSocketServer::deviceDisabled(const QString &deviceID)
{
    sendEvent(QStringLiteral("deviceDisabled"), {{QStringLiteral("deviceID"), deviceID}});
}

void WebSocketServer::deviceNotPresent(const QString &deviceID)
{
    sendEvent(QStringLiteral("deviceNotPresent"), {{QStringLiteral("deviceID"), deviceID}});
}

void WebSocketServer::deviceUnplugged(const QString &deviceID)
{
    sendEvent(QStringLiteral("deviceUnplugged"), {{QStringLiteral("deviceID"), deviceID}});
}

void WebSocketServer::deviceControlChanged(const QString &deviceName, const QString &deviceID, bool deviceMute,
                                           int deviceVolume)
{
    sendFlatEvent(QStringLiteral("deviceControlChanged"),
                  {{"deviceName", deviceName}, {"deviceID", deviceID}, {"deviceMute", deviceMute}, {"deviceVolume", deviceVolume}});
}

// HID events.

void WebSocketServer::unableToOpenDevice(const QJsonObject &deviceInfo, const QString &errorString)
{
    sendEvent(QStringLiteral("unableToOpenDevice"),
              {{QStringLiteral("device"), deviceInfo}, {QStringLiteral("errorString"), errorString}});
}

void WebSocketServer::deviceDidConnect(const QJsonObject &deviceInfo)
{
    sendEvent(QStringLiteral("deviceDidConnect"), {{QStringLiteral("device"), deviceInfo}});
}

void WebSocketServer::deviceDidDisconnect(const QJsonObject &deviceInfo)
{
    sendEvent(QStringLiteral("deviceDidDisconnect"), {{QStringLiteral("device"), deviceInfo}});
}

void WebSocketServer::receivedFromGetInputReport(const QJsonObject &deviceInfo, const QJsonArray &data, int result)
{
    sendEvent(QStringLiteral("receivedFromGetInputReport"), {{QStringLiteral("device"), deviceInfo},
                                                             {QStringLiteral("data"), data},
                                                             {QStringLiteral("result"), result}});
}

void WebSocketServer::hidWriteResult(const QJsonObject &deviceInfo, int writeResult, const QString &errorString)
{
    sendEvent(QStringLiteral("hidWriteResult"), {{QStringLiteral("device"), deviceInfo},
                                                 {QStringLiteral("writeResult"), writeResult},
                                                 {QStringLiteral("errorString"), errorString}});
}

// Session events.

namespace {

// The keys every per-session event carries; each event adds its own.
QJsonObject sessionPayload(const QString &deviceID, const QString &audioEndpointID, const QString &sessionIdentifier,
                           const QString &sessionInstanceIdentifier, int sessionProcessId,
                           const QString &sessionProcessName)
{
    return {{QStringLiteral("deviceID"), deviceID},
            {QStringLiteral("audioEndpointID"), audioEndpointID},
            {QStringLiteral("sessionIdentifier"), sessionIdentifier},
            {QStringLiteral("sessionInstanceIdentifier"), sessionInstanceIdentifier},
            {QStringLiteral("sessionProcessId"), sessionProcessId},
            {QStringLiteral("sessionProcessName"), sessionProcessName}};
}

} // namespace

void WebSocketServer::didReceiveAudioSessionInfos(const QJsonObject &audioSessionInfos)
{
    sendEvent(QStringLiteral("didReceiveAudioSessionInfos"), {{QStringLiteral("audioSessionInfos"), audioSessionInfos}});
}

void WebSocketServer::didReceiveDeviceAudioSessionInfos(const QString &deviceID,
                                                        const QJsonArray &deviceAudioSessionInfos)
{
    sendEvent(QStringLiteral("didReceiveDeviceAudioSessionInfos"),
              {{QStringLiteral("deviceID"), deviceID},
               {QStringLiteral("deviceAudioSessionInfos"), deviceAudioSessionInfos}});
}

void WebSocketServer::audioSessionDisplayNameChanged(const QString &deviceID, const QString &audioEndpointID,
                                                     const QString &sessionIdentifier,
                                                     const QString &sessionInstanceIdentifier, int sessionProcessId,
                                                     const QString &sessionProcessName,
                                                     const QString &sessionDisplayName)
{
    QJsonObject payload = sessionPayload(deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                         sessionProcessId, sessionProcessName);
    payload.insert(QStringLiteral("sessionDisplayName"), sessionDisplayName);
    sendEvent(QStringLiteral("audioSessionDisplayNameChanged"), payload);
}

void WebSocketServer::audioSessionIconPathChanged(const QString &deviceID, const QString &audioEndpointID,
                                                  const QString &sessionIdentifier,
                                                  const QString &sessionInstanceIdentifier, int sessionProcessId,
                                                  const QString &sessionProcessName, const QString &sessionIconPath)
{
    QJsonObject payload = sessionPayload(deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                         sessionProcessId, sessionProcessName);
    payload.insert(QStringLiteral("sessionIconPath"), sessionIconPath);
    sendEvent(QStringLiteral("audioSessionIconPathChanged"), payload);
}

void WebSocketServer::audioSessionGroupingParamChanged(const QString &deviceID, const QString &audioEndpointID,
                                                       const QString &sessionIdentifier,
                                                       const QString &sessionInstanceIdentifier, int sessionProcessId,
                                                       const QString &sessionProcessName,
                                                       const QString &oldGroupingParam,
                                                       const QString &newGroupingParam)
{
    QJsonObject payload = sessionPayload(deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                         sessionProcessId, sessionProcessName);
    payload.insert(QStringLiteral("sessionOldGroupingParam"), oldGroupingParam);
    payload.insert(QStringLiteral("sessionNewGroupingParam"), newGroupingParam);
    sendEvent(QStringLiteral("audioSessionGroupingParamChanged"), payload);
}

void WebSocketServer::sendSessionStateEvent(const QString &event, const QString &deviceID,
                                            const QString &audioEndpointID, const QString &sessionIdentifier,
                                            const QString &sessionInstanceIdentifier,
                                            const QString &sessionGroupingParam, int sessionProcessId,
                                            const QString &sessionProcessName,
                                            const QString &sessionProcessFileIcon)
{
    QJsonObject payload = sessionPayload(deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                         sessionProcessId, sessionProcessName);
    payload.insert(QStringLiteral("sessionGroupingParam"), sessionGroupingParam);
    payload.insert(QStringLiteral("sessionProcessFileIcon"), sessionProcessFileIcon);
    sendEvent(event, payload);
}

void WebSocketServer::audioSessionStateActive(const QString &deviceID, const QString &audioEndpointID,
                                              const QString &sessionIdentifier,
                                              const QString &sessionInstanceIdentifier,
                                              const QString &sessionGroupingParam, int sessionProcessId,
                                              const QString &sessionProcessName,
                                              const QString &sessionProcessFileIcon)
{
    sendSessionStateEvent(QStringLiteral("audioSessionStateActive"), deviceID, audioEndpointID, sessionIdentifier,
                          sessionInstanceIdentifier, sessionGroupingParam, sessionProcessId, sessionProcessName,
                          sessionProcessFileIcon);
}

void WebSocketServer::audioSessionStateInactive(const QString &deviceID, const QString &audioEndpointID,
                                                const QString &sessionIdentifier,
                                                const QString &sessionInstanceIdentifier,
                                                const QString &sessionGroupingParam, int sessionProcessId,
                                                const QString &sessionProcessName,
                                                const QString &sessionProcessFileIcon)
{
    sendSessionStateEvent(QStringLiteral("audioSessionStateInactive"), deviceID, audioEndpointID, sessionIdentifier,
                          sessionInstanceIdentifier, sessionGroupingParam, sessionProcessId, sessionProcessName,
                          sessionProcessFileIcon);
}

void WebSocketServer::audioSessionStateExpired(const QString &deviceID, const QString &audioEndpointID,
                                               const QString &sessionIdentifier,
                                               const QString &sessionInstanceIdentifier,
                                               const QString &sessionGroupingParam, int sessionProcessId,
                                               const QString &sessionProcessName,
                                               const QString &sessionProcessFileIcon)
{
    sendSessionStateEvent(QStringLiteral("audioSessionStateExpired"), deviceID, audioEndpointID, sessionIdentifier,
                          sessionInstanceIdentifier, sessionGroupingParam, sessionProcessId, sessionProcessName,
                          sessionProcessFileIcon);
}

void WebSocketServer::audioSessionDisconnected(const QString &deviceID, const QString &audioEndpointID,
                                               const QString &sessionIdentifier,
                                               const QString &sessionInstanceIdentifier,
                                               const QString &sessionGroupingParam, int sessionProcessId,
                                               const QString &sessionProcessName, const QString &disconnectReason)
{
    QJsonObject payload = sessionPayload(deviceID, audioEndpointID, sessionIdentifier, sessionInstanceIdentifier,
                                         sessionProcessId, sessionProcessName);
    payload.insert(QStringLiteral("sessionGroupingParam"), sessionGroupingParam);
    payload.insert(QStringLiteral("disconnectReason"), disconnectReason);
    sendEvent(QStringLiteral("audioSessionDisconnected"), payload);
}

void WebSocketServer::finishSetAppDefaultAudioEndpoint(const QString &appName, const QString &audioEndpointID,
                                                       bool success)
{
    sendEvent(QStringLiteral("finishSetAppDefaultAudioEndpoint"), {{QStringLiteral("appName"), appName},
                                                                   {QStringLiteral("audioEndpointID"), audioEndpointID},
                                                                   {QStringLiteral("success"), success}});
}

// Optional-output and system events.

void WebSocketServer::finishAddOutputDevice(const QString &outputDeviceName)
{
    sendEvent(QStringLiteral("finishAddOutputDevice"), {{QStringLiteral("outputDeviceName"), outputDeviceName}});
}

void WebSocketServer::cannotAddOutputDevice(const QString &outputDeviceName)
{
    sendEvent(QStringLiteral("cannotAddOutputDevice"), {{QStringLiteral("outputDeviceName"), outputDeviceName}});
}

void WebSocketServer::finishRemoveOutputDevice(const QString &outputDeviceName)
{
    sendEvent(QStringLiteral("finishRemoveOutputDevice"), {{QStringLiteral("outputDeviceName"), outputDeviceName}});
}

void WebSocketServer::cannotRemoveOutputDevice(const QString &outputDeviceName)
{
    sendEvent(QStringLiteral("cannotRemoveOutputDevice"), {{QStringLiteral("outputDeviceName"), outputDeviceName}});
}

void WebSocketServer::didReceiveSystemUUID(const QString &systemUUID)
{
    sendEvent(QStringLiteral("didReceiveSystemUUID"), {{QStringLiteral("systemUUID"), systemUUID}});
}
