// The running program's log under a client that sends too much: a name, an ID or a device record far
// longer than any real one is cut in the line that logs it, with its length; and requests that never end
// fill the file only up to its cap, while the quit sequence still reaches it.
#include "programsandbox.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QWebSocket>
#include <csignal>

namespace {

const QString kHeartbeat = QStringLiteral("{\"event\":\"heartbeat\"}");
const QString kUnknownID = QStringLiteral("{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}");
const QString kCapLine = QStringLiteral("] Warning: the log file has reached its cap of %1 bytes; later lines are "
                                        "left out and counted, except those of the program's end\r\n");
// The log file's reserve past its cap, for the lines of the program's end.
constexpr qint64 kReserveBytes = 1024 * 1024;
// A text far longer than any name or ID; the longest line, in bytes, that a client's texts may make,
// and what a run with a few requests full of them may add to its log.
constexpr int kLong = 1000000;
constexpr int kLongestLine = 8 * 1024;
constexpr qint64 kMostGrowth = 256 * 1024;

QString request(const QString &event, const QJsonObject &payload)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("event"), event}, {QStringLiteral("payload"), payload}})
            .toJson(QJsonDocument::Compact));
}

// A client that counts the heartbeats answered.
struct Client {
    QWebSocket socket;
    int heartbeats = 0;

    Client()
    {
        socket.setMaxAllowedIncomingMessageSize(64 * 1024 * 1024);
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &m) {
            if (m == kHeartbeat)
                ++heartbeats;
        });
    }
    bool open(quint16 port)
    {
        QSignalSpy connected(&socket, &QWebSocket::connected);
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        return connected.wait(30000) || socket.state() == QAbstractSocket::ConnectedState;
    }
    // Sends a heartbeat and waits for its answer: every request sent before it has been served.
    bool sync()
    {
        const int before = heartbeats;
        socket.sendTextMessage(kHeartbeat);
        return QTest::qWaitFor([&] { return heartbeats > before; }, 60000);
    }
};

quint16 startProgram(Sandbox &box, QProcess **program)
{
    *program = box.start();
    if (!box.waitForLog(QStringLiteral("WebSocket server listening with port "), *program))
        return 0;
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("WebSocket server listening with port (\\d+)")).match(box.log());
    return quint16(m.captured(1).toUInt());
}

// Ends the program by "quitApp", then checks its log: no line of it is longer than a client's cut texts
// make one, and the log grew by no more than a few requests full of them may add from `before`.
void quitAndCheckTheLog(Sandbox &box, QProcess *program, Client &client, qint64 before)
{
    client.socket.sendTextMessage(QStringLiteral("{\"event\":\"quitApp\"}"));
    QTRY_VERIFY_WITH_TIMEOUT(program->state() == QProcess::NotRunning, 60000);
    QCOMPARE(program->exitCode(), 0);

    // Every line's start, for those too long.
    const QByteArray log = box.log().toUtf8();
    QStringList longLines;
    for (const QByteArray &line : log.split('\n')) {
        if (line.size() > kLongestLine)
            longLines << QStringLiteral("%1 bytes: %2").arg(line.size()).arg(QString::fromUtf8(line.left(160)));
    }
    qInfo("%s: the log grew by %lld bytes", QTest::currentDataTag(), log.size() - before);
    QVERIFY2(longLines.isEmpty(), qPrintable(longLines.join(QLatin1Char('\n'))));
    QVERIFY2(log.size() - before <= kMostGrowth, qPrintable(QString::number(log.size() - before)));
}

} // namespace

