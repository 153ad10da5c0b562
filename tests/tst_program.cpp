// The real program, started as its own processes: single instance and hand-over, what a second start
// leaves behind and says, other local programs on its socket, a stale or unusable local socket, a
// temporary folder too deep for its sockets, the line that says where it serves, a start without a
// display, a data folder it cannot write, and a real crash leaving a readable dump.
#include "programsandbox.h"

#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QWebSocket>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString handedOverLine =
    QStringLiteral("lumekoMixwarden: another instance is already running and was handed the arguments\n");
const QString listeningFailedLine =
    QStringLiteral("lumekoMixwarden: no running instance answered, and the single-instance socket "
                   "@lumeko_Mixwarden_LocalServer_Name_ cannot be listened on: ");

// A folder in `base`, deep enough for the single-instance socket's path in it to have `bytes`
// bytes; empty when `base` is too deep for that already.
QString folderForSocketPath(const QTemporaryDir &base, int bytes)
{
    const int depth = bytes - int(base.path().size()) - 2 - int(qstrlen(serverName));
    if (depth <= 0)
        return {};
    const QString folder = base.path() + QLatin1Char('/') + QString(depth, QLatin1Char('d'));
    return QDir().mkpath(folder) ? folder : QString();
}

// A plain connection to a local socket, whose writes give up after a minute; -1 when it fails.
int connectLocal(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray bytes = path.toLocal8Bit();
    if (fd < 0 || size_t(bytes.size()) >= sizeof(addr.sun_path))
        return -1;
    std::memcpy(addr.sun_path, bytes.constData(), size_t(bytes.size()));
    const timeval minute{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &minute, sizeof(minute));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The resident memory of a process, in KiB; -1 when it cannot be read.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("\\nVmRSS:\\s+(\\d+) kB")).match(QString::fromLatin1(status.readAll()));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

} // namespace

