#include "orvapplication.h"

#include <QDebug>
#include <QLocalServer>
#include <QLocalSocket>

const char *const OrvApplication::localServerName = "@lumeko_Mixwarden_LocalServer_Name_";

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
        if (socket.write(message) < 0) {
            qCritical() << "Failed to send data:" << socket.errorString();
        } else if (socket.waitForBytesWritten(30000)) {
            qInfo() << "Data sent successfully";
        } else {
            qCritical() << "Failed to send data:" << socket.errorString();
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
