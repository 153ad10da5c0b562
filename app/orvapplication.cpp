#include "orvapplication.h"

#include <QDebug>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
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

} // namespace

OrvApplication::OrvApplication(int &argc, char **argv) : QApplication(argc, argv) {}

OrvApplication::~OrvApplication()
{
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
    if (socket.waitForConnected(1500)) {
        qCritical() << "Another instance is already running. Exiting...";
        const QByteArray message = QCoreApplication::arguments().join(QLatin1Char(';')).toUtf8();
        if (socket.write(message) >= 0 && socket.waitForBytesWritten(30000)) {
            qInfo() << "Data sent successfully";
            tellStarter(QStringLiteral("another instance is already running and was handed the arguments"));
        } else {
            qCritical() << "Failed to send data:" << socket.errorString();
            tellStarter(QStringLiteral("another instance is already running, but handing it the arguments failed: %1")
                            .arg(socket.errorString()));
        }
        socket.disconnectFromServer();
        return 1;
    }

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
    m_client = m_localServer->nextPendingConnection();
    if (m_client) {
        connect(m_client, &QLocalSocket::disconnected, this, &OrvApplication::handleClientDisconnected);
        connect(m_client, &QLocalSocket::readyRead, this, &OrvApplication::handleClientReadyRead);
    }
}

void OrvApplication::handleClientDisconnected()
{
    QMutexLocker lock(&m_mutex);
    if (m_client) {
        m_client->deleteLater();
        m_client = nullptr;
    }
}

void OrvApplication::handleClientReadyRead()
{
    QMutexLocker lock(&m_mutex);
    if (m_client)
        emit receivedMessage(m_client->readAll());
}
