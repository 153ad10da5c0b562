// The controller program's end of the control protocol: a plain WebSocket server on the loopback address.
//
// One JSON object {"event": name, "payload": object} per text frame, both ways. Requests arrive from any
// open connection and become the request signals below; events go only to the current client, the most
// recent connection, and are dropped while there is none.
//
// The definitions are split into files by concern: websocketserver.cpp (construction, listening,
// connections and the heartbeat), websocketserver_dispatch.cpp (the request table and the payload's
// value rules) and websocketserver_events.cpp (the send path and the event methods).
#pragma once

#include "lumekochannels.h"
#include "compactjson.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QTimer>

class QAbstractSocket;
class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketCorsAuthenticator;
class QWebSocketServer;

class WebSocketServer : public QObject {
    Q_OBJECT

public:
    static constexpr quint16 kDefaultPort = 24925;
    // The largest frame and the largest message a client may send; a larger one closes its connection
    // with 1009 (message too big). A request is some hundred bytes; the largest, a HID write, carries its
    // bytes as a JSON array of numbers, a few reports' worth, and even 200,000 of them stay under 1.5 MB.
    static constexpr quint64 kMaxIncomingMessageSize = 4 * 1024 * 1024;
    // How much of a connection's incoming data is read ahead of the requests being served; the rest
    // waits in the system's socket buffer, so that a client sending faster than it is served is slowed
    // down, and each connection gets its turn.
    static constexpr qint64 kReadAheadSize = 8 * 1024;
    // The most read ahead for one frame: the largest with its longest header.
    static constexpr qint64 kLargestReadAhead = qint64(kMaxIncomingMessageSize) + 14;
    // How much more of a connection is read ahead at a time while a frame larger than the room comes in.
    // The read that brings the frame's end brings what follows it too, up to the room: it stays small,
    // so that the frames after a large one are not all taken in its turn.
    static constexpr qint64 kLargeFrameStep = 64 * 1024;
    // How much may wait in the program for a connection to read it: answers and events for the current
    // client, and whatever the WebSocket writes by itself (the answers to pings, a close frame). Above it
    // the connection is read no further until half of it has been sent: its frames wait in the system's
    // socket buffers. For the current client no connection's frames are taken, since all their answers
    // would be for it: every connection waits, a new client excepted (it becomes the current client).
    static constexpr qint64 kMaxUnsentSize = 4 * 1024 * 1024;
    // A connection with this much waiting for it is closed. Frames already taken are still answered and
    // the program's own events still sent while the others wait; this keeps those bounded too.
    static constexpr qint64 kCloseUnsentSize = 4 * kMaxUnsentSize;
    // The most that all connections together may hold: what waits to be sent to them and what has been
    // read of them and not yet taken (the start of a frame, the frames of a message not yet whole). Past
    // it, connections are closed, those that hold the most first, until the rest hold three quarters of
    // it; the current client is kept while it reads what is sent to it.
    static constexpr qint64 kMaxHeldTotal = 32 * 1024 * 1024;
    // Once this much that connections held has been let go, the freed memory is given back to the system.
    static constexpr qint64 kCompactAfterReleased = 1024 * 1024;
    // How long a connection may take, from its accepting, to finish its WebSocket handshake; one that has
    // not by then (a port scanner, a stuck client) is closed.
    static constexpr int kHandshakeTimeoutMs = 5000;
    // How many connections the system keeps waiting to be accepted: while the program can accept none,
    // a new client waits among them for its turn instead of having its connection refused and tried
    // again later by its system, ever more slowly.
    static constexpr int kListenBacklog = 1024;
    // While no connection can be accepted (the program has as many open as the system lets it have), the
    // listening socket would report the same waiting connection again and again: after this many reports
    // in a row without a connection, accepting is paused for kAcceptPauseMs.
    static constexpr int kEmptyAcceptsBeforePause = 8;
    static constexpr int kAcceptPauseMs = 1000;
    // A pause that comes this long after the one before begins another episode, which is logged.
    static constexpr int kAcceptEpisodeGapMs = 10000;

    explicit WebSocketServer(QObject *parent = nullptr);
    ~WebSocketServer() override;

    // Starts listening on 127.0.0.1. On failure logs it and retries every second on a random port.
    bool startListen(quint16 port = kDefaultPort);
    bool isListening() const;
    // The port that is listened on, or 0 while not listening.
    quint16 serverPort() const;

    // Full friendly name of a virtual channel to its type; anything else gives UnknownDevice.
    static lumekoDeviceType routeNameToDeviceType(const QString &routeName);

