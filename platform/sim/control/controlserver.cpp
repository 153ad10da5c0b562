#include "controlserver.h"

#include "commandargs.h"
#include "commandregistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <sys/socket.h>
#include <unistd.h>

namespace sim::control {

namespace {

QByteArray errorLine(const QString &message)
{
    QJsonObject o{{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

ControlServer::ControlServer(QObject *parent) : QObject(parent)
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &ControlServer::onNewConnection);
}

ControlServer::~ControlServer() = default;

bool ControlServer::listen(const QString &name)
{
    if (m_server.listen(name))
        return true;
    // A socket file left behind by a program that ended without removing it.
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(1000))
        return false;
    QLocalServer::removeServer(name);
    return m_server.listen(name);
}

bool ControlServer::peerIsSameUser(QLocalSocket *socket)
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    return length == sizeof(peer) && peer.uid == ::geteuid();
}

void ControlServer::onNewConnection()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsSameUser(socket)) {
            socket->write(errorLine(QStringLiteral("this socket takes requests from its own user only")) + '\n');
            socket->disconnectFromServer();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void ControlServer::onReadyRead(QLocalSocket *socket)
{
    while (socket->canReadLine()) {
        const QByteArray line = socket->readLine(kMaxRequestBytes + 2).trimmed();
        if (line.isEmpty())
            continue;
        socket->write(answer(line) + '\n');
    }
    if (socket->bytesAvailable() > kMaxRequestBytes) {
        socket->write(errorLine(QStringLiteral("request longer than %1 bytes").arg(kMaxRequestBytes)) + '\n');
        socket->disconnectFromServer();
    }
}

QByteArray ControlServer::answer(const QByteArray &request)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(request, &parseError);
    if (!doc.isObject())
        return errorLine(QStringLiteral("the request is not a JSON object: %1").arg(parseError.errorString()));
    const QJsonObject o = doc.object();
    const QJsonValue commandValue = o.value(QStringLiteral("command"));
    if (!commandValue.isString())
        return errorLine(QStringLiteral("the request has no \"command\" text"));
    const QString name = commandValue.toString();
    QStringList args;
    const QJsonValue argsValue = o.value(QStringLiteral("args"));
    if (!argsValue.isUndefined() && !argsValue.isArray())
        return errorLine(QStringLiteral("\"args\" must be an array of texts"));
    for (const QJsonValue &v : argsValue.toArray()) {
        if (!v.isString())
            return errorLine(QStringLiteral("\"args\" must be an array of texts"));
        args << v.toString();
    }
    const Command *command = CommandRegistry::instance().find(name);
    if (!command)
        return errorLine(QStringLiteral("unknown command \"%1\" (help lists the commands)").arg(name));
    try {
        QJsonObject result = command->run(CommandArgs(name, args, o.value(QStringLiteral("cwd")).toString()));
        result.insert(QStringLiteral("ok"), true);
        return QJsonDocument(result).toJson(QJsonDocument::Compact);
    } catch (const CommandError &e) {
        return errorLine(e.message());
    }
}

} // namespace sim::control
