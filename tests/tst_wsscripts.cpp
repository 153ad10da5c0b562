// The trying-out clients (scripts/wsclient.py, scripts/wsrequest.py) when they cannot reach the
// program: nothing listens on the port, or another program holds it, takes the connection and never
// answers. Each says so in one line on standard error and exits with 1, without a traceback; the
// short connect time-out setting keeps the second case quick. An argument that is not a JSON object
// (also one too deep to read, or one holding NaN or Infinity, which are not JSON) is said the same
// way, before they connect; with no argument they print their usage and exit with 2.
#include "testsupport.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

class TstWsScripts : public QObject {
    Q_OBJECT

private slots:
    void unreachableProgramIsOneLine_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("silentServer");
        QTest::addColumn<QString>("line");
        const QString refused = QStringLiteral(
            "%1: nothing listens on 127.0.0.1:%2 (connection refused): is lumekoMixwarden running? the program's "
            "terminal (\"lumekoMixwarden: serving ws://127.0.0.1:<port>\") and its log name the port it listens on; "
            "give it as LUMEKO_PORT=<port>\n");
        const QString silent = QStringLiteral(
            "%1: 127.0.0.1:%2 took the connection but opened no WebSocket within 0.2 s: another program holds the "
            "port? the program's terminal (\"lumekoMixwarden: serving ws://127.0.0.1:<port>\") and its log name the "
            "port it listens on; give it as LUMEKO_PORT=<port>\n");
        for (const char *script : {"wsclient.py", "wsrequest.py"}) {
            QTest::addRow("%s, closed port", script) << QString::fromLatin1(script) << false << refused.arg(QLatin1String(script));
            QTest::addRow("%s, port held by a silent program", script)
                << QString::fromLatin1(script) << true << silent.arg(QLatin1String(script));
        }
    }
    void unreachableProgramIsOneLine()
    {
        QFETCH(QString, script);
        QFETCH(bool, silentServer);
        QFETCH(QString, line);
        if (!QFile::exists(QStringLiteral("/usr/bin/python3")))
            QSKIP("Debian's /usr/bin/python3 is not installed");

        QTcpServer server;
        QList<QTcpSocket *> taken;  // held open, never answered
        connect(&server, &QTcpServer::newConnection, &server, [&server, &taken] {
            while (QTcpSocket *s = server.nextPendingConnection())
                taken << s;
        });
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const quint16 port = server.serverPort();
        if (!silentServer)
            server.close();  // the port is free again: nothing listens on it

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUMEKO_PORT"), QString::number(port));
        env.insert(QStringLiteral("LUMEKO_CONNECT_TIMEOUT"), QStringLiteral("0.2"));
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(LUMEKO_SOURCE_DIR "/scripts/") + script,
                                                           QStringLiteral("{\"event\":\"heartbeat\"}")});
        QVERIFY(client.waitForStarted(30000));
        // The server takes connections while the client runs.
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QProcess::NotRunning, 60000);
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 1);
        QCOMPARE(QString::fromUtf8(client.readAllStandardError()), line.arg(port));
        QCOMPARE(client.readAllStandardOutput(), QByteArray());
        if (silentServer)
            QVERIFY(!taken.isEmpty());
    }

    void argumentNotAJsonObjectIsOneLine_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("line");
        const QString heartbeat = QStringLiteral("{\"event\":\"heartbeat\"}");
        for (const char *script : {"wsclient.py", "wsrequest.py"}) {
            const QString name = QString::fromLatin1(script);
            QTest::addRow("%s, not JSON", script)
                << name << QStringList{QStringLiteral("heartbeat")}
                << QStringLiteral("%1: argument 1 is not a JSON object: heartbeat\n").arg(name);
            QTest::addRow("%s, JSON but not an object, after a request", script)
                << name << QStringList{heartbeat, QStringLiteral("[\"heartbeat\"]")}
                << QStringLiteral("%1: argument 2 is not a JSON object: [\"heartbeat\"]\n").arg(name);
            // Deeper than any reader goes; shown cut, with its length.
            const QString deep = QStringLiteral("{\"event\":\"heartbeat\",\"payload\":") + QString(50000, QLatin1Char('[')) +
                                 QString(50000, QLatin1Char(']')) + QLatin1Char('}');
            QTest::addRow("%s, nested 50,000 deep", script)
                << name << QStringList{deep}
                << QStringLiteral("%1: argument 1 is nested too deep to be read as JSON: %2... (%3 characters)\n")
                       .arg(name, deep.left(60))
                       .arg(deep.size());
            // Python reads these words, JSON has none of them.
            for (const char *word : {"NaN", "Infinity", "-Infinity"}) {
                const QString request = QStringLiteral("{\"event\":\"setDeviceVolume\",\"payload\":{\"volume\":%1}}")
                                            .arg(QLatin1String(word));
                QTest::addRow("%s, holding %s", script, word)
                    << name << QStringList{heartbeat, request}
                    << QStringLiteral("%1: argument 2 is not JSON: %2 is not a JSON value: %3\n")
                           .arg(name, QLatin1String(word), request);
            }
        }
    }
    void argumentNotAJsonObjectIsOneLine()
    {
        QFETCH(QString, script);
        QFETCH(QStringList, arguments);
        QFETCH(QString, line);
        if (!QFile::exists(QStringLiteral("/usr/bin/python3")))
            QSKIP("Debian's /usr/bin/python3 is not installed");

        // A server in the program's place, to see that nothing connects.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUMEKO_PORT"), QString::number(server.serverPort()));
        env.insert(QStringLiteral("LUMEKO_CONNECT_TIMEOUT"), QStringLiteral("0.2"));
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(QStringLiteral("/usr/bin/python3"),
                     QStringList{QStringLiteral(LUMEKO_SOURCE_DIR "/scripts/") + script} + arguments);
        QVERIFY(client.waitForStarted(30000));
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QProcess::NotRunning, 60000);
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 1);
        QCOMPARE(QString::fromUtf8(client.readAllStandardError()), line);
        QCOMPARE(client.readAllStandardOutput(), QByteArray());
        // A connection the client made would wait in the server's queue: there is none.
        server.waitForNewConnection(0);
        QVERIFY(!server.hasPendingConnections());
    }

    // With nothing to send, each prints its usage and exits with 2, without connecting.
    void noArgumentPrintsTheUsage_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("wsclient.py") << QStringLiteral("wsclient.py");
        QTest::newRow("wsrequest.py") << QStringLiteral("wsrequest.py");
    }
    void noArgumentPrintsTheUsage()
    {
        QFETCH(QString, script);
        if (!QFile::exists(QStringLiteral("/usr/bin/python3")))
            QSKIP("Debian's /usr/bin/python3 is not installed");
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUMEKO_PORT"), QString::number(server.serverPort()));
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(LUMEKO_SOURCE_DIR "/scripts/") + script});
        QVERIFY(client.waitForStarted(30000));
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QProcess::NotRunning, 60000);
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 2);
        const QString usage = QString::fromUtf8(client.readAllStandardError());
        QVERIFY2(usage.startsWith(QStringLiteral("usage: %1 REQUEST [REQUEST ...]\n").arg(script)), qPrintable(usage));
        QVERIFY2(usage.contains(QStringLiteral("LUMEKO_PORT")), qPrintable(usage));
        QCOMPARE(client.readAllStandardOutput(), QByteArray());
        server.waitForNewConnection(0);
        QVERIFY(!server.hasPendingConnections());
    }
};

LUMEKO_TEST_MAIN(TstWsScripts)
#include "tst_wsscripts.moc"
