// simctl: acts on a running program's simulated machine through its control socket.
//
//   simctl [--program NAME] [--socket NAME] [--wait SECONDS] <command> [argument ...]
//
// Sends one request and prints the one-line JSON answer. Exit code 0 when the request was carried
// out, 1 when it was refused (the answer says why), 2 when no program answered or the command line
// is wrong. "simctl help" lists the commands.
#include "controlserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QThread>
#include <cstdio>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: simctl [--program NAME] [--socket NAME] [--wait SECONDS] <command> [argument ...]\n"
                         "       simctl help   lists the commands\n"
                         "--program: the program whose machine to act on (Mixwarden, the default)\n"
                         "--socket:  the control socket's name, in place of the program's\n"
                         "--wait:    how long to wait for the program's socket (10 seconds)\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString program = QStringLiteral("Mixwarden");
    QString socketName;
    int waitSeconds = 10;
    while (!args.isEmpty() && args.first().startsWith(QLatin1String("--"))) {
        const QString option = args.takeFirst();
        if (args.isEmpty())
            return usage();
        const QString value = args.takeFirst();
        bool ok = true;
        if (option == QLatin1String("--program"))
            program = value;
        else if (option == QLatin1String("--socket"))
            socketName = value;
        else if (option == QLatin1String("--wait"))
            waitSeconds = value.toInt(&ok);
        else
            return usage();
        if (!ok || waitSeconds < 0)
            return usage();
    }
    if (args.isEmpty())
        return usage();
    if (socketName.isEmpty())
        socketName = sim::control::ControlServer::socketName(QStringLiteral("lumeko"), program);

    QLocalSocket socket;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        socket.connectToServer(socketName);
        if (socket.waitForConnected(2000))
            break;
        if (waited.elapsed() >= qint64(waitSeconds) * 1000) {
            std::fprintf(stderr, "simctl: no program answers on %s: %s\n", qPrintable(socketName),
                         qPrintable(socket.errorString()));
            return 2;
        }
        socket.abort();
        QThread::msleep(100);
    }

    const QJsonObject request{{QStringLiteral("command"), args.first()},
                              {QStringLiteral("args"), QJsonArray::fromStringList(args.mid(1))},
                              {QStringLiteral("cwd"), QDir::currentPath()}};
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    QByteArray answer;
    while (!answer.contains('\n')) {
        if (!socket.waitForReadyRead(60000)) {
            if (socket.bytesAvailable() == 0) {
                std::fprintf(stderr, "simctl: the program closed the connection without an answer\n");
                return 2;
            }
        }
        answer += socket.readAll();
    }
    answer = answer.left(answer.indexOf('\n'));
    std::printf("%s\n", answer.constData());
    std::fflush(stdout);
    const QJsonObject reply = QJsonDocument::fromJson(answer).object();
    return reply.value(QStringLiteral("ok")).toBool() ? 0 : 1;
}
