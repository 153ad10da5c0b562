// The simulated machine's control socket: a local socket through which the project's control tool
// (simctl) acts on this process's machine as Windows, the user or another program would.
//
// Only processes of the same user may connect: the socket file is the user's alone and every peer's
// user ID is checked. Each request is one line of JSON, {"command": name, "args": [text, ...],
// "cwd": folder}; each answer is one line, {"ok": true, ...} or {"ok": false, "error": text}. A
// refused request changes nothing. Commands are looked up in the CommandRegistry.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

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

    // One request line to one answer line, without the line break. Runs the command.
    static QByteArray answer(const QByteArray &request);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket *socket);
    static bool peerIsSameUser(QLocalSocket *socket);

    QLocalServer m_server;
};

} // namespace sim::control
