// The running program's protocol port under a client that asks too much: a frame or message larger than
// any request closes that connection only, a connection that floods the program with requests does
// not keep a new client from being served in its turn, and a client that does not read its answers,
// or the answers to its pings, does not make them pile up in the program; nor do many connections
// together, or connections that never finish their handshake.
#include "programsandbox.h"
#include "rawconnection.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QWebSocket>

#include <memory>
#include <vector>

namespace {

const QString kHeartbeat = QStringLiteral("{\"event\":\"heartbeat\"}");
const QByteArray kVolumeRequest = QByteArrayLiteral(
    "{\"event\":\"getDeviceVolume\",\"payload\":{\"deviceType\":\"outputDevice\",\"deviceName\":\"Speakers "
    "(Realtek(R) Audio)\",\"deviceID\":\"{0.0.0.00000000}.{962794af-82d8-4408-9c9c-31f9a89343ba}\"}}");
constexpr quint64 kLargestMessage = 4 * 1024 * 1024;
// How much the program keeps for its current client to read before it takes no more requests.
constexpr qint64 kMaxUnsent = 4 * 1024 * 1024;
// A heartbeat's answer as the program frames it: two bytes of header and the text.
constexpr qint64 kHeartbeatAnswerSize = 2 + 21;
// How much more than kMaxUnsent may wait for a connection when the program stops reading it: the answers
// to what it read of it at once (a little more than 8 KiB, past a large frame 64 KiB).
constexpr qint64 kOneRead = 64 * 1024;
// The most that all connections together may hold, waiting to be sent or read and not yet taken.
constexpr qint64 kMaxHeldTotal = 32 * 1024 * 1024;

// A process's resident memory in bytes, from /proc; -1 when it cannot be read.
qint64 residentBytes(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB")).match(QString::fromLatin1(f.readAll()));
    return m.hasMatch() ? m.captured(1).toLongLong() * 1024 : -1;
}

// The address sanitizer keeps freed memory in quarantine: resident memory says nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif
#else
constexpr bool kMeasuresMemory = true;
#endif

// A volume request whose answer carries `name` back.
QString volumeRequest(const QString &name)
{
    QJsonObject request = QJsonDocument::fromJson(kVolumeRequest).object();
    QJsonObject payload = request.value(QStringLiteral("payload")).toObject();
    payload.insert(QStringLiteral("deviceName"), name);
    request.insert(QStringLiteral("payload"), payload);
    return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

// Counts the heartbeat answers in what the program sent on a raw connection, frame by frame.
struct HeartbeatCounter {
    QByteArray pending;
    qint64 heartbeats = 0;

    void feed(const QByteArray &bytes)
    {
        pending += bytes;
        const QByteArray answer = kHeartbeat.toUtf8();
        qsizetype at = 0;
        for (;;) {
            const qsizetype left = pending.size() - at;
            if (left < 2)
                break;
            quint64 length = uchar(pending.at(at + 1)) & 0x7f;
            qsizetype header = 2;
            if (length >= 126) {
                header = length == 126 ? 4 : 10;
                if (left < header)
                    break;
                length = 0;
                for (qsizetype i = 2; i < header; ++i)
                    length = (length << 8) | uchar(pending.at(at + i));
            }
            if (quint64(left - header) < length)
                break;
            if (QByteArrayView(pending).sliced(at + header, qsizetype(length)) == answer)
                ++heartbeats;
            at += header + qsizetype(length);
        }
        pending.remove(0, at);
    }
};

// A WebSocket client that counts what it receives.
struct Client {
    QWebSocket socket;
    int heartbeats = 0;
    int volumes = 0;

    Client()
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &m) {
            if (m == kHeartbeat)
                ++heartbeats;
            else if (m.startsWith(QLatin1String("{\"event\":\"didReceiveDeviceVolume\"")))
                ++volumes;
        });
    }
    bool open(quint16 port)
    {
        QSignalSpy connected(&socket, &QWebSocket::connected);
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        return connected.wait(30000);
    }
    // Sends a heartbeat and waits for its answer: every frame sent before it has been served.
    bool sync()
    {
        const int before = heartbeats;
        socket.sendTextMessage(kHeartbeat);
        return QTest::qWaitFor([&] { return heartbeats > before; }, 60000);
    }
};

} // namespace

