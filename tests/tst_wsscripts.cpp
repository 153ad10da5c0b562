// The trying-out clients (scripts/wsclient.py, scripts/wsrequest.py) when they cannot reach the
// program: nothing listens on the port, another program holds it, takes the connection and never
// answers, or a WebSocket peer never answers a request (or, after "quitApp", never closes). Each says
// so in one line on standard error and exits with 1, without a traceback, as soon as its short
// time-out setting has passed; so does a Python without the websockets module. An argument that is
// not a JSON object (also one too deep to read, or one holding NaN or Infinity, which are not JSON)
// is said the same way, before they connect; with no argument they print their usage and exit with 2.
#include "testsupport.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QScopeGuard>
#include <QTcpSocket>
#include <unistd.h>

class TstWsScripts : public QObject {
    Q_OBJECT

    // What holds the port: nothing, a program that takes the connection and never answers, or one that
    // opens the WebSocket and then neither answers nor closes it.
    enum Peer { NoPeer, SilentPeer, MutePeer };

    // The server's half of the WebSocket handshake, once the client's request is in; nothing after it.
    static void answerHandshakeOnce(QTcpSocket *s)
    {
        if (s->property("answered").toBool() || !s->peek(s->bytesAvailable()).contains("\r\n\r\n"))
            return;
        s->setProperty("answered", true);
        QByteArray key;
        for (const QByteArray &header : s->readAll().split('\n'))
            if (header.toLower().startsWith("sec-websocket-key:"))
                key = header.mid(header.indexOf(':') + 1).trimmed();
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
        s->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
    }

private slots:
    void unreachableProgramIsOneLine_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("peer");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("line");
        const QString hint = QStringLiteral(
            "the program's terminal (\"lumekoMixwarden: serving ws://127.0.0.1:<port>\") and its log name the port it "
            "listens on; give it as LUMEKO_PORT=<port>\n");
        const QString refused =
            QStringLiteral("%1: nothing listens on 127.0.0.1:%2 (connection refused): is lumekoMixwarden running? ") + hint;
        const QString silent = QStringLiteral(
                                   "%1: 127.0.0.1:%2 took the connection but opened no WebSocket within 0.2 s: another "
                                   "program holds the port? ") +
                               hint;
        const QString heartbeat = QStringLiteral("{\"event\":\"heartbeat\"}");
        for (const char *script : {"wsclient.py", "wsrequest.py"}) {
            const QString name = QString::fromLatin1(script);
            QTest::addRow("%s, closed port", script) << name << int(NoPeer) << heartbeat << refused.arg(name);
            QTest::addRow("%s, port held by a silent program", script)
                << name << int(SilentPeer) << heartbeat << silent.arg(name);
            QTest::addRow("%s, a WebSocket that never answers", script)
                << name << int(MutePeer) << heartbeat
                << QStringLiteral("%1: no answer from the program within 0.2 s\n").arg(name);
        }
        QTest::newRow("wsclient.py, quitApp on a WebSocket that is never closed")
            << QStringLiteral("wsclient.py") << int(MutePeer) << QStringLiteral("{\"event\":\"quitApp\"}")
            << QStringLiteral("wsclient.py: the program did not close the connection within 0.2 s\n");
    }
    void unreachableProgramIsOneLine()
    {
        QFETCH(QString, script);
        QFETCH(int, peer);
        QFETCH(QString, request);
        QFETCH(QString, line);
        if (!QFile::exists(QStringLiteral("/usr/bin/python3")))
            QSKIP("Debian's /usr/bin/python3 is not installed");

        QTcpServer server;
        // A copy of each connection's descriptor holds it open, never closed, whatever Qt's socket does
        // when the client closes its side.
        QList<int> held;
        const auto closeHeld = qScopeGuard([&held] {
            for (int fd : held)
                ::close(fd);
        });
        QElapsedTimer sinceTaken;
        connect(&server, &QTcpServer::newConnection, &server, [&] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                held << ::dup(int(s->socketDescriptor()));
                sinceTaken.start();
                if (peer == MutePeer)
                    connect(s, &QTcpSocket::readyRead, s, [s] { answerHandshakeOnce(s); });
            }
        });
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const quint16 port = server.serverPort();
        if (peer == NoPeer)
            server.close();  // the port is free again: nothing listens on it

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUMEKO_PORT"), QString::number(port));
        env.insert(QStringLiteral("LUMEKO_CONNECT_TIMEOUT"), QStringLiteral("0.2"));
        env.insert(QStringLiteral("LUMEKO_ANSWER_TIMEOUT"), QStringLiteral("0.2"));
        QProcess client;
        qint64 endedAfter = -1;  // ms from the connection's taking to the client's end
        connect(&client, &QProcess::finished, &client, [&] {
            if (sinceTaken.isValid())
                endedAfter = sinceTaken.elapsed();
        });
        client.setProcessEnvironment(env);
        client.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(LUMEKO_SOURCE_DIR "/scripts/") + script, request});
        QVERIFY(client.waitForStarted(30000));
        // The server takes connections while the client runs.
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QProcess::NotRunning, 60000);
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 1);
        QCOMPARE(QString::fromUtf8(client.readAllStandardError()), line.contains(QLatin1String("%2")) ? line.arg(port) : line);
        QCOMPARE(client.readAllStandardOutput(), QByteArray());
        if (peer != NoPeer) {
            QCOMPARE(held.size(), 1);
            QVERIFY(held.first() >= 0);
            // The line comes when it says: the client drops the connection rather than wait for a closing
            // that this peer never answers (websockets waits 10 s for each step of it). The bound leaves a
            // loaded machine many times the 0.2 s.
            QVERIFY2(endedAfter >= 0 && endedAfter < 8000,
                     qPrintable(QStringLiteral("the client ended %1 ms after its connection was taken").arg(endedAfter)));
        }
    }

    // On a Python without the websockets module (here Debian's own, started without its site
    // packages), each says what is missing and how to run it, in one line, without connecting.
    void pythonWithoutWebsocketsIsOneLine_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("wsclient.py") << QStringLiteral("wsclient.py");
        QTest::newRow("wsrequest.py") << QStringLiteral("wsrequest.py");
    }
    void pythonWithoutWebsocketsIsOneLine()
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
        const QString path = QStringLiteral(LUMEKO_SOURCE_DIR "/scripts/") + script;
        client.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-S"), path, QStringLiteral("{\"event\":\"heartbeat\"}")});
        QVERIFY(client.waitForStarted(30000));
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QProcess::NotRunning, 60000);
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 1);
        QCOMPARE(QString::fromUtf8(client.readAllStandardError()),
                 QStringLiteral("%1: this Python (/usr/bin/python3) has no websockets module: run the client with Debian's "
                                "own Python, /usr/bin/python3 %2 ..., which has it from the package python3-websockets "
                                "(apt-get install python3-websockets)\n")
                     .arg(script, path));
        QCOMPARE(client.readAllStandardOutput(), QByteArray());
        server.waitForNewConnection(0);
        QVERIFY(!server.hasPendingConnections());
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