    // Endpoint events, called directly by the controller.
    void didReceiveOutputDeviceInfos(const QJsonObject &defaultDevice, const QJsonArray &devices);
    void didReceiveInputDeviceInfos(const QJsonObject &defaultDevice, const QJsonArray &devices);
    void didReceiveDeviceMute(const QString &deviceName, const QString &deviceID, bool mute);
    void didReceiveDeviceVolume(const QString &deviceName, const QString &deviceID, int volume);
    void failedToSetDeviceMute(const QString &deviceName, const QString &deviceID, bool mute);
    void failedToSetDeviceVolume(const QString &deviceName, const QString &deviceID, int volume);
    void defaultDeviceChanged(const QString &deviceType, const QString &deviceName, const QString &deviceID);
    void deviceAdded(const QString &deviceName, const QString &deviceID);
    void deviceActive(const QString &deviceName, const QString &deviceID);
    void deviceRemoved(const QString &deviceID);
    void deviceDisabled(const QString &deviceID);
    void deviceNotPresent(const QString &deviceID);
    void deviceUnplugged(const QString &deviceID);
    void deviceControlChanged(const QString &deviceName, const QString &deviceID, bool deviceMute, int deviceVolume);

signals:
    void sigQuitApp();
    void sigGetOutputDeviceInfos();
    void sigGetInputDeviceInfos();
    void sigSetCurrentOutputDevice(QString deviceName, QString deviceID);
    void sigSetCurrentInputDevice(QString deviceName, QString deviceID);
    void sigSwitchOutputDevice(lumekoDeviceType deviceType, QString deviceName, QString deviceID);
    void sigSwitchInputDevice(lumekoDeviceType deviceType, QString deviceName, QString deviceID);
    void sigGetDeviceMute(QString deviceName, QString deviceID);
    void sigSetDeviceMute(QString deviceName, QString deviceID, bool isMute);
    void sigGetDeviceVolume(QString deviceName, QString deviceID);
    void sigSetDeviceVolume(QString deviceName, QString deviceID, uint volume);
    void sigGetInputDeviceMute(QString deviceName, QString deviceID);
    void sigSetInputDeviceMute(QString deviceName, QString deviceID, bool isMute);
    void sigGetInputDeviceVolume(QString deviceName, QString deviceID);
    void sigSetInputDeviceVolume(QString deviceName, QString deviceID, uint volume);
    void sigGetOutputDeviceMute(QString deviceName, QString deviceID);
    void sigSetOutputDeviceMute(QString deviceName, QString deviceID, bool isMute);
    void sigGetOutputDeviceVolume(QString deviceName, QString deviceID);
    void sigSetOutputDeviceVolume(QString deviceName, QString deviceID, uint volume);
    void sigIncreaseDeviceVolume(QString deviceName, QString deviceID, uint singleStep);
    void sigDecreaseDeviceVolume(QString deviceName, QString deviceID, uint singleStep);
    void sigSetControlMode(lumekoSoftwareMode mode);
    void sigSwitchPersonalSynthesizerDevice(QString deviceName, QString deviceID);
    void sigAddToPersonalSynthesizer(QString deviceName, QString deviceID, bool checked);
    void sigSetPersonalSynthesizerDeviceVolume(QString deviceName, QString deviceID, uint volume);
    void sigSetPersonalSynthesizerDeviceMute(QString deviceName, QString deviceID, bool mute);
    void sigSwitchStreamingSynthesizerDevice(QString deviceName, QString deviceID);
    void sigAddToStreamingSynthesizer(QString deviceName, QString deviceID, bool checked);
    void sigSetStreamingSynthesizerDeviceVolume(QString deviceName, QString deviceID, uint volume);
    void sigSetStreamingSynthesizerDeviceMute(QString deviceName, QString deviceID, bool mute);
    void sigSwitchMicrophoneInputDevice(QString deviceName, QString deviceID);
    void sigOpenHidDevice(QJsonObject deviceInfo);
    void sigCloseHidDevice(QJsonObject deviceInfo);
    void sigWriteDataToHidDevice(QJsonObject deviceInfo, QJsonArray dataArray);
    void sigGetInputReportFromHidDevice(QJsonObject deviceInfo);
    void sigSetGamingChatMixEnable(bool isEnable);
    void sigSetGamingChatMixProportion(int gamingMixProportion, int chatMixProportion);
    void sigGetAudioSessionInfos();
    void sigGetDeviceAudioSessionInfos(QString deviceID);
    void sigSetAppDefaultAudioEndpoint(int appProcessID, QString appName, QString audioEndpointID,
                                       QString fromAudioEndpointID, QString deviceType);
    void sigAddOutputDevice(QString outputDeviceName);
    void sigRemoveOutputDevice(QString outputDeviceName);
    void sigFinishSetControlMode(lumekoSoftwareMode mode);
    void sigAddMemoryCheck(uint pid);

public slots:
    // HID, session, optional-output and system events; reached through queued connections too.
    void unableToOpenDevice(const QJsonObject &deviceInfo, const QString &errorString);
    void deviceDidConnect(const QJsonObject &deviceInfo);
    void deviceDidDisconnect(const QJsonObject &deviceInfo);
    void receivedFromGetInputReport(const QJsonObject &deviceInfo, const QJsonArray &data, int result);
    void hidWriteResult(const QJsonObject &deviceInfo, int writeResult, const QString &errorString);
    void didReceiveAudioSessionInfos(const QJsonObject &audioSessionInfos);
    void didReceiveDeviceAudioSessionInfos(const QString &deviceID, const QJsonArray &deviceAudioSessionInfos);
    void audioSessionDisplayNameChanged(const QString &deviceID, const QString &audioEndpointID,
                                        const QString &sessionIdentifier, const QString &sessionInstanceIdentifier,
                                        int sessionProcessId, const QString &sessionProcessName,
                                        const QString &sessionDisplayName);
    void audioSessionIconPathChanged(const QString &deviceID, const QString &audioEndpointID,
                                     const QString &sessionIdentifier, const QString &sessionInstanceIdentifier,
                                     int sessionProcessId, const QString &sessionProcessName,
                                     const QString &sessionIconPath);
    void audioSessionGroupingParamChanged(const QString &deviceID, const QString &audioEndpointID,
                                          const QString &sessionIdentifier, const QString &sessionInstanceIdentifier,
                                          int sessionProcessId, const QString &sessionProcessName,
                                          const QString &oldGroupingParam, const QString &newGroupingParam);
    void audioSessionStateActive(const QString &deviceID, const QString &audioEndpointID,
                                 const QString &sessionIdentifier, const QString &sessionInstanceIdentifier,
                                 const QString &sessionGroupingParam, int sessionProcessId,
                                 const QString &sessionProcessName, const QString &sessionProcessFileIcon);
    void audioSessionStateInactive(const QString &deviceID, const QString &audioEndpointID,
                                   const QString &sessionIdentifier, const QString &sessionInstanceIdentifier,
                                   const QString &sessionGroupingParam, int sessionProcessId,
                                   const QString &sessionProcessName, const QString &sessionProcessFileIcon);
    void audioSessionStateExpired(const QString &deviceID, const QString &audioEndpointID,
                                  const QString &sessionIdentifier, const QString &sessionInstanceIdentifier,
                                  const QString &sessionGroupingParam, int sessionProcessId,
                                  const QString &sessionProcessName, const QString &sessionProcessFileIcon);
    void audioSessionDisconnected(const QString &deviceID, const QString &audioEndpointID,
                                  const QString &sessionIdentifier, const QString &sessionInstanceIdentifier,
                                  const QString &sessionGroupingParam, int sessionProcessId,
                                  const QString &sessionProcessName, const QString &disconnectReason);
    void finishSetAppDefaultAudioEndpoint(const QString &appName, const QString &audioEndpointID, bool success);
    void finishAddOutputDevice(const QString &outputDeviceName);
    void cannotAddOutputDevice(const QString &outputDeviceName);
    void finishRemoveOutputDevice(const QString &outputDeviceName);
    void cannotRemoveOutputDevice(const QString &outputDeviceName);
    void didReceiveSystemUUID(const QString &systemUUID);

private slots:
    void handleNewConnection();
    void onSocketDisconnected();
    void onBinaryMessageReceived(QByteArray message);
    void onTextMessageReceived(QString message);

protected:
    // Watches the listening socket's reports of waiting connections, to pause accepting while none can be.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Connections and the heartbeat (websocketserver.cpp).
    void acceptTcpConnections();
    QTcpSocket *tcpSocketOf(const QWebSocket *socket) const;
    struct Connection;
    Connection *connectionOf(const QObject *socket);
    void keepReading(QTcpSocket *connection);
    // Taking no frames while the current client has too much waiting for it (the send path checks after
    // every frame, reading after what the WebSocket wrote by itself), and going on once it has read; an
    // earlier client with too much waiting for it is read no further until it has read
    // (websocketserver.cpp).
    void checkUnsent();
    void checkEarlierUnsent(Connection &connection);
    void holdFrames(qint64 unsent);
    void releaseFrames();
    void releaseEarlier(Connection &connection);
    void updateHoldTimer();
    void nudgeHeldConnections();
    void onClientBytesWritten();
    // What all connections hold together (websocketserver.cpp): one connection's figure brought up to
    // date, and closing those that hold the most while the total is over kMaxHeldTotal.
    void updateHeld(Connection &connection);
    void checkHeldTotal();
    void shedConnections();
    void noteReleased(qint64 bytes);
    void compactHeap();
    // Accepting paused while no connection can be accepted, and resumed on a timer (websocketserver.cpp).
    void watchAcceptReports();
    void closeSlowHandshakes();
    void pauseAccepting();
    void resumeAccepting();
    void sendHeartbeatPing();
    void checkOrigin(QWebSocketCorsAuthenticator *authenticator);
    static quint16 randomFallbackPort();