class TstProgram : public QObject {
    Q_OBJECT

private slots:
    void startUpLines()
    {
        Sandbox box;
        QProcess *first = box.start({}, true);
        QVERIFY(box.waitUntilRunning(first));
        QCOMPARE(box.logFiles().size(), 1);
        // Everything goes to the log: nothing reaches the console on the way up.
        const QByteArray errors = first->readAllStandardError();
        QVERIFY2(errors.isEmpty(), errors.constData());
        const QStringList lines = box.log().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        QVERIFY(lines.size() >= 5);
        const QRegularExpression re(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] Info: \"(.*)\"$"));
        QStringList texts;
        for (int i = 0; i < 5; ++i) {
            const QRegularExpressionMatch m = re.match(lines[i]);
            QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
            texts << m.captured(1);
        }
        QCOMPARE(texts[0], QString::fromLatin1(qVersion()));
        QCOMPARE(texts[1], QStringLiteral("%1 %2").arg(QSysInfo::productType(), QSysInfo::productVersion()));
        QCOMPARE(texts[2], QSysInfo::kernelVersion());
        QCOMPARE(texts[3], QLocale::languageToString(QLocale::system().language()));
        QCOMPARE(texts[4], QStringLiteral("1.0.2511.13096"));
        QFile cache(box.appData() + QStringLiteral("/data/cache.ini"));
        QVERIFY(cache.open(QIODevice::ReadOnly));
        QVERIFY(cache.readAll().contains("[Logo]\nindex=2"));
        QVERIFY(QDir(box.appData() + QStringLiteral("/dumps")).exists());
        // Only this user may connect to the hand-over socket.
        QCOMPARE(QFileInfo(box.socketPath()).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther |
                                                               QFileDevice::ReadGroup | QFileDevice::WriteGroup),
                 QFileDevice::Permissions());
        QCOMPARE(first->state(), QProcess::Running);
    }

    void secondStartHandsOverItsArguments()
    {
        Sandbox box;
        QProcess *first = box.start();
        QVERIFY(box.waitUntilRunning(first));

        const QStringList arguments{QStringLiteral("--open"), QStringLiteral("two words"), QStringLiteral("äö;x")};
        QProcess *second = box.start(arguments, true);
        QVERIFY(second->waitForFinished(60000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 1);
        // Whoever started it learns why it ended at once.
        QCOMPARE(QString::fromLocal8Bit(second->readAllStandardError()), handedOverLine);

        const QString expected = QStringLiteral("] Info: MixwardenWidget::restoreWindow \"%1;%2\"\r\n")
                                     .arg(QStringLiteral(LUMEKO_MIXWARDEN_PATH), arguments.join(QLatin1Char(';')));
        QTRY_VERIFY_WITH_TIMEOUT(box.log().contains(expected), 30000);
        // The second start logged nothing of its own: one log file, without its messages.
        QCOMPARE(box.logFiles().size(), 1);
        QVERIFY(!box.log().contains(QStringLiteral("Another instance")));
        QVERIFY(!box.log().contains(QStringLiteral("Data sent")));
        QCOMPARE(first->state(), QProcess::Running);

        // A third start is handed over the same way.
        QProcess *third = box.start({QStringLiteral("again")});
        QVERIFY(third->waitForFinished(60000));
        QCOMPARE(third->exitCode(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(box.log().contains(QStringLiteral("restoreWindow \"%1;again\"")
                                                        .arg(QStringLiteral(LUMEKO_MIXWARDEN_PATH))),
                                 30000);
    }

    // Other local programs on the single-instance socket: one that sends far more than a second
    // start's arguments, connected before one that connects and stays, is let go, and what it sent
    // is not kept; the other is let go too. A real second start is handed over all the same, once.
    void otherConnectionsAreLetGo()
    {
        Sandbox box;
        QProcess *first = box.start();
        QVERIFY(box.waitUntilRunning(first));
        QVERIFY(box.waitForLog(QStringLiteral("] Info: End of init!!!\r\n"), first));
        const qint64 before = residentKiB(first->processId());
        QVERIFY(before > 0);

        const int sending = connectLocal(box.socketPath());
        QVERIFY(sending >= 0);
        const int staying = connectLocal(box.socketPath());
        QVERIFY(staying >= 0);
        const QByteArray chunk(64 * 1024, 'x');
        qint64 sent = 0;
        int refused = 0;
        while (sent < (qint64(64) << 20)) {
            const ssize_t n = ::send(sending, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL);
            if (n < 0) {
                refused = errno;
                break;
            }
            sent += n;
        }
        ::close(sending);
        // Past the socket buffers, the program took no more.
        QVERIFY2((refused == EPIPE || refused == ECONNRESET) && sent < (qint64(4) << 20),
                 qPrintable(QStringLiteral("%1 bytes sent, then %2").arg(sent).arg(QString::fromLocal8Bit(strerror(refused)))));
        pollfd waiting{staying, POLLIN, 0};
        QCOMPARE(::poll(&waiting, 1, 60000), 1);
        char byte = 0;
        QVERIFY(::recv(staying, &byte, 1, 0) <= 0);
        ::close(staying);

        QProcess *second = box.start({QStringLiteral("after")}, true);
        QVERIFY(second->waitForFinished(60000));
        QCOMPARE(second->exitCode(), 1);
        QCOMPARE(QString::fromLocal8Bit(second->readAllStandardError()), handedOverLine);
        QTRY_VERIFY_WITH_TIMEOUT(box.log().contains(QStringLiteral("] Info: MixwardenWidget::restoreWindow \"%1;after\"\r\n")
                                                        .arg(QStringLiteral(LUMEKO_MIXWARDEN_PATH))),
                                 30000);
        QCOMPARE(box.log().count(QStringLiteral("MixwardenWidget::restoreWindow")), 1);
        QVERIFY(box.log().contains(QStringLiteral("] Warning: OrvApplication: a connection to the single-instance "
                                                  "socket was dropped unread: it sent more than 65536 bytes\r\n")));
        const qint64 after = residentKiB(first->processId());
        QVERIFY2(after - before < 32 * 1024, qPrintable(QStringLiteral("%1 KiB, then %2 KiB").arg(before).arg(after)));
        QCOMPARE(first->state(), QProcess::Running);
    }

    void staleSocketIsReplaced()
    {
        Sandbox box;
        // A socket file left by a crashed instance: nobody listens on it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = box.socketPath().toLocal8Bit();
        QVERIFY(size_t(path.size()) < sizeof(addr.sun_path));
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        ::close(fd);
        QVERIFY(QFileInfo::exists(box.socketPath()));

        QProcess *first = box.start();
        QVERIFY(box.waitUntilRunning(first));
        QProcess *second = box.start({QStringLiteral("after-stale")});
        QVERIFY(second->waitForFinished(60000));
        QCOMPARE(second->exitCode(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(box.log().contains(QStringLiteral(";after-stale\"")), 30000);
    }

    void listeningFailureExitsWith2()
    {
        Sandbox box;
        // Something that is not a socket, and cannot be removed as one, holds the name.
        QVERIFY(QDir().mkpath(box.socketPath()));
        QProcess *p = box.start({}, true);
        QVERIFY(p->waitForFinished(60000));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 2);
        QVERIFY(box.logFiles().isEmpty());
        QVERIFY(!QFile::exists(box.appData() + QStringLiteral("/data/cache.ini")));
        // One line, ending in Qt's error.
        const QString errors = QString::fromLocal8Bit(p->readAllStandardError());
        QVERIFY2(errors.startsWith(listeningFailedLine) && errors.count(QLatin1Char('\n')) == 1 &&
                     errors.endsWith(QLatin1Char('\n')),
                 qPrintable(errors));
    }

    // A temporary folder so deep that a socket's path in it is longer than a local socket's may be:
    // the program says so in one line, for its single-instance socket (and ends with code 2, as when
    // listening fails) and for the control socket (and runs without it).
    void tooDeepTemporaryFolderIsSaid_data()
    {
        // The single-instance socket's path in bytes; the socket that the line names, its path's
        // bytes, and the line's start.
        QTest::addColumn<int>("instanceSocketBytes");
        QTest::addColumn<QString>("socket");
        QTest::addColumn<int>("socketBytes");
        QTest::addColumn<QString>("prefix");
        const QString instance = QLatin1String(serverName);
        QTest::newRow("the single-instance socket")
            << 107 << instance << 107
            << QStringLiteral("simulated machine: the single-instance socket cannot be listened on: ");
        QTest::newRow("the control socket")
            << 106 << instance + QStringLiteral("SimControl") << 116
            << QStringLiteral("simulated machine: cannot open the control socket: ");
    }
    void tooDeepTemporaryFolderIsSaid()
    {
        QFETCH(int, instanceSocketBytes);
        QFETCH(QString, socket);
        QFETCH(int, socketBytes);
        QFETCH(QString, prefix);
        QTemporaryDir base(QStringLiteral("/tmp/lumeko-deep-XXXXXX"));
        QVERIFY(base.isValid());
        const QString tmp = folderForSocketPath(base, instanceSocketBytes);
        QVERIFY(!tmp.isEmpty());
        Sandbox box;
        box.setVariable(QStringLiteral("TMPDIR"), tmp);
        QProcess *p = box.start({}, true);
        const QString said = prefix + QStringLiteral("its path %1/%2 is %3 bytes, more than the 106 a local socket's "
                                                     "path may have (set TMPDIR to a shorter folder)\n")
                                          .arg(tmp, socket)
                                          .arg(socketBytes);
        if (instanceSocketBytes > 106) {
            QVERIFY(p->waitForFinished(60000));
            QCOMPARE(p->exitStatus(), QProcess::NormalExit);
            QCOMPARE(p->exitCode(), 2);
            // That line alone: Qt's own reason would add nothing to it.
            QCOMPARE(QString::fromLocal8Bit(p->readAllStandardError()), said);
            QVERIFY(box.logFiles().isEmpty());
        } else {
            QVERIFY(box.waitUntilRunning(p));
            QString errors;
            QTRY_VERIFY_WITH_TIMEOUT((errors += QString::fromLocal8Bit(p->readAllStandardError())).contains(said),
                                     30000);
            QCOMPARE(errors, said);
            QCOMPARE(p->state(), QProcess::Running);
            ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
            QVERIFY(p->waitForFinished(60000));
            QCOMPARE(p->exitCode(), 0);
        }
    }

    // With no display and no platform chosen, the program takes the offscreen platform itself.
    void startsWithoutADisplay()
    {
        Sandbox box;
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            box.removeVariable(QLatin1String(name));
        QProcess *p = box.start({}, true);
        QVERIFY(box.waitForLog(QStringLiteral("WebSocket server listening with port "), p));
        const QRegularExpressionMatch listening =
            QRegularExpression(QStringLiteral("WebSocket server listening with port (\\d+)")).match(box.log());
        QVERIFY(listening.hasMatch());
        QWebSocket client;
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(listening.captured(1))));
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, 30000);
        client.sendTextMessage(QStringLiteral("{\"event\":\"quitApp\"}"));
        QTRY_VERIFY_WITH_TIMEOUT(p->state() == QProcess::NotRunning, 60000);
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
    }

    // Standard output says once where the program serves: port 24925, or the port it falls back to
    // while another program holds that one. A client reaches the program there.
    void servingLineNamesThePort_data()
    {
        QTest::addColumn<bool>("portHeld");
        QTest::newRow("24925") << false;
        QTest::newRow("the fallback port") << true;
    }
    void servingLineNamesThePort()
    {
        QFETCH(bool, portHeld);
        QTcpServer holder;
        const bool listening = holder.listen(QHostAddress::LocalHost, 24925);
        if (!portHeld) {
            if (!listening)
                QSKIP("another program holds port 24925");
            holder.close();
        }
        Sandbox box;
        QProcess *p = box.start();
        QVERIFY(box.waitForLog(QStringLiteral("WebSocket server listening with port "), p));
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT((output += p->readAllStandardOutput()).contains('\n'), 30000);
        const QRegularExpressionMatch serving =
            QRegularExpression(QStringLiteral("^lumekoMixwarden: serving ws://127\\.0\\.0\\.1:(\\d+)\n$"))
                .match(QString::fromLocal8Bit(output));
        QVERIFY2(serving.hasMatch(), output.constData());
        const quint16 port = quint16(serving.captured(1).toUInt());
        if (portHeld)
            QVERIFY(port != 24925);
        else
            QCOMPARE(port, quint16(24925));
        QWebSocket client;
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, 30000);
        client.sendTextMessage(QStringLiteral("{\"event\":\"quitApp\"}"));
        QTRY_VERIFY_WITH_TIMEOUT(p->state() == QProcess::NotRunning, 60000);
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        // The line came once, and nothing else.
        QCOMPARE(QString::fromLocal8Bit(output + p->readAllStandardOutput()), serving.captured(0));
    }

    // A platform or a display named is the one Qt tries: one that does not exist ends the program
    // as Qt ends it, before anything is logged, but not silently: standard error names it, and then
    // gives Qt's fatal message.
    void namedPlatformOrDisplayIsKept_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::newRow("a platform") << QStringLiteral("QT_QPA_PLATFORM")
                                    << QStringLiteral("lumeko-no-such-platform");
        QTest::newRow("a display") << QStringLiteral("DISPLAY") << QStringLiteral(":lumeko-no-such-display");
        // As an ssh session's forwarded display, or a desktop terminal's, that has no X server any more.
        QTest::newRow("a display without its X server") << QStringLiteral("DISPLAY") << QStringLiteral(":99");
    }
    void namedPlatformOrDisplayIsKept()
    {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        if (value == QLatin1String(":99") && QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X99")))
            QSKIP("an X server listens on display :99 here");
        Sandbox box;
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            box.removeVariable(QLatin1String(name));
        box.setVariable(variable, value);
        QProcess *p = box.start({}, true);
        QVERIFY(p->waitForFinished(60000));
        QCOMPARE(p->exitStatus(), QProcess::CrashExit);
        QVERIFY(box.logFiles().isEmpty());
        const QString errors = QString::fromLocal8Bit(p->readAllStandardError());
        const QStringList lines = errors.split(QLatin1Char('\n'));
        const qsizetype named = lines.indexOf(QRegularExpression(QStringLiteral(".*") +
                                                                 QRegularExpression::escape(value) +
                                                                 QStringLiteral("\\b.*")));
        QVERIFY2(named >= 0, qPrintable(errors));
        QVERIFY2(lines.mid(named + 1).join(QLatin1Char('\n')).contains(QStringLiteral("This application failed to start")),
                 qPrintable(errors));
    }

    // A log file, dump folder or settings cache that cannot be created is said on standard error, each
    // once, with its path and the system's reason, and the program serves on. Each can fail alone.
    // (Tests run as root, for whom a read-only folder is writable: a plain file stands in the way.)
    void unwritableDataFolderIsSaid_data()
    {
        // XDG_DATA_HOME, in the sandbox's folder (empty: the sandbox's own); a plain file and a folder
        // made there first; what is said (of "dumps", "logs", "cache"), and the reason.
        QTest::addColumn<QString>("dataHome");
        QTest::addColumn<QString>("plainFile");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("said");
        QTest::addColumn<int>("error");
        const QString app = QStringLiteral("data/lumeko/Mixwarden/");
        const QStringList all{QStringLiteral("dumps"), QStringLiteral("logs"), QStringLiteral("cache")};
        QTest::newRow("the data home a plain file")
            << QStringLiteral("plain") << QStringLiteral("plain") << QString() << all << ENOTDIR;
        QTest::newRow("the data home in a plain file")
            << QStringLiteral("plain/data") << QStringLiteral("plain") << QString() << all << ENOTDIR;
        QTest::newRow("logs a plain file") << QString() << app + QStringLiteral("logs") << QString()
                                           << QStringList{QStringLiteral("logs")} << ENOTDIR;
        QTest::newRow("dumps a plain file") << QString() << app + QStringLiteral("dumps") << QString()
                                            << QStringList{QStringLiteral("dumps")} << ENOTDIR;
        QTest::newRow("data a plain file") << QString() << app + QStringLiteral("data") << QString()
                                           << QStringList{QStringLiteral("cache")} << ENOTDIR;
        QTest::newRow("cache.ini a folder") << QString() << QString() << app + QStringLiteral("data/cache.ini")
                                            << QStringList{QStringLiteral("cache")} << EISDIR;
    }
    void unwritableDataFolderIsSaid()
    {
        QFETCH(QString, dataHome);
        QFETCH(QString, plainFile);
        QFETCH(QString, folder);
        QFETCH(QStringList, said);
        QFETCH(int, error);
        Sandbox box;
        const QString root = box.folder() + QLatin1Char('/');
        if (!plainFile.isEmpty()) {
            QVERIFY(QDir().mkpath(QFileInfo(root + plainFile).path()));
            QFile file(root + plainFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        if (!folder.isEmpty())
            QVERIFY(QDir().mkpath(root + folder));
        if (!dataHome.isEmpty())
            box.setVariable(QStringLiteral("XDG_DATA_HOME"), root + dataHome);
        const QString appData =
            dataHome.isEmpty() ? box.appData() : root + dataHome + QStringLiteral("/lumeko/Mixwarden");

        const QString reason = QRegularExpression::escape(QString::fromLocal8Bit(std::strerror(error)));
        QStringList lines;
        if (said.contains(QLatin1String("dumps")))
            lines << QRegularExpression::escape(QStringLiteral("lumekoMixwarden: the dump folder %1/dumps/ cannot be "
                                                               "created: ").arg(appData)) +
                         reason + QStringLiteral("; a crash leaves no dump");
        if (said.contains(QLatin1String("logs")))
            lines << QRegularExpression::escape(QStringLiteral("lumekoMixwarden: the log file %1/logs/log-").arg(appData)) +
                         QStringLiteral("\\d{4}(-\\d\\d){5}\\.txt cannot be created: ") + reason +
                         QStringLiteral("; the program runs without a log");
        if (said.contains(QLatin1String("cache")))
            lines << QRegularExpression::escape(QStringLiteral("lumekoMixwarden: the settings cache %1/data/cache.ini "
                                                               "cannot be written: ").arg(appData)) +
                         reason;
        const QRegularExpression expected(QStringLiteral("^") + lines.join(QLatin1Char('\n')) + QStringLiteral("\n$"));

        QProcess *p = box.start({}, true);
        // Standard output says where it serves, once it listens.
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT((output += p->readAllStandardOutput()).contains('\n') ||
                                     p->state() == QProcess::NotRunning,
                                 60000);
        const QRegularExpressionMatch serving =
            QRegularExpression(QStringLiteral("^lumekoMixwarden: serving ws://127\\.0\\.0\\.1:(\\d+)\n$"))
                .match(QString::fromLocal8Bit(output));
        QVERIFY2(serving.hasMatch(), output.constData());
        // It serves on.
        QWebSocket client;
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(serving.captured(1))));
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, 30000);
        QStringList answers;
        connect(&client, &QWebSocket::textMessageReceived, this, [&answers](const QString &text) { answers << text; });
        client.sendTextMessage(QStringLiteral("{\"event\":\"heartbeat\"}"));
        QTRY_VERIFY_WITH_TIMEOUT(answers.contains(QStringLiteral("{\"event\":\"heartbeat\"}")), 30000);

        // What could be created was, as in any run.
        QCOMPARE(box.logFiles().size(), said.contains(QLatin1String("logs")) || !dataHome.isEmpty() ? 0 : 1);
        if (!said.contains(QLatin1String("logs")))
            QVERIFY(box.waitForLog(versionLine, p));
        QCOMPARE(QFileInfo(appData + QStringLiteral("/dumps")).isDir(), !said.contains(QLatin1String("dumps")));
        QFile cache(appData + QStringLiteral("/data/cache.ini"));
        QCOMPARE(cache.open(QIODevice::ReadOnly) && cache.readAll().contains("[Logo]\nindex=2"),
                 !said.contains(QLatin1String("cache")));

        // A second start, whose crashes and log would not go there, says only that it handed over.
        QProcess *second = box.start({QStringLiteral("again")}, true);
        QVERIFY(second->waitForFinished(60000));
        QCOMPARE(second->exitCode(), 1);
        QCOMPARE(QString::fromLocal8Bit(second->readAllStandardError()), handedOverLine);

        client.sendTextMessage(QStringLiteral("{\"event\":\"quitApp\"}"));
        QTRY_VERIFY_WITH_TIMEOUT(p->state() == QProcess::NotRunning, 60000);
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        // Each said once, in one line; standard error is read whole once the program has ended.
        const QString errors = QString::fromLocal8Bit(p->readAllStandardError());
        const QStringList cannot = errors.split(QLatin1Char('\n')).filter(QStringLiteral(" cannot be "));
        QVERIFY2(expected.match(cannot.join(QLatin1Char('\n')) + QLatin1Char('\n')).hasMatch(), qPrintable(errors));
    }

    void crashLeavesOneReadableDump()
    {
        Sandbox box;
        QProcess *p = box.start();
        QVERIFY(box.waitUntilRunning(p));
        // Once start-up is over: a signal that lands while the main thread is writing a log line finds
        // the log's lock taken, and the dump callback then gives up its lines.
        QVERIFY(box.waitForLog(QStringLiteral("] Info: End of init!!!\r\n"), p));
        ::kill(static_cast<pid_t>(p->processId()), SIGSEGV);
        QVERIFY(p->waitForFinished(60000));
        QCOMPARE(p->exitStatus(), QProcess::CrashExit);

        const QString folder = box.appData() + QStringLiteral("/dumps/");
        const QStringList dumps = QDir(folder).entryList({QStringLiteral("*.dmp")}, QDir::Files);
        QCOMPARE(dumps.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{8}(-[0-9a-f]{4,8}){4}\\.dmp$")).match(dumps.first()).hasMatch(),
                 qPrintable(dumps.first()));

        QProcess walk;
        walk.start(QStringLiteral(LUMEKO_STACKWALK_PATH), {folder + dumps.first()});
        QVERIFY(walk.waitForFinished(60000));
        const QString report = QString::fromUtf8(walk.readAllStandardOutput());
        QVERIFY2(report.contains(QStringLiteral("Crash reason:  SIGSEGV")), qPrintable(report.left(2000)));
        QVERIFY(report.contains(QStringLiteral("lumekoMixwarden")));

        // The log line comes only if the logger thread got to write it before the process ended;
        // when it is there, it names that dump.
        const QString log = box.log();
        const QRegularExpressionMatch line =
            QRegularExpression(QStringLiteral("Critical: Software dump callback!!! \"([^\"]+)\"\r\n")).match(log);
        if (line.hasMatch())
            QCOMPARE(QFileInfo(line.captured(1)).canonicalFilePath(), QFileInfo(folder + dumps.first()).canonicalFilePath());
    }
};

LUMEKO_TEST_MAIN(TstProgram)
#include "tst_program.moc"
