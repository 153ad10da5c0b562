#include "controlserver.h"

#include "commandargs.h"
#include "commandregistry.h"

#include "../threadname.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QPointer>
#include <sys/socket.h>
#include <unistd.h>

namespace sim::control {

namespace {

QByteArray errorLine(const QString &message)
{
    QJsonObject o{{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Set on a connection while its request is worked on off the main thread.
const char *const kWorking = "simControlWorking";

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
    // The next request waits in the socket until the one worked on is answered.
    if (socket->property(kWorking).toBool())
        return;
    for (;;) {
        // A request line is at most kMaxRequestBytes long, without its line break.
        const QByteArray ahead = socket->peek(kMaxRequestBytes + 1);
        const qsizetype end = ahead.indexOf('\n');
        if (end < 0) {
            if (ahead.size() > kMaxRequestBytes)
                refuse(socket, QStringLiteral("request longer than %1 bytes").arg(kMaxRequestBytes));
            return;
        }
        const QByteArray line = socket->read(end + 1).trimmed();
        if (line.isEmpty())
            continue;
        Prepared prepared = prepare(line);
        if (!prepared.work) {
            socket->write(prepared.answer + '\n');
            continue;
        }
        socket->setProperty(kWorking, true);
        const QPointer<QLocalSocket> connection(socket);
        const QPointer<ControlServer> server(this);
        m_workers.start([work = std::move(prepared.work), connection, server] {
            sim::nameThisThread("sim-control");
            const QByteArray answer = runWork(work);
            // The pointers are looked at on the main thread only, where the connection and the server live.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [answer, connection, server] {
                    if (!connection)
                        return;
                    connection->write(answer + '\n');
                    connection->setProperty(kWorking, false);
                    if (server)
                        server->onReadyRead(connection);
                },
                Qt::QueuedConnection);
        });
        return;
    }
}

void ControlServer::refuse(QLocalSocket *socket, const QString &message)
{
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    socket->readAll();
    socket->write(errorLine(message) + '\n');
    socket->disconnectFromServer();
}

QByteArray ControlServer::answer(const QByteArray &request)
{
    const Prepared prepared = prepare(request);
    return prepared.work ? runWork(prepared.work) : prepared.answer;
}

ControlServer::Prepared ControlServer::prepare(const QByteArray &request)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(request, &parseError);
    if (!doc.isObject())
        return {errorLine(QStringLiteral("the request is not a JSON object: %1").arg(parseError.errorString())), {}};
    const QJsonObject o = doc.object();
    const QJsonValue commandValue = o.value(QStringLiteral("command"));
    if (!commandValue.isString())
        return {errorLine(QStringLiteral("the request has no \"command\" text")), {}};
    const QString name = commandValue.toString();
    QStringList args;
    const QJsonValue argsValue = o.value(QStringLiteral("args"));
    if (!argsValue.isUndefined() && !argsValue.isArray())
        return {errorLine(QStringLiteral("\"args\" must be an array of texts")), {}};
    for (const QJsonValue &v : argsValue.toArray()) {
        if (!v.isString())
            return {errorLine(QStringLiteral("\"args\" must be an array of texts")), {}};
        args << v.toString();
    }
    const Command *command = CommandRegistry::instance().find(name);
    if (!command)
        return {errorLine(QStringLiteral("unknown command \"%1\" (help lists the commands)").arg(name)), {}};
    const CommandArgs commandArgs(name, args, o.value(QStringLiteral("cwd")).toString());
    try {
        if (command->prepare)
            return {{}, command->prepare(commandArgs)};
        QJsonObject result = command->run(commandArgs);
        result.insert(QStringLiteral("ok"), true);
        return {QJsonDocument(result).toJson(QJsonDocument::Compact), {}};
    } catch (const CommandError &e) {
        return {errorLine(e.message()), {}};
    }
}

QByteArray ControlServer::runWork(const CommandWork &work)
{
    try {
        QJsonObject result = work();
        result.insert(QStringLiteral("ok"), true);
        return QJsonDocument(result).toJson(QJsonDocument::Compact);
    } catch (const CommandError &e) {
        return errorLine(e.message());
    }
}

} // namespace sim::control
