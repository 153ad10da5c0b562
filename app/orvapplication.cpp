/*
 * Guards the single instance of the program over a named local socket and gathers what later
 * starts send to it. initLocalServer first tries to connect: when something answers, it writes
 * this start's arguments joined with ';' and returns 1; otherwise it listens itself and returns 0,
 * or 2 when listening fails. Each accepted connection becomes a Client at the end of m_clients, so
 * the list runs oldest first. Reads on readyRead and on disconnected keep at most one byte past
 * kMaxMessageBytes, and a clean close with bytes emits receivedMessage. The single-shot m_overdue
 * timer drops connections held too long, and the slots and the timer take m_mutex before they
 * touch m_clients.
 */
#include "orvapplication.h"

#include <QDebug>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cstdio>

const char *const OrvApplication::localServerName = "@lumeko_Mixwarden_LocalServer_Name_";

namespace {

// The single-instance check's outcome for whoever started the program, as one line on standard
// error. Its messages never reach the log (logging is off until the check has passed), and the
// message handler gives Qt's own output nothing, so the line is written directly.
void tellStarter(const QString &text)
{
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    std::fprintf(stderr, "%s: %s\n", qPrintable(program), qPrintable(text));
    std::fflush(stderr);
}

// A local program that connects again and again, to be dropped each time, must not fill the log.
constexpr qint64 kDropLineIntervalMs = 10000;

} // namespace

OrvApplication::OrvApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    // Single-shot, because dropOverdueClients sets it again for the next oldest connection's
    // deadline each time it runs.
    m_overdue = new QTimer(this);
    m_overdue->setSingleShot(true);
    connect(m_overdue, &QTimer::timeout, this, [this] {
        QMutexLocker lock(&m_mutex);
        dropOverdueClients();
    });
}

OrvApplication::~OrvApplication()
{
    m_clients.clear();
    // In Qt, the sockets a QLocalServer hands out are its children, so deleting the server also
    // deletes any still held.
    delete m_localServer;
    m_localServer = nullptr;
}

bool OrvApplication::notify(QObject *receiver, QEvent *event)
{
    return QApplication::notify(receiver, event);
}

int OrvApplication::initLocalServer(const QString &serverName)
{
    QLocalSocket socket;
    socket.connectToServer(serverName, QIODevice::ReadWrite);
    // Only an answer within 1.5 s counts as a running instance; a socket that does not answer is
    // treated as no instance.
    if (socket.waitForConnected(1500)) {
        qCritical() << "Another instance is already running. Exiting...";
        // For example, the arguments "prog" and "-x" are sent as the bytes "prog;-x".
        const QByteArray message = QCoreApplication::arguments().join(QLatin1Char(';')).toUtf8();
        if (socket.write(message) >= 0 && socket.waitForBytesWritten(30000)) {
            qInfo() << "Data sent successfully";
            tellStarter(QStringLiteral("another instance is already running and was handed the arguments"));
        } else {
            qCritical() << "Failed to send data:" << socket.errorString();
            tellStarter(QStringLiteral("another instance is already running, but handing it the arguments failed: %1")
                            .arg(socket.errorString()));
        }
        // The running instance emits the message only when this connection closes.
        socket.disconnectFromServer();
        return 1;
    }

    // Clears a socket name left behind by an instance that no longer answers, so that listen can
    // take it.
    QLocalServer::removeServer(serverName);
    delete m_localServer;
    m_localServer = new QLocalServer;
    // Only this user's processes may hand arguments to the running instance.
    m_localServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_localServer, &QLocalServer::newConnection, this, &OrvApplication::handleNewConnection);
    if (m_localServer->listen(serverName))
        return 0;
    qCritical() << "Failed to start local server:" << m_localServer->errorString();
    tellStarter(
        QStringLiteral("no running instance answered, and the single-instance socket %1 cannot be listened on: %2")
            .arg(serverName, m_localServer->errorString()));
    delete m_localServer;
    m_localServer = nullptr;
    return 2;
}