    // The request dispatcher (websocketserver_dispatch.cpp): a request's payload read by the value rules,
    // and the function that serves a request, found by its name (null for a name that is no request).
    class Request;
    using RequestHandler = void (*)(WebSocketServer &server, const Request &request);
    static RequestHandler requestHandler(const QString &event);
    void sendSystemUUID();

    // The send path and the events' shared payloads (websocketserver_events.cpp).
    void sendEvent(const QString &event, const QJsonObject &payload);
    void sendFlatEvent(const QString &event, std::initializer_list<CompactJson::Field> payload);
    void sendText(const QString &frame);
    void sendSessionStateEvent(const QString &event, const QString &deviceID, const QString &audioEndpointID,
                               const QString &sessionIdentifier, const QString &sessionInstanceIdentifier,
                               const QString &sessionGroupingParam, int sessionProcessId,
                               const QString &sessionProcessName, const QString &sessionProcessFileIcon);

    bool m_closing = false;
    QSharedPointer<QWebSocketServer> m_server;
    // Listens and accepts for the WebSocket server, which then does the opening handshake: its sockets
    // can be set up first. A child of the WebSocket server, so that the two go together.
    QTcpServer *m_listener = nullptr;
    quint16 m_port = kDefaultPort;
    QPointer<QWebSocket> m_client;
    QMutex m_mutex;
    // A WebSocket connection: its TCP socket, whose reading is held and released, and its WebSocket.
    // The socket is kept as what it still is while it is destroyed, when its end is reported.
    struct Connection {
        QPointer<QAbstractSocket> socket;
        QPointer<QWebSocket> webSocket;
        // An earlier client (not the current one) with more than kMaxUnsentSize waiting for it: it is read
        // no further until half of it has been sent.
        bool held = false;
        // Whether that wait has been logged: once for each connection.
        bool loggedWait = false;
        // What it held when last looked at: what waits to be sent to it, what has been read of it and not
        // yet taken, and the frames of a message not yet whole (shared with the handler that counts them).
        qint64 bytesHeld = 0;
        QSharedPointer<qint64> partialMessage;
        // Closed for what all connections held together; its end is still to be reported.
        bool shed = false;
    };
    QList<Connection> m_connections;
    // No connection's frames are taken: the current client has more than kMaxUnsentSize waiting for it.
    bool m_holding = false;
    // The last client the program waited for, so that the wait is logged once for each.
    QPointer<QWebSocket> m_loggedWait;
    // While any connection is held: Qt closes a connection whose frame has been only partly there for
    // 5 s, so each held one that waits with the start of a frame is read one more byte every second.
    QTimer m_holdTimer;
    // The connections that have not finished their handshake, each with when it was accepted (on
    // m_clock), and the timer that closes those that take too long.
    // Kept as what it still is while it is destroyed (a socket that goes reports its end on the way).
    struct Handshaking {
        QPointer<QObject> socket;
        qint64 acceptedAt = 0;
    };
    QList<Handshaking> m_handshaking;
    QList<QPointer<QObject>> m_closedHandshakes;
    QElapsedTimer m_clock;
    QTimer m_handshakeTimer;
    // The sum of the connections' bytesHeld; while connections are being closed for it, how many have been
    // and whether that has been logged.
    qint64 m_heldTotal = 0;
    bool m_shedding = false;
    int m_shedCount = 0;
    // What connections held and let go since the freed memory was last given back, and the timer that
    // gives it back once their objects are gone.
    qint64 m_releasedSinceCompact = 0;
    QTimer m_compactTimer;
    // The listening socket's notifier, watched for reports that bring no connection; how many came in a
    // row, whether the last one brought one, and the pause that follows, with when the last one began.
    QPointer<QObject> m_acceptNotifier;
    int m_emptyAccepts = 0;
    bool m_acceptedSinceReport = true;
    QTimer m_acceptResumeTimer;
    QElapsedTimer m_lastAcceptPause;
    // Last, so that it goes first: whatever its end sets off still finds the mutex and the client guard.
    QTimer m_heartbeatTimer;
};
