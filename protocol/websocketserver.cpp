// The server's connection half: construction, listening with its fallback port, the origin check,
// accepting and setting up connections, the current client and the heartbeat.
#include "websocketserver.h"

#include "clienttext.h"
#include "winplatform.h"

#include <QDebug>
#include <QEvent>
#include <QHostAddress>
#include <QMutexLocker>
#include <QRandomGenerator64>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include <algorithm>

namespace {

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
      m_holdTimer(this),
      m_handshakeTimer(this),
      m_compactTimer(this),
      m_acceptResumeTimer(this),
      m_heartbeatTimer(this)
{
    connect(m_listener, &QTcpServer::newConnection, this, &WebSocketServer::acceptTcpConnections);
    m_clock.start();
    m_handshakeTimer.setInterval(500);
    connect(&m_handshakeTimer, &QTimer::timeout, this, &WebSocketServer::closeSlowHandshakes);
    m_compactTimer.setSingleShot(true);
    m_compactTimer.setInterval(1000);
    connect(&m_compactTimer, &QTimer::timeout, this, &WebSocketServer::compactHeap);
    m_acceptResumeTimer.setSingleShot(true);
    m_acceptResumeTimer.setInterval(kAcceptPauseMs);
    connect(&m_acceptResumeTimer, &QTimer::timeout, this, &WebSocketServer::resumeAccepting);
    m_holdTimer.setInterval(1000);
    connect(&m_holdTimer, &QTimer::timeout, this, &WebSocketServer::nudgeHeldConnections);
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
    m_holdTimer.stop();
    m_handshakeTimer.stop();
    m_compactTimer.stop();
    m_acceptResumeTimer.stop();
    if (m_acceptNotifier)
        m_acceptNotifier->removeEventFilter(this);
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
    m_listener->setListenBacklogSize(kListenBacklog);
    if (m_listener->listen(QHostAddress(QHostAddress::LocalHost), m_port)) {
        m_port = m_listener->serverPort();
        qInfo() << "WebSocket server listening with port" << m_port;
        watchAcceptReports();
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

void WebSocketServer::checkOrigin(QWebSocketCorsAuthenticator *authenticator)
{
    const bool allowed = isAllowedOrigin(authenticator->origin());
    authenticator->setAllowed(allowed);
    if (!allowed)
        qWarning() << "WebSocketServer refused a connection from origin" << ClientText(authenticator->origin());
}

// Every answer and event goes to the newest connection, while the client's acknowledgements may travel
// on older ones: without the low-delay option a small frame would wait for the one before it to be
// acknowledged, which a client delays.
// Each connection waits for its handshake in m_handshaking, with when it was accepted.
void WebSocketServer::acceptTcpConnections()
{
    while (QTcpSocket *socket = m_listener->nextPendingConnection()) {
        m_acceptedSinceReport = true;
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_handshaking.append({socket, m_clock.elapsed()});
        if (!m_handshakeTimer.isActive())
            m_handshakeTimer.start();
        m_server->handleConnection(socket);
    }
}

// A connection that has not finished its handshake within kHandshakeTimeoutMs is closed, and deleted once
// it has been let go of; one that has is a WebSocket connection by then and has left the list.
void WebSocketServer::closeSlowHandshakes()
{
    const qint64 now = m_clock.elapsed();
    QList<QPointer<QObject>> expired;
    m_handshaking.removeIf([&](const Handshaking &h) {
        if (!h.socket)
            return true;
        if (now - h.acceptedAt < kHandshakeTimeoutMs)
            return false;
        expired.append(h.socket);
        return true;
    });
    // Those closed on the walk before are deleted now: what the WebSocket server had queued for them has
    // been delivered by then, and nothing more comes for a closed socket.
    for (const QPointer<QObject> &entry : qAsConst(m_closedHandshakes)) {
        if (entry)
            entry->deleteLater();
    }
    m_closedHandshakes = expired;
    for (const QPointer<QObject> &entry : qAsConst(expired)) {
        if (auto *socket = qobject_cast<QTcpSocket *>(entry.data()))
            socket->abort();
    }
    if (m_handshaking.isEmpty() && m_closedHandshakes.isEmpty())
        m_handshakeTimer.stop();
}

// The listening socket's notifier is the read notifier that its socket engine, a child of the listener,
// has; the accepted sockets' notifiers sit one level further down.
void WebSocketServer::watchAcceptReports()
{
    const QList<QSocketNotifier *> notifiers = m_listener->findChildren<QSocketNotifier *>();
    for (QSocketNotifier *notifier : notifiers) {
        if (notifier->type() == QSocketNotifier::Read && notifier->parent() &&
            notifier->parent()->parent() == m_listener) {
            m_acceptNotifier = notifier;
            notifier->installEventFilter(this);
            return;
        }
    }
}

// Each report is followed by the listener's accepting, which hands over every connection it took; one that
// took none failed (or found the connection gone). Many in a row mean that none can be accepted now.
bool WebSocketServer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_acceptNotifier && event->type() == QEvent::SockAct) {
        if (m_acceptedSinceReport) {
            m_emptyAccepts = 0;
        } else if (++m_emptyAccepts >= kEmptyAcceptsBeforePause) {
            pauseAccepting();
            return true;
        }
        m_acceptedSinceReport = false;
    }
    return QObject::eventFilter(watched, event);
}

void WebSocketServer::pauseAccepting()
{
    m_listener->pauseAccepting();
    if (!m_lastAcceptPause.isValid() || m_lastAcceptPause.elapsed() > kAcceptEpisodeGapMs)
        qCritical() << "WebSocketServer: no connection can be accepted, the program has as many open as it may;"
                    << "accepting is paused for" << kAcceptPauseMs << "ms at a time until one can be";
    m_lastAcceptPause.start();
    m_acceptResumeTimer.start();
}

void WebSocketServer::resumeAccepting()
{
    if (m_closing || !m_listener)
        return;
    m_emptyAccepts = 0;
    m_acceptedSinceReport = true;
    m_listener->resumeAccepting();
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

namespace {

// Sets how much of a connection is read ahead. A socket stops reading while its buffer is full and starts
// again only once it is empty, or once a size is set that leaves room: the same size is set anew so that a
// frame that is only partly there does not wait for ever.
void setReadAhead(QAbstractSocket *connection, qint64 size)
{
    if (connection->bytesAvailable() > 0 && connection->readBufferSize() == size)
        connection->setReadBufferSize(0);
    connection->setReadBufferSize(size);
}

// Reads nothing more of a connection: room for what it holds, or for one byte while it holds nothing
// (a size of 0 is no limit).
void holdReading(QAbstractSocket *connection)
{
    connection->setReadBufferSize(qMax<qint64>(connection->bytesAvailable(), 1));
}

} // namespace

WebSocketServer::Connection *WebSocketServer::connectionOf(const QObject *socket)
{
    for (Connection &connection : m_connections) {
        if (socket && (connection.socket == socket || connection.webSocket == socket))
            return &connection;
    }
    return nullptr;
}

// Runs once the WebSocket has taken every whole frame from what was read ahead; what is left is the start
// of a frame, which is taken only once it is there in full. Taking them may have written to the
// connection too (the answers to pings, a close frame): that counts for what waits for it.
void WebSocketServer::keepReading(QTcpSocket *connection)
{
    QMutexLocker locker(&m_mutex);
    Connection *entry = connectionOf(connection);
    if (entry && entry->webSocket) {
        if (entry->webSocket == m_client)
            checkUnsent();
        else
            checkEarlierUnsent(*entry);
    }
    if (entry)
        updateHeld(*entry);
    checkHeldTotal();
    if (entry && entry->shed)
        return;
    if (m_holding || (entry && entry->held)) {
        holdReading(connection);
        return;
    }
    const qint64 left = connection->bytesAvailable();
    const qint64 size = connection->readBufferSize();
    qint64 wanted = kReadAheadSize;
    if (left >= size)
        wanted = qMin(size + kLargeFrameStep, kLargestReadAhead);  // a frame larger than the room: more room
    else if (left >= kReadAheadSize)
        wanted = size;  // the rest of a large frame is on its way in: it keeps the room it has
    // Otherwise what is left is the start of a frame smaller than the read-ahead, whatever came before it:
    // the connection is read ahead kReadAheadSize again.
    setReadAhead(connection, wanted);
}

// Called under the mutex, after each frame for the current client and after it has been read.
void WebSocketServer::checkUnsent()
{
    const qint64 unsent = m_client->bytesToWrite();
    if (unsent > kCloseUnsentSize) {
        qCritical() << "WebSocketServer: closing the current client, which has not read" << unsent << "bytes";
        // Aborted once this send is over: the end of a connection is handled under the mutex too.
        QWebSocket *client = m_client;
        QMetaObject::invokeMethod(client, [client] { client->abort(); }, Qt::QueuedConnection);
        m_client.clear();
        m_heartbeatTimer.stop();
        releaseFrames();
    } else if (!m_holding && unsent > kMaxUnsentSize) {
        holdFrames(unsent);
    }
}

// Called under the mutex, after an earlier client has been read and when a client stops being the
// current one. Only that connection waits: its answers go to the current client.
void WebSocketServer::checkEarlierUnsent(Connection &connection)
{
    QWebSocket *socket = connection.webSocket;
    const qint64 unsent = socket->bytesToWrite();
    if (unsent > kCloseUnsentSize) {
        qCritical() << "WebSocketServer: closing an earlier client, which has not read" << unsent << "bytes";
        QMetaObject::invokeMethod(socket, [socket] { socket->abort(); }, Qt::QueuedConnection);
        connection.webSocket.clear();
        connection.held = false;
        updateHoldTimer();
    } else if (!connection.held && unsent > kMaxUnsentSize) {
        connection.held = true;
        if (!connection.loggedWait) {
            connection.loggedWait = true;
            qWarning() << "WebSocketServer: an earlier client has" << unsent
                       << "bytes it has not read; none of its requests is taken until it reads them";
        }
        if (connection.socket)
            holdReading(connection.socket);
        updateHoldTimer();
    }
}

// The frames a WebSocket has already taken from what was read ahead are still handed over, one by one;
// nothing more is read of any connection, so no further frame is taken.
void WebSocketServer::holdFrames(qint64 unsent)
{
    m_holding = true;
    if (m_loggedWait != m_client) {
        m_loggedWait = m_client;
        qWarning() << "WebSocketServer: the current client has" << unsent
                   << "bytes it has not read; no request is taken until it reads them";
    }
    for (const Connection &connection : qAsConst(m_connections)) {
        if (connection.socket)
            holdReading(connection.socket);
    }
    updateHoldTimer();
}

namespace {

// What is left is the start of a frame: a small one is read ahead as usual, a large one gets room.
void resumeReading(QAbstractSocket *connection)
{
    const qint64 left = connection->bytesAvailable();
    setReadAhead(connection, left < WebSocketServer::kReadAheadSize
                                 ? WebSocketServer::kReadAheadSize
                                 : qMin(left + WebSocketServer::kLargeFrameStep, WebSocketServer::kLargestReadAhead));
}

} // namespace

// Every connection is read again, but an earlier client that still has too much waiting for it.
void WebSocketServer::releaseFrames()
{
    if (!m_holding)
        return;
    m_holding = false;
    for (const Connection &connection : qAsConst(m_connections)) {
        if (connection.socket && !connection.held)
            resumeReading(connection.socket);
    }
    updateHoldTimer();
}

void WebSocketServer::releaseEarlier(Connection &connection)
{
    connection.held = false;
    if (!m_holding && connection.socket)
        resumeReading(connection.socket);
    updateHoldTimer();
}

void WebSocketServer::updateHoldTimer()
{
    const bool anyHeld = m_holding || std::any_of(m_connections.cbegin(), m_connections.cend(),
                                                  [](const Connection &c) { return c.held && c.socket; });
    if (!anyHeld)
        m_holdTimer.stop();
    else if (!m_holdTimer.isActive())
        m_holdTimer.start();
}

void WebSocketServer::updateHeld(Connection &connection)
{
    qint64 held = 0;
    if (!connection.shed && connection.webSocket && connection.socket) {
        held = connection.webSocket->bytesToWrite() + connection.socket->bytesAvailable() +
               (connection.partialMessage ? *connection.partialMessage : 0);
    }
    m_heldTotal += held - connection.bytesHeld;
    connection.bytesHeld = held;
}

// Called under the mutex after a connection has been read: the current client's figure grows with what is
// sent to it, which the requests of any connection bring.
void WebSocketServer::checkHeldTotal()
{
    if (m_client) {
        if (Connection *current = connectionOf(m_client))
            updateHeld(*current);
    }
    if (m_heldTotal > kMaxHeldTotal) {
        shedConnections();
    } else if (m_shedding && m_heldTotal <= kMaxHeldTotal / 2) {
        m_shedding = false;
        qWarning() << "WebSocketServer: closed" << m_shedCount
                   << "connections for what they held together; the rest hold" << m_heldTotal << "bytes";
        m_shedCount = 0;
    }
}

// Every figure anew, since what waited to be sent may have gone meanwhile; then the connections that hold
// the most are closed until the rest hold no more than three quarters of kMaxHeldTotal, so that the next
// pass is some reads away. The current client is kept while it reads: while it has no more than
// kMaxUnsentSize waiting for it.
void WebSocketServer::shedConnections()
{
    for (Connection &connection : m_connections)
        updateHeld(connection);
    if (m_heldTotal <= kMaxHeldTotal)
        return;
    while (m_heldTotal > kMaxHeldTotal / 4 * 3) {
        Connection *largest = nullptr;
        for (Connection &connection : m_connections) {
            if (connection.shed || !connection.webSocket || connection.bytesHeld == 0)
                continue;
            if (connection.webSocket == m_client && !m_holding)
                continue;
            if (!largest || connection.bytesHeld > largest->bytesHeld)
                largest = &connection;
        }
        if (!largest)
            return;
        if (!m_shedding) {
            m_shedding = true;
            qCritical() << "WebSocketServer: the connections hold" << m_heldTotal
                        << "bytes together; closing those that hold the most, the first with" << largest->bytesHeld;
        }
        ++m_shedCount;
        QWebSocket *socket = largest->webSocket;
        QMetaObject::invokeMethod(socket, [socket] { socket->abort(); }, Qt::QueuedConnection);
        noteReleased(largest->bytesHeld);
        m_heldTotal -= largest->bytesHeld;
        largest->bytesHeld = 0;
        largest->shed = true;
        if (largest->held) {
            largest->held = false;
            updateHoldTimer();
        }
        if (socket == m_client) {
            m_client.clear();
            m_heartbeatTimer.stop();
            releaseFrames();
        }
    }
}

// Freed memory is given back a moment after the objects that held it are gone.
void WebSocketServer::noteReleased(qint64 bytes)
{
    m_releasedSinceCompact += bytes;
    if (m_releasedSinceCompact >= kCompactAfterReleased && !m_compactTimer.isActive() && !m_closing)
        m_compactTimer.start();
}

void WebSocketServer::compactHeap()
{
    m_releasedSinceCompact = 0;
    HeapCompact(GetProcessHeap(), 0);
}

// One more byte of a frame that waits: the WebSocket reads it, and its wait for the rest starts again.
void WebSocketServer::nudgeHeldConnections()
{
    QMutexLocker locker(&m_mutex);
    for (const Connection &connection : qAsConst(m_connections)) {
        QAbstractSocket *socket = connection.socket;
        if (socket && (m_holding || connection.held) && socket->bytesAvailable() > 0)
            socket->setReadBufferSize(socket->bytesAvailable() + 1);
    }
}

void WebSocketServer::onClientBytesWritten()
{
    if (!m_holdTimer.isActive())
        return;  // no connection is held
    QMutexLocker locker(&m_mutex);
    auto *socket = qobject_cast<QWebSocket *>(sender());
    if (!socket || socket->bytesToWrite() > kMaxUnsentSize / 2)
        return;
    if (socket == m_client) {
        releaseFrames();
    } else if (Connection *connection = connectionOf(socket)) {
        if (connection->held)
            releaseEarlier(*connection);
    }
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
        m_handshaking.removeIf([connection](const Handshaking &h) {
            return !h.socket || h.socket.data() == static_cast<QObject *>(connection);
        });
        socket->setReadBufferSize(kReadAheadSize);
        // Queued after the socket's own handling of the same data, connected before this.
        connect(connection, &QIODevice::readyRead, connection, [this, connection] { keepReading(connection); },
                Qt::QueuedConnection);
        m_connections.removeIf([this](const Connection &c) {
            const bool gone = !c.socket || c.socket->state() != QAbstractSocket::ConnectedState;
            if (gone)
                m_heldTotal -= c.bytesHeld;
            return gone;
        });
        // The frames of a message that is not whole yet: the WebSocket keeps them until its last frame.
        auto partial = QSharedPointer<qint64>::create(0);
        connect(socket, &QWebSocket::textFrameReceived, socket, [partial](const QString &frame, bool last) {
            *partial = last ? 0 : *partial + qint64(frame.size()) * qint64(sizeof(QChar));
        });
        connect(socket, &QWebSocket::binaryFrameReceived, socket, [partial](const QByteArray &frame, bool last) {
            *partial = last ? 0 : *partial + frame.size();
        });
        Connection entry;
        entry.socket = connection;
        entry.webSocket = socket;
        entry.partialMessage = partial;
        m_connections.append(entry);
    }
    // An earlier client stays open and may still send requests; answers go to the newest one only. It has
    // nothing waiting for it, so whatever was held back for the one before is taken again; that one is
    // read no further while it has too much waiting for it itself.
    Connection *previous = connectionOf(m_client);
    m_client = socket;
    if (previous && previous->webSocket)
        checkEarlierUnsent(*previous);
    releaseFrames();
    connect(socket, &QWebSocket::bytesWritten, this, &WebSocketServer::onClientBytesWritten);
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
        releaseFrames();
    }
    if (Connection *connection = connectionOf(socket)) {
        connection->held = false;
        updateHoldTimer();
        noteReleased(connection->bytesHeld);
        m_heldTotal -= connection->bytesHeld;
        connection->bytesHeld = 0;
        connection->shed = true;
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