class TstLogProcess : public QObject {
    Q_OBJECT

private slots:
    // Each request's line keeps its words and their order; only the client's text is cut, after 1024
    // characters, and says how long it was.
    void clientTextIsCutInTheLine_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QStringList>("lines");  // each from its level word to its end
        const QString name(3993600, QLatin1Char('x'));
        QTest::newRow("a 3.9 MiB device name")
            << request("getDeviceVolume",
                       {{QStringLiteral("deviceName"), name}, {QStringLiteral("deviceID"), kUnknownID}})
            << QStringList{QStringLiteral("Info: onGetDeviceVolume() : \"%1\"\u2026 (3993600 characters) \"%2\"")
                               .arg(QString(1024, QLatin1Char('x')), kUnknownID)};
        // The ID in the monitor's line and in the warning of the failed change, which is one text.
        const QString id = QLatin1Char('{') + QString(5000, QLatin1Char('y')) + QLatin1Char('}');
        const QString cutID = QLatin1Char('{') + QString(1023, QLatin1Char('y'));
        QTest::newRow("a long ID in a change that fails")
            << request("increaseDeviceVolume", {{QStringLiteral("deviceName"), QStringLiteral("Speakers")},
                                                {QStringLiteral("deviceID"), id},
                                                {QStringLiteral("singleStep"), 5}})
            << QStringList{
                   QStringLiteral("Info: onIncreaseDeviceVolume() : \"Speakers\" \"%1\"\u2026 (5002 characters) 5")
                       .arg(cutID),
                   QStringLiteral("Warning: SystemSoundMonitor::increaseDeviceVolume Device not find: \"%1\"\u2026 "
                                  "(5002 characters)")
                       .arg(cutID),
                   QStringLiteral("Warning: \"onIncreaseDeviceVolume() : Failed to increase device volume, device "
                                  "Name(Speakers), device ID(%1\u2026 (5002 characters)), device Volume(0)\"")
                       .arg(cutID)};
        // A record's JSON text, {"PID":2,"SerialNumber":"zzz…","VID":1}, is 4035 characters.
        QTest::newRow("a long HID device record")
            << request("openHidDevice", {{QStringLiteral("device"),
                                          QJsonObject{{QStringLiteral("VID"), 1},
                                                      {QStringLiteral("PID"), 2},
                                                      {QStringLiteral("SerialNumber"), QString(4000, QLatin1Char('z'))}}}})
            << QStringList{QStringLiteral("Info: onOpenHidDevice() : QJsonObject({\"PID\":2,\"SerialNumber\":\"%1\u2026 "
                                          "(4035 characters))")
                               .arg(QString(999, QLatin1Char('z')))};
    }
    void clientTextIsCutInTheLine()
    {
        QFETCH(QString, frame);
        QFETCH(QStringList, lines);
        Sandbox box;
        QProcess *program = nullptr;
        const quint16 port = startProgram(box, &program);
        QVERIFY(port != 0);
        Client client;
        QVERIFY(client.open(port));
        client.socket.sendTextMessage(frame);
        QVERIFY(client.sync());
        for (const QString &line : lines) {
            const QString wanted = QStringLiteral("] ") + line + QStringLiteral("\r\n");
            QVERIFY2(box.waitForLog(wanted, program), qPrintable(line.left(300)));
        }
        // Nothing of the client's text beyond the cut went into the log.
        QVERIFY2(box.log().size() < 256 * 1024, qPrintable(QString::number(box.log().size())));
        QCOMPARE(program->state(), QProcess::Running);
    }

    // Every request that carries text, with each of its texts a million characters long; those that
    // hand an endpoint's ID to a player or the capturer make them fail on it, so that their failure
    // lines run too. Every line of the run stays short, and its log grows by a few hundred KB at most.
    void everyClientTextIsCut_data()
    {
        QTest::addColumn<QStringList>("frames");
        QTest::addColumn<QStringList>("failures");  // lines of the services' failures, once cut
        const QString name(kLong, QLatin1Char('n'));
        const QString id(kLong, QLatin1Char('i'));
        const QString other(kLong, QLatin1Char('o'));
        const QString media = QStringLiteral("lumeko - Media (lumeko Virtual Audio Device)");
        const QString microphone = QStringLiteral("lumeko - Microphone (lumeko Virtual Audio Device)");
        const QString output = QStringLiteral("outputDevice");
        const QString input = QStringLiteral("inputDevice");
        const QString cutID =
            QStringLiteral("\"%1\"\u2026 (%2 characters)").arg(QString(1024, QLatin1Char('i'))).arg(kLong);
        const QString playerFails = QStringLiteral("WASAPIAudioPlayer play audio - Can't find device: ") + cutID;
        const QString capturerFails = QStringLiteral("Capture microphone - Can't find device: ") + cutID;
        const auto text = [](const char *key, const QString &value) {
            return QJsonObject{{QLatin1String(key), value}};
        };
        const auto join = [](QJsonObject a, const QJsonObject &b) {
            for (auto it = b.begin(); it != b.end(); ++it)
                a.insert(it.key(), it.value());
            return a;
        };
        const QJsonObject named = join(text("deviceName", name), text("deviceID", id));

        // The requests that name an endpoint, plain and with each flow; the selector itself too.
        for (const char *event : {"getDeviceVolume", "setDeviceVolume", "increaseDeviceVolume", "decreaseDeviceVolume",
                                  "getDeviceMute", "setDeviceMute", "setCurrentDevice"}) {
            QTest::newRow(event) << QStringList{request(event, named),
                                                request(event, join(named, text("deviceType", output))),
                                                request(event, join(named, text("deviceType", input))),
                                                request(event, join(named, text("deviceType", other)))}
                                 << QStringList{};
        }
        QTest::newRow("switchDevice")
            << QStringList{request("switchDevice", join(join(named, text("deviceType", output)),
                                                        text("routeDeviceName", media))),
                           request("switchDevice", join(join(named, text("deviceType", input)),
                                                        text("routeDeviceName", microphone))),
                           request("switchDevice", join(join(named, text("deviceType", other)),
                                                        text("routeDeviceName", other)))}
            << QStringList{playerFails, capturerFails};
        QTest::newRow("switchMicrophoneInputDevice")
            << QStringList{request("switchMicrophoneInputDevice", named)} << QStringList{capturerFails};
        for (const char *event : {"switchPersonalSynthesizerDevice", "switchStreamingSynthesizerDevice"})
            QTest::newRow(event) << QStringList{request(event, named)} << QStringList{playerFails};
        for (const char *event : {"addToPersonalSynthesizer", "setPersonalSynthesizerDeviceVolume",
                                  "setPersonalSynthesizerDeviceMute", "addToStreamingSynthesizer",
                                  "setStreamingSynthesizerDeviceVolume", "setStreamingSynthesizerDeviceMute"})
            QTest::newRow(event) << QStringList{request(event, named)} << QStringList{};
        for (const char *event : {"addOutputDevice", "removeOutputDevice"})
            QTest::newRow(event) << QStringList{request(event, text("outputDeviceName", name))} << QStringList{};
        for (const char *event : {"setControlMode", "finishSetControlMode"})
            QTest::newRow(event) << QStringList{request(event, text("mode", name))} << QStringList{};
        QTest::newRow("getDeviceAudioSessionInfos")
            << QStringList{request("getDeviceAudioSessionInfos", text("deviceID", id))} << QStringList{};
        // The player's session moved to an endpoint that is not there, named by the player and by no one.
        const QJsonObject move = join(text("audioEndpointID", id), text("fromAudioEndpointID", other));
        QTest::newRow("setAppDefaultAudioEndpoint")
            << QStringList{request("setAppDefaultAudioEndpoint",
                                   join(join(move, text("appName", QStringLiteral("Contoso Player"))),
                                        QJsonObject{{QStringLiteral("appProcessID"), 2816}})),
                           request("setAppDefaultAudioEndpoint",
                                   join(join(join(move, text("appName", QStringLiteral("Contoso Player"))),
                                             text("deviceType", input)),
                                        QJsonObject{{QStringLiteral("appProcessID"), 2816}})),
                           request("setAppDefaultAudioEndpoint",
                                   join(join(join(move, text("appName", name)), text("deviceType", other)),
                                        QJsonObject{{QStringLiteral("appProcessID"), 2816}}))}
            << QStringList{};
        // A HID record's text, in a field the program reads and in one it does not.
        const QJsonObject device{{QStringLiteral("VID"), 1133},
                                 {QStringLiteral("PID"), 49963},
                                 {QStringLiteral("SerialNumber"), name}};
        const QJsonObject stray{{QStringLiteral("VID"), 1133},
                                {QStringLiteral("PID"), 49963},
                                {QStringLiteral("Product"), name}};
        for (const char *event : {"openHidDevice", "closeHidDevice", "writeDataToHidDevice",
                                  "getInputReportFromHidDevice"}) {
            QStringList frames;
            for (const QJsonObject &record : {device, stray})
                frames << request(event, QJsonObject{{QStringLiteral("device"), record},
                                                     {QStringLiteral("data"), QJsonArray{1, 2, 3}}});
            QTest::newRow(event) << frames << QStringList{};
        }
        for (const char *event : {"getSettings", "setSettings", "getGlobalSettings", "setGlobalSettings"})
            QTest::newRow(event) << QStringList{request(event, text("value", name))} << QStringList{};
        QTest::newRow("a request no one knows")
            << QStringList{request(QString(kLong, QLatin1Char('e')), named)} << QStringList{};
    }
    void everyClientTextIsCut()
    {
        QFETCH(QStringList, frames);
        QFETCH(QStringList, failures);
        Sandbox box;
        QProcess *program = nullptr;
        const quint16 port = startProgram(box, &program);
        QVERIFY(port != 0);
        Client client;
        QVERIFY(client.open(port));
        QVERIFY(client.sync());
        const qint64 before = box.log().toUtf8().size();
        for (const QString &frame : frames) {
            client.socket.sendTextMessage(frame);
            QVERIFY(client.sync());
        }
        for (const QString &failure : failures)
            QVERIFY2(box.waitForLog(failure, program), qPrintable(failure.left(300)));
        quitAndCheckTheLog(box, program, client, before);
    }

    // What a client hands the program besides its requests: the handshake's path and headers, the
    // Origin among them, and a second start's arguments, each far longer than any real one.
    void everyTextBesideTheRequestsIsCut_data()
    {
        QTest::addColumn<QByteArray>("handshake");  // a raw handshake, or empty
        QTest::addColumn<QStringList>("arguments");  // of a second start, or none
        QTest::addColumn<QString>("line");  // the start of the line that logs the text, cut
        const auto handshake = [](const QByteArray &path, const QByteArray &headers) {
            return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + headers + "\r\n";
        };
        const QByteArray page = "http://" + QByteArray(kLong, 'p') + ".example";
        // Qt reads a header line of up to 8 KiB; this one reaches the program's check.
        const QByteArray shortPage = "http://" + QByteArray(6000, 'p') + ".example";
        const QString refused = QStringLiteral("Warning: WebSocketServer refused a connection from origin \"http://");
        QTest::newRow("a long Origin") << handshake("/", "Origin: " + page + "\r\n") << QStringList{} << QString();
        QTest::newRow("an Origin of 6 KB")
            << handshake("/", "Origin: " + shortPage + "\r\n") << QStringList{}
            << refused + QString(1017, QLatin1Char('p')) + QStringLiteral("\"\u2026 (6015 characters)");
        QTest::newRow("a long path") << handshake("/" + QByteArray(kLong, 'a'), {}) << QStringList{} << QString();
        QTest::newRow("a long header")
            << handshake("/", "X-Anything: " + QByteArray(kLong, 'h') + "\r\n") << QStringList{} << QString();
        // A second start's arguments are handed over whole up to 64 KiB; the system takes an argument
        // of up to 128 KiB, and a hand-over beyond 64 KiB is dropped unread.
        QStringList arguments;
        for (int i = 0; i < 4; ++i)
            arguments << QString(15000, QLatin1Char('a' + i));
        QTest::newRow("a second start's arguments")
            << QByteArray() << arguments << QStringLiteral("Info: MixwardenWidget::restoreWindow \"");
        QStringList tooMany;
        for (int i = 0; i < 8; ++i)
            tooMany << QString(120000, QLatin1Char('a' + i));
        QTest::newRow("a second start's arguments beyond the hand-over's bound")
            << QByteArray() << tooMany
            << QStringLiteral("Warning: OrvApplication: a connection to the single-instance socket was dropped unread: "
                              "it sent more than 65536 bytes");
    }
    void everyTextBesideTheRequestsIsCut()
    {
        QFETCH(QByteArray, handshake);
        QFETCH(QStringList, arguments);
        QFETCH(QString, line);
        Sandbox box;
        QProcess *program = nullptr;
        const quint16 port = startProgram(box, &program);
        QVERIFY(port != 0);
        Client client;
        QVERIFY(client.open(port));
        QVERIFY(client.sync());
        const qint64 before = box.log().toUtf8().size();
        if (!handshake.isEmpty()) {
            // The server answers the handshake, or drops the connection.
            QTcpSocket raw;
            raw.connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(raw.waitForConnected(30000));
            raw.write(handshake);
            QByteArray answer;
            QVERIFY(QTest::qWaitFor([&] {
                answer += raw.readAll();
                return answer.contains("\r\n\r\n") || raw.state() != QAbstractSocket::ConnectedState;
            }, 60000));
        }
        if (!arguments.isEmpty()) {
            QProcess *second = box.start(arguments);
            QVERIFY(second->waitForFinished(60000));
            QCOMPARE(second->exitCode(), 1);
        }
        QVERIFY(client.sync());
        if (!line.isEmpty())
            QVERIFY2(box.waitForLog(QStringLiteral("] ") + line, program), qPrintable(line.left(300)));
        quitAndCheckTheLog(box, program, client, before);
    }

    // A client's requests take the file to its cap: one line says so, later lines are left out, and the
    // quit sequence, however it comes, still reaches the file after a line that counts what was left out.
    void logStopsAtItsCapButTheQuitSequenceReachesIt_data()
    {
        QTest::addColumn<bool>("byRequest");  // "quitApp", or else SIGTERM
        QTest::addColumn<QStringList>("quitLines");
        const QStringList common{QStringLiteral("About to quit - begin"), QStringLiteral("About to quit - end"),
                                 QStringLiteral("MixwardenWidget::~MixwardenWidget - begin"),
                                 QStringLiteral("MixwardenWidget::~MixwardenWidget - end")};
        QTest::newRow("quitApp") << true
                                 << QStringList{QStringLiteral("onQuitApp() :"), QStringLiteral("onQuitApp() : end")} +
                                        common;
        QTest::newRow("SIGTERM") << false << common;
    }
    void logStopsAtItsCapButTheQuitSequenceReachesIt()
    {
        QFETCH(bool, byRequest);
        QFETCH(QStringList, quitLines);
        const qint64 cap = 64 * 1024;
        Sandbox box;
        box.setVariable(QStringLiteral("LUMEKO_SIM_LOG_CAP"), QString::number(cap));
        QProcess *program = nullptr;
        const quint16 port = startProgram(box, &program);
        QVERIFY(port != 0);
        Client client;
        QVERIFY(client.open(port));

        // Requests with names of a thousand characters, numbered, until the cap is reached; then as many
        // again, all of which are left out.
        const QString capLine = kCapLine.arg(cap);
        const auto volumeRequest = [](int i) {
            return request("getDeviceVolume", {{QStringLiteral("deviceName"),
                                                QStringLiteral("request-%1-").arg(i) + QString(1000, QLatin1Char('n'))},
                                               {QStringLiteral("deviceID"), kUnknownID}});
        };
        int sent = 0;
        while (!box.log().contains(capLine)) {
            QVERIFY2(sent < 2000, "the cap was never reached");
            for (int i = 0; i < 20; ++i)
                client.socket.sendTextMessage(volumeRequest(sent++));
            QVERIFY(client.sync());
        }
        const int firstAfterCap = sent;
        for (int i = 0; i < firstAfterCap; ++i)
            client.socket.sendTextMessage(volumeRequest(sent++));
        QVERIFY(client.sync());

        if (byRequest)
            client.socket.sendTextMessage(QStringLiteral("{\"event\":\"quitApp\"}"));
        else
            ::kill(static_cast<pid_t>(program->processId()), SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(program->state() == QProcess::NotRunning, 60000);
        QCOMPARE(program->exitStatus(), QProcess::NormalExit);
        QCOMPARE(program->exitCode(), 0);

        QFile file(box.appData() + QStringLiteral("/logs/") + box.logFiles().value(0));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY2(bytes.size() <= cap + kReserveBytes, qPrintable(QString::number(bytes.size())));
        const QString log = QString::fromUtf8(bytes);
        QCOMPARE(log.count(capLine), 1);
        const qsizetype capAt = log.indexOf(capLine);
        const qsizetype capLineStart = log.lastIndexOf(QStringLiteral("\r\n"), capAt) + 2;
        // The lines before the cap line fill the file up to the cap, no further.
        QVERIFY2(log.left(capLineStart).toUtf8().size() <= cap, qPrintable(QString::number(capLineStart)));
        QVERIFY(log.left(capLineStart).contains(QStringLiteral("\"request-0-")));
        const QString after = log.mid(capAt + capLine.size());
        QVERIFY2(!after.contains(QStringLiteral("onGetDeviceVolume() :")), qPrintable(after.left(2000)));

        // What was left out is counted (three lines for each request, at least), then the quit sequence.
        const QRegularExpressionMatch counted =
            QRegularExpression(QStringLiteral("^\\[[^\\]]+\\] Warning: the log file's cap left out (\\d+) lines\r\n"))
                .match(after);
        QVERIFY2(counted.hasMatch(), qPrintable(after.left(2000)));
        QVERIFY2(counted.captured(1).toLongLong() >= 3 * (sent - firstAfterCap), qPrintable(counted.captured(1)));
        qsizetype at = counted.capturedEnd();
        for (const QString &text : quitLines) {
            const QString line = QStringLiteral("] Info: ") + text + QStringLiteral("\r\n");
            at = after.indexOf(line, at);
            QVERIFY2(at >= 0, qPrintable(text));
        }
    }
};

LUMEKO_TEST_MAIN(TstLogProcess)
#include "tst_logprocess.moc"