class TstProtocolProcess : public QObject {
    Q_OBJECT

    // The program started in the sandbox, and the port it listens on (0 when it does not).
    static quint16 startProgram(Sandbox &box, QProcess **program)
    {
        *program = box.start();
        if (!box.waitForLog(QStringLiteral("WebSocket server listening with port "), *program))
            return 0;
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("WebSocket server listening with port (\\d+)")).match(box.log());
        return quint16(m.captured(1).toUInt());
    }

private slots:
    void oversizedMessageClosesOnlyItsConnection_data()
    {
        QTest::addColumn<QList<QByteArray>>("frames");
        QTest::addColumn<QString>("reason");
        // Only the header and the start of the payload: the frame is refused on its length alone.
        QTest::newRow("frame of 100 MB")
            << QList<QByteArray>{
                   RawConnection::frame(0x1, "{\"event\":\"heartbeat\"", true, quint64(100) * 1000 * 1000)}
            << QStringLiteral("Maximum framesize exceeded.");
        QTest::newRow("frame one byte over the limit")
            << QList<QByteArray>{RawConnection::frame(0x1, "{\"event\":\"heartbeat\"", true, kLargestMessage + 1)}
            << QStringLiteral("Maximum framesize exceeded.");
        const QByteArray half(int(kLargestMessage / 2), ' ');
        QTest::newRow("message over the limit in frames under it")
            << QList<QByteArray>{RawConnection::frame(0x1, "{\"event\":\"heartbeat\"" + half, false),
                                 RawConnection::frame(0x0, half, false), RawConnection::frame(0x0, "}", false)}
            << QStringLiteral("Received message is too big.");
    }

    void oversizedMessageClosesOnlyItsConnection()
    {
        QFETCH(QList<QByteArray>, frames);
        QFETCH(QString, reason);
        Sandbox box;
        QProcess *program = nullptr;
        const quint16 port = startProgram(box, &program);
        QVERIFY(port != 0);
        RawConnection sender(30000);
        QVERIFY(sender.open(port));
        // The newest client, which goes on being served.
        Client client;
        QVERIFY(client.open(port));
        QVERIFY(client.sync());

        for (const QByteArray &f : frames)
            sender.socket.write(f);
        QCOMPARE(sender.closeCode(), 1009);
        const QRegularExpression line(
            QStringLiteral("\\] Critical: WebSocketServer::onSocketDisconnected QWebSocket\\(0x[0-9a-f]+\\) 1009 \"%1\"\r\n")
                .arg(QRegularExpression::escape(reason)));
        QTRY_VERIFY_WITH_TIMEOUT(line.match(box.log()).hasMatch(), 30000);
        QVERIFY(client.sync());
        QCOMPARE(program->state(), QProcess::Running);
    }

    void newClientIsServedInTurnDuringAFlood_data()
    {
        QTest::addColumn<int>("largeFrame");  // the size of a frame sent before the requests, 0 for none
        QTest::addColumn<int>("requests");
        QTest::newRow("requests only") << 0 << 60000;
        // Read with room for all of it while it comes in; once it has been taken, what follows it is
        // read ahead as little as before.
        QTest::newRow("a 3 MB frame first") << 3 * 1000 * 1000 << 300000;
    }

    void newClientIsServedInTurnDuringAFlood()
    {
        QFETCH(int, largeFrame);
        QFETCH(int, requests);
        Sandbox box;
        QProcess *program = nullptr;
        const quint16 port = startProgram(box, &program);
        QVERIFY(port != 0);

        // A connection that sends far more requests at once than the program serves in a while.
        RawConnection flooder(30000);
        QVERIFY(flooder.open(port));
        const QByteArray frame = RawConnection::frame(0x1, kVolumeRequest);
        QByteArray burst;
        burst.reserve(largeFrame + frame.size() * requests);
        if (largeFrame > 0) {
            // A heartbeat, padded.
            QByteArray text = "{\"event\":\"heartbeat\",\"payload\":{\"pad\":\"\"}}";
            text.insert(text.size() - 3, QByteArray(largeFrame - text.size(), 'x'));
            burst += RawConnection::frame(0x1, text);
        }
        for (int i = 0; i < requests; ++i)
            burst += frame;

        // A new client, which then gets every answer: the flood's as well as its own. After a large frame,
        // it asks as soon as that frame has been taken (its answer has come): it connects first to see it.
        Client client;
        int servedBefore = -1;
        if (largeFrame > 0) {
            QVERIFY(client.open(port));
            QObject::connect(&client.socket, &QWebSocket::textMessageReceived, &client.socket,
                             [&client, &servedBefore](const QString &m) {
                                 if (m != kHeartbeat || servedBefore >= 0)
                                     return;
                                 servedBefore = client.volumes;
                                 client.socket.sendTextMessage(kHeartbeat);
                             });
        }
        flooder.socket.write(burst);
        if (largeFrame > 0) {
            QTRY_COMPARE_WITH_TIMEOUT(client.heartbeats, 2, 60000);
        } else {
            QVERIFY(client.open(port));
            servedBefore = client.volumes;
            QVERIFY(client.sync());
        }
        const int servedMeanwhile = client.volumes - servedBefore;
        qInfo() << "flood requests served while the new client's heartbeat waited:" << servedMeanwhile;
        // Its heartbeat waited for some turns of the flooding connection (a few dozen requests each, and
        // those this client was still to read when it sent it), not for all that one had sent so far:
        // the program reads only a little of a connection ahead.
        QVERIFY2(servedMeanwhile < 10000, qPrintable(QString::number(servedMeanwhile)));
        // And the flood was still there to wait for.
        QVERIFY2(client.volumes < requests, qPrintable(QString::number(client.volumes)));
        QCOMPARE(program->state(), QProcess::Running);
    }

    // A client that sends heartbeats as fast as it can and reads nothing: once a few MiB of answers wait
    // for it, the program takes no more requests. A new client is served at once: its 1000 requests,
    // sent together, are all answered in order. No answer is lost: when the first one reads at last, it
    // gets what was sent to it, no more than the program keeps and the system's buffers hold, and the
    // new client the answers to the rest.
    void clientThatDoesNotReadHoldsTheRequestsBack()
    {
        Sandbox box;
        QProcess *program = nullptr;
        const quint16 port = startProgram(box, &program);
        QVERIFY(port != 0);

        // What can be on its way to that client: what the program keeps, the system's send buffer at its
        // largest, its own receive buffer (which grows only as it reads), and what had been taken before
        // the program stopped taking requests.
        const qint64 bound =
            kMaxUnsent + tcpBufferSize("tcp_wmem", 2) + tcpBufferSize("tcp_rmem", 1) + 1024 * 1024;
        const int heartbeats = int(2 * bound / kHeartbeatAnswerSize);
        RawConnection stuck(30000);
        QVERIFY(stuck.open(port));
        stuck.socket.setReadBufferSize(1);
        stuck.socket.write(RawConnection::frame(0x1, kHeartbeat.toUtf8()).repeated(heartbeats));
        QVERIFY(box.waitForLog(QStringLiteral("] Warning: WebSocketServer: the current client has "), program));

        Client client;
        QStringList answered;
        QObject::connect(&client.socket, &QWebSocket::textMessageReceived, [&answered](const QString &m) {
            if (m.startsWith(QLatin1String("{\"event\":\"didReceiveDeviceVolume\""))) {
                answered << QJsonDocument::fromJson(m.toUtf8())
                                .object()
                                .value(QStringLiteral("payload"))
                                .toObject()
                                .value(QStringLiteral("deviceName"))
                                .toString();
            }
        });
        QVERIFY(client.open(port));
        QStringList asked;
        for (int i = 0; i < 1000; ++i) {
            asked << QString::number(i);
            client.socket.sendTextMessage(volumeRequest(asked.last()));
        }
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), asked.size(), 60000);
        QCOMPARE(answered, asked);

        HeartbeatCounter sentToStuck;
        sentToStuck.feed(stuck.received);
        QObject::connect(&stuck.socket, &QIODevice::readyRead, [&] { sentToStuck.feed(stuck.socket.readAll()); });
        stuck.socket.setReadBufferSize(0);
        sentToStuck.feed(stuck.socket.readAll());
        QTRY_COMPARE_WITH_TIMEOUT(sentToStuck.heartbeats + client.heartbeats, qint64(heartbeats), 120000);
        qInfo() << "heartbeats answered to the client that did not read:" << sentToStuck.heartbeats << "of"
                << heartbeats;
        QVERIFY2(sentToStuck.heartbeats * kHeartbeatAnswerSize <= bound,
                 qPrintable(QString::number(sentToStuck.heartbeats)));
        QCOMPARE(program->state(), QProcess::Running);
    }

    void pingsThatAreNotReadWaitInTheSystem_data()
    {
        QTest::addColumn<bool>("current");  // it is the current client until the new one connects
        // Its heartbeats, one after every thousand pings, are answered to the current client: how many
        // came shows how much of it the program read.
        QTest::newRow("earlier client") << false;
        // Its heartbeats come after all its pings.
        QTest::newRow("current client") << true;
    }

    // A client that sends pings as fast as it can and reads nothing: once a few MiB of their answers wait
    // for it, the program reads it no further; a new client is served at once. When it reads at last,
    // it gets the answer to every ping, once and in order, and its heartbeats are all answered.
    void pingsThatAreNotReadWaitInTheSystem()
    {
        QFETCH(bool, current);
        Sandbox box;
        QProcess *program = nullptr;
        const quint16 port = startProgram(box, &program);
        QVERIFY(port != 0);

        RawConnection pinger(30000);
        QVERIFY(pinger.open(port));
        pinger.socket.setReadBufferSize(1);
        Client first;
        int syncs = 0;
        if (!current) {
            QVERIFY(first.open(port));
            QVERIFY(first.sync());
            ++syncs;
        }
        // What can be on its way to it once the program holds back: what it keeps, the system's send
        // buffer at its largest, the client's receive buffer (which grows only as it reads), and more.
        const qint64 bound =
            kMaxUnsent + tcpBufferSize("tcp_wmem", 2) + tcpBufferSize("tcp_rmem", 1) + 1024 * 1024;
        PongCounter back;
        const qint64 pings = 2 * bound / back.pongSize();
        const int every = 1000;
        const QByteArray heartbeat = RawConnection::frame(0x1, kHeartbeat.toUtf8());
        QByteArray stream;
        qint64 heartbeats = 0;
        for (qint64 i = 0; i < pings; ++i) {
            stream += back.ping(i);
            if (!current && (i + 1) % every == 0) {
                stream += heartbeat;
                ++heartbeats;
            }
        }
        if (current) {
            stream += heartbeat.repeated(100);
            heartbeats = 100;
        }
        pinger.socket.write(stream);

        const QString wait = current ? QStringLiteral("] Warning: WebSocketServer: the current client has ")
                                     : QStringLiteral("] Warning: WebSocketServer: an earlier client has ");
        QVERIFY(box.waitForLog(wait, program));
        const QRegularExpressionMatch waited =
            QRegularExpression(QRegularExpression::escape(wait) + QStringLiteral("(\\d+) bytes")).match(box.log());
        QVERIFY(waited.hasMatch());
        QVERIFY2(waited.captured(1).toLongLong() <= kMaxUnsent + kOneRead, qPrintable(waited.captured(0)));

        Client client;
        QVERIFY(client.open(port));
        QVERIFY(client.sync());
        const qint64 answeredMeanwhile = first.heartbeats + client.heartbeats - syncs - 1;
        QVERIFY2(answeredMeanwhile * every * back.pongSize() <= (current ? 0 : bound),
                 qPrintable(QString::number(answeredMeanwhile)));

        back.feed(pinger.received);
        QObject::connect(&pinger.socket, &QIODevice::readyRead, [&] { back.feed(pinger.socket.readAll()); });
        pinger.socket.setReadBufferSize(0);
        back.feed(pinger.socket.readAll());
        QVERIFY2(QTest::qWaitFor([&] { return back.pongs >= pings; }, 120000),
                 qPrintable(QStringLiteral("%1 of %2 answered").arg(back.pongs).arg(pings)));
        QCOMPARE(back.pongs, pings);
        QCOMPARE(back.wrong, 0);
        QTRY_COMPARE_WITH_TIMEOUT(back.heartbeats + first.heartbeats + client.heartbeats - syncs - 1, heartbeats,
                                  60000);
        QCOMPARE(pinger.socket.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(program->state(), QProcess::Running);
    }

    void connectionsHoldABoundTogether_data()
    {
        QTest::addColumn<bool>("pings");
        // Each has a few MiB of pongs waiting for it once the program stops reading it.
        QTest::newRow("pings never read") << true;
        // Each has all but the last byte of a 4,000,000-byte frame read.
        QTest::newRow("all but the last byte of a large frame") << false;
    }

    // Twelve connections that each hold about 4 MiB: together past the bound, so the program closes those
    // that hold the most until the rest are within it, and says so once. The current client, which reads,
    // is served throughout; once the connections are gone, so is the memory they held.
    void connectionsHoldABoundTogether()
    {
        QFETCH(bool, pings);
        Sandbox box;
        QProcess *program = nullptr;
        const quint16 port = startProgram(box, &program);
        QVERIFY(port != 0);
        Client client;
        QVERIFY(client.open(port));
        QVERIFY(client.sync());
        const qint64 idle = residentBytes(program->processId());

        const int count = 12;
        QByteArray stream;
        if (pings) {
            // More than a connection may have waiting before it is read no further.
            // (their pongs, and what the system's buffers hold on the way back).
            const QByteArray ping = RawConnection::frame(0x9, QByteArray(125, 'p'));
            const qint64 room = kMaxUnsent + tcpBufferSize("tcp_wmem", 2) + tcpBufferSize("tcp_rmem", 1);
            stream = ping.repeated(int(room * 5 / 4 / ping.size()));
        } else {
            stream = RawConnection::frame(0x1, QByteArray(4000000, ' '));
            stream.chop(1);
        }
        std::vector<std::unique_ptr<RawConnection>> holders;
        for (int i = 0; i < count; ++i) {
            holders.push_back(std::make_unique<RawConnection>(30000));
            QVERIFY(holders.back()->open(port));
            holders.back()->socket.setReadBufferSize(1);
        }
        // The newest client again, so that every answer goes to it.
        Client current;
        QVERIFY(current.open(port));
        for (auto &holder : holders)
            holder->socket.write(stream);

        // At most 8 of them can keep a 4,000,000-byte frame each; of the pingers, those whose pongs wait in
        // the system's buffers as much as in the program hold less, so only some have to go.
        const auto closed = [&holders] {
            return int(std::count_if(holders.cbegin(), holders.cend(), [](const auto &h) {
                return h->socket.state() == QAbstractSocket::UnconnectedState;
            }));
        };
        const int atLeast = pings ? 1 : count - int(kMaxHeldTotal / 4000000);
        QTRY_VERIFY2_WITH_TIMEOUT(closed() >= atLeast, qPrintable(QString::number(closed())), 60000);
        QVERIFY(current.sync());
        const QString log = box.log();
        QCOMPARE(log.count(QStringLiteral("] Critical: WebSocketServer: the connections hold ")), 1);
        qInfo() << "closed" << closed() << "of" << count;
        const qint64 peak = residentBytes(program->processId());

        holders.clear();
        QVERIFY(current.sync());
        if (kMeasuresMemory) {
            // Given back a moment after the connections are gone: far less than the twelve held.
            QTRY_VERIFY2_WITH_TIMEOUT(residentBytes(program->processId()) - idle < 16 * 1024 * 1024,
                                      qPrintable(QStringLiteral("idle %1, peak %2, now %3 bytes")
                                                     .arg(idle)
                                                     .arg(peak)
                                                     .arg(residentBytes(program->processId()))),
                                      30000);
        }
        QVERIFY(current.sync());
        QCOMPARE(program->state(), QProcess::Running);
    }

    // A connection that does not finish its handshake (here: sends nothing) is closed after a few seconds;
    // a WebSocket client that connected with it stays.
    void connectionWithoutHandshakeIsClosed()
    {
        Sandbox box;
        QProcess *program = nullptr;
        const quint16 port = startProgram(box, &program);
        QVERIFY(port != 0);
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(silent.waitForConnected(10000));
        Client client;
        QVERIFY(client.open(port));
        QVERIFY(client.sync());
        QElapsedTimer waited;
        waited.start();
        QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QAbstractSocket::UnconnectedState, 60000);
        qInfo() << "closed after" << waited.elapsed() << "ms";
        QVERIFY(client.sync());
        QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(program->state(), QProcess::Running);
    }
};

LUMEKO_TEST_MAIN(TstProtocolProcess)
#include "tst_protocolprocess.moc"
