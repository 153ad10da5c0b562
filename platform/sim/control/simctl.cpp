// simctl: acts on a running program's simulated machine through its control socket.
//
//   simctl [--program NAME] [--socket NAME] [--wait SECONDS] <command> [argument ...]
//
// Sends one request and prints the one-line JSON answer. Exit code 0 when the request was carried
// out, 1 when it was refused (the answer says why), 2 when no program answered or the command line
// is wrong. "simctl help" lists the commands, one a line with its arguments and what it does (the
// program answers the list as JSON, as any other command; the tool lays it out for a terminal).
//
// It waits for the control socket while the program is there: a program that has passed its
// single-instance check holds its hand-over socket and opens the control socket a moment later.
// With no program of this user listening in this temporary folder, it says so at once, unless
// --wait was given: then it waits that long for a program that is still starting. A control
// socket whose path is too long for a local socket is said at once: no program can listen on it.
#include "controlserver.h"
#include "localsocketpath.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QThread>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The usage, after a line that says what of the command line could not be taken.
int usage(const QString &problem)
{
    std::fprintf(stderr, "simctl: %s\n", qPrintable(problem));
    std::fprintf(stderr, "usage: simctl [--program NAME] [--socket NAME] [--wait SECONDS] <command> [argument ...]\n"
                         "       simctl help   lists the commands\n"
                         "--program: the program whose machine to act on (Mixwarden, the default)\n"
                         "--socket:  the control socket's name, in place of the program's\n"
                         "--wait:    how long to wait for the program's socket (10 seconds once the program is there;\n"
                         "           given, also for a program that has not yet passed its single-instance check)\n");
    return 2;
}

// Whether a process of this user listens on the local socket of that name. A socket file that a
// program left behind when it was killed is no longer bound: the kernel's list of Unix sockets
// has no listening socket at its path.
bool listening(const QString &name)
{
    const QString path = sim::control::localSocketPath(name);
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    QFile sockets(QStringLiteral("/proc/net/unix"));
    if (!sockets.open(QIODevice::ReadOnly))
        return true;  // no way to tell: taken as listening, and waited for
    const QByteArray wanted = QFile::encodeName(path);
    sockets.readLine();  // the heading
    for (QByteArray line = sockets.readLine(); !line.isEmpty(); line = sockets.readLine()) {
        // "Num RefCount Protocol Flags Type St Inode Path"; flag 0x10000 marks a listening socket.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 8 && fields.mid(7).join(' ') == wanted && (fields.at(3).toUInt(nullptr, 16) & 0x10000u))
            return true;
    }
    return false;
}

// The program's list of commands, one a line: the name and its arguments in a column as wide as
// the widest of them, then what the command does.
QByteArray commandTable(const QJsonArray &commands)
{
    QStringList heads;
    QStringList summaries;
    int width = 0;
    for (const QJsonValue &v : commands) {
        const QJsonObject c = v.toObject();
        const QString usage = c.value(QStringLiteral("usage")).toString();
        heads << (usage.isEmpty() ? c.value(QStringLiteral("name")).toString()
                                  : c.value(QStringLiteral("name")).toString() + QLatin1Char(' ') + usage);
        summaries << c.value(QStringLiteral("summary")).toString();
        width = qMax(width, int(heads.last().size()));
    }
    QString out;
    for (int i = 0; i < heads.size(); ++i)
        out += QStringLiteral("  %1  %2\n").arg(heads.at(i), -width).arg(summaries.at(i));
    return out.toLocal8Bit();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString program = QStringLiteral("Mixwarden");
    QString socketName;
    int waitSeconds = 10;
    bool waitGiven = false;
    while (!args.isEmpty() && args.first().startsWith(QLatin1String("--"))) {
        const QString option = args.takeFirst();
        if (option != QLatin1String("--program") && option != QLatin1String("--socket") &&
            option != QLatin1String("--wait"))
            return usage(QStringLiteral("unknown option %1").arg(option));
        if (args.isEmpty())
            return usage(QStringLiteral("the option %1 needs a value").arg(option));
        const QString value = args.takeFirst();
        if (option == QLatin1String("--program")) {
            program = value;
        } else if (option == QLatin1String("--socket")) {
            socketName = value;
        } else {
            bool ok = false;
            waitSeconds = value.toInt(&ok);
            if (!ok || waitSeconds < 0)
                return usage(QStringLiteral("the option --wait takes a whole number of seconds, 0 or more, not \"%1\"")
                                 .arg(value));
            waitGiven = true;
        }
    }
    if (args.isEmpty())
        return usage(QStringLiteral("no command given"));
    // What shows that the program is there: its hand-over socket, or the socket named in its place.
    QString presence = socketName;
    if (socketName.isEmpty()) {
        socketName = sim::control::ControlServer::socketName(QStringLiteral("lumeko"), program);
        presence = sim::control::singleInstanceSocketName(QStringLiteral("lumeko"), program);
    }
    const QString problem = sim::control::localSocketPathProblem(socketName);
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "simctl: no program can listen on the control socket: %s\n", qPrintable(problem));
        return 2;
    }

    QLocalSocket socket;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        socket.connectToServer(socketName);
        if (socket.waitForConnected(2000))
            break;
        const bool timedOut = waited.elapsed() >= qint64(waitSeconds) * 1000;
        if ((!waitGiven || timedOut) && !listening(presence)) {
            if (presence == socketName)
                std::fprintf(stderr, "simctl: no program of this user listens on %s\n",
                             qPrintable(sim::control::localSocketPath(socketName)));
            else
                std::fprintf(stderr, "simctl: no %s program is running for this user and temporary folder (%s)\n",
                             qPrintable(program), qPrintable(QDir::tempPath()));
            return 2;
        }
        if (timedOut) {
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
    const QJsonObject reply = QJsonDocument::fromJson(answer).object();
    const bool ok = reply.value(QStringLiteral("ok")).toBool();
    if (ok && args.first() == QLatin1String("help") && reply.value(QStringLiteral("commands")).isArray()) {
        std::printf("usage: simctl [--program NAME] [--socket NAME] [--wait SECONDS] <command> [argument ...]\n"
                    "commands:\n%s",
                    commandTable(reply.value(QStringLiteral("commands")).toArray()).constData());
    } else {
        std::printf("%s\n", answer.constData());
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}
