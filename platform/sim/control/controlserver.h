// The simulated machine's control socket: a local socket through which the project's control tool
// (simctl) acts on this process's machine as Windows, the user or another program would.
//
// Only processes of the same user may connect: the socket file is the user's alone and every peer's
// user ID is checked. Each request is one line of JSON, {"command": name, "args": [text, ...],
// "cwd": folder}; each answer is one line, {"ok": true, ...} or {"ok": false, "error": text}. A
// refused request changes nothing. Commands are looked up in the CommandRegistry.
//
// A connection's requests are answered in their order. A command that does its work off the main
// thread (see commandregistry.h) holds back the next requests of its own connection only, until it
// is answered; the other connections are answered meanwhile.
#pragma once

#include "commandregistry.h"

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QThreadPool>

class QLocalSocket;

namespace sim::control {

class ControlServer : public QObject {
    Q_OBJECT
public:
    // The longest request line taken; a longer one is refused and the connection closed.
    static constexpr int kMaxRequestBytes = 64 * 1024;

    explicit ControlServer(QObject *parent = nullptr);
    ~ControlServer() override;

    // The socket's name for a program: its single-instance name, "@<organisation>_<application>
    // _LocalServer_Name_", followed by "SimControl". It lives in the temporary folder.
    static QString socketName(const QString &organization, const QString &application)
    {
        return QStringLiteral("@%1_%2_LocalServer_Name_SimControl").arg(organization, application);
    }

    bool listen(const QString &name);
    QString fullServerName() const { return m_server.fullServerName(); }

    // One request line to one answer line, without the line break. Runs the command, on the
    // calling thread also when its work is meant to be off the main thread.
    static QByteArray answer(const QByteArray &request);

private:
    // A request with its arguments checked: the answer, or the work that gives it.
    struct Prepared {
        QByteArray answer;
        CommandWork work;
    };
    static Prepared prepare(const QByteArray &request);
    static QByteArray runWork(const CommandWork &work);

    void onNewConnection();
    void onReadyRead(QLocalSocket *socket);
    // Answers the error and closes the connection, reading nothing more from it.
    void refuse(QLocalSocket *socket, const QString &message);
    static bool peerIsSameUser(QLocalSocket *socket);

    QLocalServer m_server;
    QThreadPool m_workers;  // the commands' work off the main thread; waited for when the server goes
};

} // namespace sim::control