void OrvApplication::handleNewConnection()
{
    QMutexLocker lock(&m_mutex);
    if (!m_localServer)
        return;
    QLocalSocket *socket = m_localServer->nextPendingConnection();
    if (!socket)
        return;
    // With kMaxConnections at 8, a ninth connection pushes out the one at index 0, the oldest.
    if (m_clients.size() >= kMaxConnections)
        dropClient(0, QStringLiteral("it was the oldest of %1 held when another came").arg(kMaxConnections));
    // Qt reads no further ahead than a message may be long.
    socket->setReadBufferSize(kMaxMessageBytes + 1);
    m_clients.append(Client{socket, QByteArray(), QElapsedTimer()});
    // The connection's age is counted from when it was accepted.
    m_clients.last().held.start();
    connect(socket, &QLocalSocket::disconnected, this, &OrvApplication::handleClientDisconnected);
    connect(socket, &QLocalSocket::readyRead, this, &OrvApplication::handleClientReadyRead);
    // An inactive timer means no deadline is pending, so it is set here for the oldest connection.
    if (!m_overdue->isActive())
        dropOverdueClients();
}

// The connection closed: what it sent is the message, unless that was nothing or too much.
void OrvApplication::handleClientDisconnected()
{
    QMutexLocker lock(&m_mutex);
    const qsizetype index = indexOfClient(sender());
    if (index < 0)
        return;
    // Takes any bytes still buffered, so the whole message is checked before it counts as
    // complete.
    if (!readClient(m_clients[index])) {
        dropClient(index, QStringLiteral("it sent more than %1 bytes").arg(kMaxMessageBytes));
        return;
    }
    const Client client = m_clients.takeAt(index);
    // deleteLater is used because this socket sent the signal being handled.
    if (client.socket)
        client.socket->deleteLater();
    // A connection that sent nothing gives no message.
    if (!client.bytes.isEmpty())
        emit receivedMessage(client.bytes);
}

void OrvApplication::handleClientReadyRead()
{
    QMutexLocker lock(&m_mutex);
    const qsizetype index = indexOfClient(sender());
    if (index >= 0 && !readClient(m_clients[index]))
        dropClient(index, QStringLiteral("it sent more than %1 bytes").arg(kMaxMessageBytes));
}

qsizetype OrvApplication::indexOfClient(const QObject *socket) const
{
    for (qsizetype i = 0; i < m_clients.size(); ++i) {
        if (socket && m_clients.at(i).socket == socket)
            return i;
    }
    return -1;
}

bool OrvApplication::readClient(Client &client)
{
    if (client.socket)
        client.bytes += client.socket->read(kMaxMessageBytes + 1 - client.bytes.size());
    return client.bytes.size() <= kMaxMessageBytes;
}

// Under the mutex.
void OrvApplication::dropOverdueClients()
{
    // The list is oldest first, so the first connection that is not overdue ends the loop.
    while (!m_clients.isEmpty() && m_clients.first().held.elapsed() >= kMaxConnectionMs)
        dropClient(0, QStringLiteral("it stayed open for %1 ms").arg(kMaxConnectionMs));
    if (m_clients.isEmpty())
        m_overdue->stop();
    else
        m_overdue->start(int(kMaxConnectionMs - m_clients.first().held.elapsed()));
}

// Under the mutex. The connection goes unread; none of its signals reaches this object any more.
void OrvApplication::dropClient(qsizetype index, const QString &reason)
{
    const Client client = m_clients.takeAt(index);
    if (client.socket) {
        // Cuts this socket's signals before abort, so that handleClientDisconnected does not run
        // for it and emit what it sent.
        disconnect(client.socket, nullptr, this, nullptr);
        client.socket->abort();
        client.socket->deleteLater();
    }
    // For example, drops at 0, 3, 7 and 12 s: the first is logged, the next two are counted, and
    // the line at 12 s reports "2 more".
    if (m_lastDropLine.isValid() && m_lastDropLine.elapsed() < kDropLineIntervalMs) {
        ++m_unloggedDrops;
        return;
    }
    if (m_unloggedDrops > 0)
        qWarning().noquote() << QStringLiteral("OrvApplication: a connection to the single-instance socket was "
                                               "dropped unread: %1 (and %2 more since the last such line)")
                                    .arg(reason)
                                    .arg(m_unloggedDrops);
    else
        qWarning().noquote()
            << QStringLiteral("OrvApplication: a connection to the single-instance socket was dropped unread: %1")
                   .arg(reason);
    m_unloggedDrops = 0;
    m_lastDropLine.start();
}
