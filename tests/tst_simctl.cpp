// The machine's control tool with no program to talk to: it says at once that none is running for
// this user and temporary folder, also when a killed program left its socket files behind; with a
// wait given, it says so when the wait has run out.
#include "testsupport.h"

#include <QProcess>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A socket file that nobody listens on, as a program killed without its shutdown leaves it.
bool leaveStaleSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    bool ok = size_t(name.size()) < sizeof(addr.sun_path);
    if (ok) {
        std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
        ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    }
    ::close(fd);
    return ok;
}

} // namespace

class TstSimctl : public QObject {
    Q_OBJECT

private slots:
    void noProgramIsSaidAtOnce_data()
    {
        QTest::addColumn<bool>("staleSockets");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("line");
        const QString none = QStringLiteral("simctl: no %1 program is running for this user and temporary folder (%2)\n");
        QTest::newRow("nothing in the folder") << false << QStringList() << none.arg(QStringLiteral("Mixwarden"));
        QTest::newRow("sockets of a killed program") << true << QStringList() << none.arg(QStringLiteral("Mixwarden"));
        QTest::newRow("another program") << false << QStringList{QStringLiteral("--program"), QStringLiteral("Rigwright")}
                                         << none.arg(QStringLiteral("Rigwright"));
        QTest::newRow("a wait given, run out") << false << QStringList{QStringLiteral("--wait"), QStringLiteral("0")}
                                               << none.arg(QStringLiteral("Mixwarden"));
        QTest::newRow("a socket named") << false << QStringList{QStringLiteral("--socket"), QStringLiteral("elsewhere")}
                                        << QStringLiteral("simctl: no program of this user listens on %2/elsewhere\n");
    }
    void noProgramIsSaidAtOnce()
    {
        QFETCH(bool, staleSockets);
        QFETCH(QStringList, options);
        QFETCH(QString, line);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        if (staleSockets) {
            for (const char *name : {"@lumeko_Mixwarden_LocalServer_Name_", "@lumeko_Mixwarden_LocalServer_Name_SimControl"})
                QVERIFY(leaveStaleSocket(tmp.path() + QLatin1Char('/') + QLatin1String(name)));
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), tmp.path());
        QProcess tool;
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral(LUMEKO_SIMCTL_PATH), options + QStringList{QStringLiteral("list")});
        QVERIFY(tool.waitForFinished(60000));
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), 2);
        QCOMPARE(QString::fromLocal8Bit(tool.readAllStandardError()), line.arg(tmp.path()));
        QCOMPARE(tool.readAllStandardOutput(), QByteArray());
    }
};

LUMEKO_TEST_MAIN(TstSimctl)
#include "tst_simctl.moc"
