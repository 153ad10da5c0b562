// The real program on the default machine, seen from outside as a client and the machine's control
// tool see it: the start-up lines, the endpoints' start-up visibility, the driver's channels opened,
// a channel's audio going nowhere while no client has aimed it, "quitApp" ending it cleanly, and the
// machine's recordings finished however it ends.
#include "programsandbox.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTcpServer>
#include <QWebSocket>
#include <QtEndian>
#include <cmath>
#include <csignal>

namespace {

const QString kVisibility = QStringLiteral("IPolicyConfig::SetEndpointVisibility");
const QString kQuitAppLine = QStringLiteral("lumekoMixwarden: quitApp, the program quits\n");

// The info texts of the log, in order.
QStringList infoTexts(const QString &log)
{
    QStringList out;
    const QRegularExpression re(QStringLiteral("^\\[[^\\]]+\\] Info: (.*)$"));
    for (const QString &line : log.split(QStringLiteral("\r\n"))) {
        const QRegularExpressionMatch m = re.match(line);
        if (m.hasMatch())
            out << m.captured(1);
    }
    return out;
}

// Whether `expected` appears in `texts` in this order (other lines may come between).
QString missingInOrder(const QStringList &texts, const QStringList &expected)
{
    qsizetype at = 0;
    for (const QString &e : expected) {
        at = texts.indexOf(e, at);
        if (at < 0)
            return e;
        ++at;
    }
    return QString();
}

// Description ("lumeko - Aux") and flow of every endpoint, from an answer of "list".
QMap<QString, QJsonObject> endpointsByName(const QJsonObject &list)
{
    QMap<QString, QJsonObject> out;
    for (const QJsonValue &v : list.value(QStringLiteral("endpoints")).toArray()) {
        const QJsonObject e = v.toObject();
        out.insert(e.value(QStringLiteral("flow")).toString() + QLatin1Char(':') +
                       e.value(QStringLiteral("description")).toString(),
                   e);
    }
    return out;
}

QByteArray toneWav()
{
    QByteArray pcm(48000 * 4 / 10, '\0');  // 100 ms of 440 Hz, stereo 16-bit
    for (int i = 0; i < 4800; ++i) {
        const qint16 s = qint16(8000 * std::sin(2 * M_PI * 440 * i / 48000.0));
        qToLittleEndian(s, pcm.data() + i * 4);
        qToLittleEndian(s, pcm.data() + i * 4 + 2);
    }
    auto le32 = [](quint32 v) { QByteArray b(4, '\0'); qToLittleEndian(v, b.data()); return b; };
    auto le16 = [](quint16 v) { QByteArray b(2, '\0'); qToLittleEndian(v, b.data()); return b; };
    return "RIFF" + le32(36 + quint32(pcm.size())) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(2) + le32(48000) +
           le32(192000) + le16(4) + le16(16) + "data" + le32(quint32(pcm.size())) + pcm;
}

int filterReads(const QJsonObject &driver, const QString &filter)
{
    for (const QJsonValue &v : driver.value(QStringLiteral("filters")).toArray()) {
        if (v.toObject().value(QStringLiteral("filter")).toString() == filter)
            return v.toObject().value(QStringLiteral("reads")).toInt();
    }
    return -1;
}

} // namespace

class TstControllerProcess : public QObject {
    Q_OBJECT

    static bool portIsFree()
    {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, 24925);
    }

    // After the program ended: the quit lines in order (after `leading`), every virtual endpoint
    // hidden and every channel closed last, as the exit report in `report` shows.
    static void verifyEndedCleanly(const Sandbox &box, const QString &report, const QStringList &leading)
    {
        const QString missingAtQuit = missingInOrder(
            infoTexts(box.log()),
            leading + QStringList{QStringLiteral("About to quit - begin"),
             QStringLiteral("About to quit - 0"), QStringLiteral("About to quit - 1"),
             QStringLiteral("MixwardenWidget::closeDevices : begin"), QStringLiteral("MixwardenWidget::closeDevices : end"),
             QStringLiteral("About to quit - 2"), QStringLiteral("About to quit - end"),
             QStringLiteral("MixwardenWidget::~MixwardenWidget - begin"), QStringLiteral("MixwardenWidget::~MixwardenWidget - 0"),
             QStringLiteral("MixwardenWidget::~MixwardenWidget - 1"), QStringLiteral("MixwardenWidget::~MixwardenWidget - 2"),
             QStringLiteral("MixwardenWidget::~MixwardenWidget - end")});
        QVERIFY2(missingAtQuit.isEmpty(), qPrintable(missingAtQuit));

        // What the shutdown left: every virtual endpoint hidden, every channel closed last.
        QFile f(report);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject left = QJsonDocument::fromJson(f.readAll()).object();
        for (const QJsonObject &e : endpointsByName(left.value(QStringLiteral("list")).toObject())) {
            if (e.value(QStringLiteral("description")).toString().startsWith(QLatin1String("lumeko - ")))
                QVERIFY2(!e.value(QStringLiteral("visible")).toBool(true), qPrintable(e.value(QStringLiteral("description")).toString()));
        }
        QMap<QString, QString> lastKind;
        for (const QJsonValue &v : left.value(QStringLiteral("packets")).toObject().value(QStringLiteral("packets")).toArray())
            lastKind[v.toObject().value(QStringLiteral("filter")).toString()] = v.toObject().value(QStringLiteral("kind")).toString();
        for (const char *filter : {"lumeko.Aux.WaveSpeaker", "lumeko.Chat.WaveSpeaker", "lumeko.Game.WaveSpeaker",
                                   "lumeko.Media.WaveSpeaker", "lumeko.ChatCapture.Wave"})
            QCOMPARE(lastKind.value(QLatin1String(filter)), QStringLiteral("close"));
    }

private slots:
    void startUpOpeningAndQuit()
    {
        const bool portFree = portIsFree();
        Sandbox box;
        QProcess *p = box.start({}, true);
        QVERIFY(box.waitForLog(QStringLiteral("] Info: End of init!!!\r\n"), p));

        const QStringList texts = infoTexts(box.log());
        const QString missing = missingInOrder(
            texts, {QStringLiteral("init AudioSessionManager : begin"), QStringLiteral("init AudioSessionManager : end"),
                    QStringLiteral("init WebSocketServer : begin"), QStringLiteral("init WebSocketServer : end"),
                    QStringLiteral("init SystemSoundMonitor : begin"), QStringLiteral("init SystemSoundMonitor : end"),
                    QStringLiteral("try to enable virtual devices : begin"), QStringLiteral("try to enable virtual devices : end"),
                    QStringLiteral("\"MixwardenWidget::printEndpointDeviceNames : begin\""), QStringLiteral("\"OutputDevice :\""),
                    QStringLiteral("\"Device Name : lumeko - Aux (lumeko Virtual Audio Device)\""),
                    QStringLiteral("\"---------------------------------\""), QStringLiteral("\"\""),
                    QStringLiteral("\"InputDevice :\""), QStringLiteral("\"MixwardenWidget::printEndpointDeviceNames : end\""),
                    QStringLiteral("MixwardenWidget::openDevices : begin"),
                    QStringLiteral("MixwardenWidget::openDevices Find lumeko driver index!"),
                    QStringLiteral("MixwardenWidget::openDevices : end"), QStringLiteral("try to start websocket server : begin"),
                    QStringLiteral("try to start websocket server : end"), QStringLiteral("End of init!!!")});
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        // The server listens on 24925 before start-up ends, unless another program holds that port: then
        // it goes on to a random port a second later.
        QVERIFY(box.waitForLog(QStringLiteral("WebSocket server listening with port "), p));
        const QRegularExpressionMatch listening =
            QRegularExpression(QStringLiteral("WebSocket server listening with port (\\d+)")).match(box.log());
        const quint16 port = quint16(listening.captured(1).toInt());
        if (portFree) {
            QCOMPARE(port, quint16(24925));
            QVERIFY(missingInOrder(texts, {QStringLiteral("try to start websocket server : begin"),
                                           QStringLiteral("WebSocket server listening with port 24925"),
                                           QStringLiteral("try to start websocket server : end")})
                        .isEmpty());
        }

        // Start-up visibility: Gaming is shown last.
        const QJsonObject list = box.control({QStringLiteral("list")});
        QVERIFY(list.value(QStringLiteral("ok")).toBool());
        const QMap<QString, QJsonObject> byName = endpointsByName(list);
        for (const char *shown : {"render:lumeko - Aux", "render:lumeko - Chat", "render:lumeko - Gaming",
                                  "render:lumeko - Media", "render:lumeko - Microphone", "capture:lumeko - Microphone"})
            QVERIFY2(byName.value(QLatin1String(shown)).value(QStringLiteral("visible")).toBool(), shown);
        for (const char *hidden : {"render:lumeko - Aux2", "render:lumeko - Aux3", "render:lumeko - Browser",
                                   "render:lumeko - Stream", "capture:lumeko - Stream"})
            QVERIFY2(!byName.value(QLatin1String(hidden)).value(QStringLiteral("visible")).toBool(true), hidden);
        const QJsonArray calls = box.control({QStringLiteral("trace"), kVisibility}).value(QStringLiteral("calls")).toArray();
        QCOMPARE(calls.size(), 11);  // one for each virtual endpoint
        QCOMPARE(calls.last().toObject().value(QStringLiteral("args")).toString(),
                 byName.value(QStringLiteral("render:lumeko - Gaming")).value(QStringLiteral("id")).toString() + QStringLiteral(" 1"));

        // The five channels opened at the driver's instance, the others not.
        const QJsonObject packets = box.control({QStringLiteral("packets")});
        QCOMPARE(packets.value(QStringLiteral("instance")).toString(), QStringLiteral("0000"));
        QMap<QString, QStringList> kinds;
        for (const QJsonValue &v : packets.value(QStringLiteral("packets")).toArray())
            kinds[v.toObject().value(QStringLiteral("filter")).toString()] << v.toObject().value(QStringLiteral("kind")).toString();
        for (const char *filter : {"lumeko.Aux.WaveSpeaker", "lumeko.Chat.WaveSpeaker", "lumeko.Game.WaveSpeaker",
                                   "lumeko.Media.WaveSpeaker", "lumeko.ChatCapture.Wave"}) {
            QVERIFY2(kinds.value(QLatin1String(filter)).contains(QStringLiteral("open")), filter);
            QVERIFY2(kinds.value(QLatin1String(filter)).contains(QStringLiteral("write")), filter);
        }
        for (const char *filter : {"lumeko.Aux2.WaveSpeaker", "lumeko.Aux3.WaveSpeaker", "lumeko.Browser.WaveSpeaker",
                                   "lumeko.Stream.Wave", "lumeko.Stream.WaveSpeaker"})
            QVERIFY2(!kinds.contains(QLatin1String(filter)), filter);

        // "quitApp" from a client.
        const QString report = box.folder() + QStringLiteral("/exit.json");
        QVERIFY(box.control({QStringLiteral("exit-report"), report}).value(QStringLiteral("ok")).toBool());
        QWebSocket client;
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, 30000);
        client.sendTextMessage(QStringLiteral("{\"event\":\"quitApp\"}"));
        // The event loop runs while waiting, so that the request goes out.
        QTRY_VERIFY_WITH_TIMEOUT(p->state() == QProcess::NotRunning, 60000);
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        // Its terminal says why it ended, as for a signal.
        QCOMPARE(QString::fromLocal8Bit(p->readAllStandardError()), kQuitAppLine);

        verifyEndedCleanly(box, report, {QStringLiteral("onQuitApp() :"), QStringLiteral("onQuitApp() : end")});
    }

    // Ctrl+C, kill or a closed terminal: the program ends as "quitApp" ends it, and leaves nothing in
    // its temp folder. A closed terminal sends SIGHUP again while the program quits.
    void signalEndsItAsQuitAppDoes_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("again");
        QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("SIGTERM") << false;
        QTest::newRow("SIGINT") << int(SIGINT) << QStringLiteral("SIGINT") << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << QStringLiteral("SIGHUP") << false;
        QTest::newRow("SIGHUP twice") << int(SIGHUP) << QStringLiteral("SIGHUP") << true;
    }
    void signalEndsItAsQuitAppDoes()
    {
        QFETCH(int, signal);
        QFETCH(QString, name);
        QFETCH(bool, again);
        Sandbox box;
        QProcess *p = box.start({}, true);
        QVERIFY(box.waitForLog(QStringLiteral("] Info: End of init!!!\r\n"), p));
        // The control socket answers once the event loop runs.
        const QString report = box.folder() + QStringLiteral("/exit.json");
        QVERIFY(box.control({QStringLiteral("exit-report"), report}).value(QStringLiteral("ok")).toBool());
        QVERIFY(!QDir(box.folder() + QStringLiteral("/tmp")).isEmpty());
        const QString line = QStringLiteral("simulated machine: %1, the program quits\n").arg(name);
        QString errors;
        ::kill(static_cast<pid_t>(p->processId()), signal);
        if (again) {
            // As soon as the program has taken the first, while it quits.
            p->setReadChannel(QProcess::StandardError);
            while (!errors.contains(line) && p->waitForReadyRead(60000))
                errors += QString::fromLocal8Bit(p->readAllStandardError());
            QVERIFY2(errors.contains(line), qPrintable(errors));
            if (p->state() == QProcess::Running)
                ::kill(static_cast<pid_t>(p->processId()), signal);
        }
        QVERIFY(p->waitForFinished(60000));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        errors += QString::fromLocal8Bit(p->readAllStandardError());
        QCOMPARE(errors.count(line), 1);
        QVERIFY2(!errors.contains(kQuitAppLine), qPrintable(errors));
        verifyEndedCleanly(box, report, {});
        QVERIFY(!infoTexts(box.log()).contains(QStringLiteral("onQuitApp() :")));
        const QStringList left = QDir(box.folder() + QStringLiteral("/tmp"))
                                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
    }

    // However the program ends (a client's "quitApp", Ctrl+C, kill), every recording is finished:
    // its header counts every byte in the file. One asked for at start (LUMEKO_SIM_RECORD) with a
    // tone playing into it, and one the control tool started of the microphone hearing a tone, both
    // still recording at the end.
    void recordingsAreFinishedAtTheEnd_data()
    {
        QTest::addColumn<int>("signal");  // 0: "quitApp"
        QTest::newRow("quitApp") << 0;
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void recordingsAreFinishedAtTheEnd()
    {
        QFETCH(int, signal);
        Sandbox box;
        const QString speakers = box.folder() + QStringLiteral("/speakers.wav");
        const QString microphone = box.folder() + QStringLiteral("/microphone.wav");
        box.setVariable(QStringLiteral("LUMEKO_SIM_RECORD"), QStringLiteral("Speakers=") + speakers);
        QProcess *p = box.start();
        QVERIFY(box.waitForLog(QStringLiteral("] Info: End of init!!!\r\n"), p));
        QVERIFY(box.waitForLog(QStringLiteral("WebSocket server listening with port "), p));
        QVERIFY(box.control({QStringLiteral("play-tone"), QStringLiteral("Speakers")}).value(QStringLiteral("ok")).toBool());
        QVERIFY(box.control({QStringLiteral("capture-tone"), QStringLiteral("Microphone")}).value(QStringLiteral("ok")).toBool());
        QVERIFY(box.control({QStringLiteral("record"), QStringLiteral("Microphone"), microphone})
                    .value(QStringLiteral("ok"))
                    .toBool());
        // More than a second of audio in each, so that a header kept only once a second is behind.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(speakers).size() > 44 + 3 * 192000 / 2, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(microphone).size() > 44 + 3 * 96000 / 2, 60000);

        QWebSocket client;
        if (signal == 0) {
            const QRegularExpressionMatch listening =
                QRegularExpression(QStringLiteral("WebSocket server listening with port (\\d+)")).match(box.log());
            client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(listening.captured(1))));
            QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, 30000);
            client.sendTextMessage(QStringLiteral("{\"event\":\"quitApp\"}"));
        } else {
            ::kill(static_cast<pid_t>(p->processId()), signal);
        }
        QTRY_VERIFY_WITH_TIMEOUT(p->state() == QProcess::NotRunning, 60000);
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);

        for (const QString &path : {speakers, microphone}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray all = f.readAll();
            QVERIFY2(all.size() > 44 + 96000 && all.startsWith("RIFF") && all.mid(36, 4) == "data", qPrintable(path));
            const quint32 riff = qFromLittleEndian<quint32>(all.constData() + 4);
            const quint32 data = qFromLittleEndian<quint32>(all.constData() + 40);
            QVERIFY2(riff == quint32(all.size() - 8) && data == quint32(all.size() - 44),
                     qPrintable(QStringLiteral("%1: RIFF %2, data %3 in a file of %4 bytes")
                                    .arg(QFileInfo(path).fileName())
                                    .arg(riff)
                                    .arg(data)
                                    .arg(all.size())));
        }
    }

    void channelAudioGoesNowhereUnaimed()
    {
        Sandbox box;
        QProcess *p = box.start();
        QVERIFY(box.waitForLog(QStringLiteral("] Info: End of init!!!\r\n"), p));
        QFile tone(box.folder() + QStringLiteral("/tone.wav"));
        QVERIFY(tone.open(QIODevice::WriteOnly));
        tone.write(toneWav());
        tone.close();

        QVERIFY(box.control({QStringLiteral("record"), QStringLiteral("Speakers"), QStringLiteral("speakers.wav")}).value(QStringLiteral("ok")).toBool());
        QVERIFY(box.control({QStringLiteral("record"), QStringLiteral("Headphones"), QStringLiteral("headphones.wav")}).value(QStringLiteral("ok")).toBool());
        QVERIFY(box.control({QStringLiteral("feed"), QStringLiteral("Chat"), QStringLiteral("tone.wav")}).value(QStringLiteral("ok")).toBool());
        // The Chat channel's reader takes the tone from the driver for a good while.
        const QString chat = QStringLiteral("lumeko.Chat.WaveSpeaker");
        const int before = filterReads(box.control({QStringLiteral("driver")}), chat);
        QVERIFY(before >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(filterReads(box.control({QStringLiteral("driver")}), chat) > before + 50, 60000);
        QVERIFY(box.control({QStringLiteral("record-stop"), QStringLiteral("speakers.wav")}).value(QStringLiteral("ok")).toBool());
        QVERIFY(box.control({QStringLiteral("record-stop"), QStringLiteral("headphones.wav")}).value(QStringLiteral("ok")).toBool());
        // No output was chosen for the channel, so no real endpoint played any of it: each file is
        // a WAV header with no samples.
        QCOMPARE(QFileInfo(box.folder() + QStringLiteral("/speakers.wav")).size(), 44);
        QCOMPARE(QFileInfo(box.folder() + QStringLiteral("/headphones.wav")).size(), 44);
        p->kill();
        p->waitForFinished(30000);
    }

    // An entry of LUMEKO_SIM_RECORD or LUMEKO_SIM_FEED with no "<name>=" is said in one line, as
    // LUMEKO_SIM_FAULTS says its own, and left out; the entries beside it are taken.
    void unreadableWavEntriesAreSaid()
    {
        Sandbox box;
        const QString speakers = box.folder() + QStringLiteral("/speakers.wav");
        box.setVariable(QStringLiteral("LUMEKO_SIM_RECORD"), QStringLiteral("garbage;Speakers=") + speakers);
        box.setVariable(QStringLiteral("LUMEKO_SIM_FEED"), QStringLiteral("=tone.wav"));
        QProcess *p = box.start({}, true);
        QVERIFY(box.waitForLog(QStringLiteral("] Info: End of init!!!\r\n"), p));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(speakers), 60000);
        ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(p->state() == QProcess::NotRunning, 60000);
        const QStringList lines = QString::fromLocal8Bit(p->readAllStandardError()).split(QLatin1Char('\n'));
        QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^LUMEKO_SIM_"))),
                 (QStringList{QStringLiteral("LUMEKO_SIM_RECORD: cannot read \"garbage\""),
                              QStringLiteral("LUMEKO_SIM_FEED: cannot read \"=tone.wav\"")}));
    }

    // "simctl help" lays the program's list out for a terminal: one command a line, its arguments
    // beside its name and then what it does.
    void helpListsOneCommandALine()
    {
        Sandbox box;
        QProcess *p = box.start();
        QVERIFY(box.waitForLog(QStringLiteral("] Info: End of init!!!\r\n"), p));
        QProcess tool;
        tool.setProcessEnvironment(box.environment());
        tool.start(QStringLiteral(LUMEKO_SIMCTL_PATH), {QStringLiteral("help")});
        QVERIFY(tool.waitForFinished(60000));
        QCOMPARE(tool.exitCode(), 0);
        const QStringList lines = QString::fromLocal8Bit(tool.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QStringList commands = lines.filter(QRegularExpression(QStringLiteral("^  \\S")));
        QVERIFY2(commands.size() > 30 && commands.size() == lines.size() - 2, qPrintable(lines.join(QLatin1Char('\n'))));
        const QVector<QPair<QString, QString>> expected{
            {QStringLiteral("usb-storage arrive|remove <vendor> <product> [revision]"),
             QStringLiteral("a USB storage device's disk interface arrives or goes")},
            {QStringLiteral("record <endpoint> <file.wav>"), QStringLiteral("records into a WAV file")},
            {QStringLiteral("driver"), QStringLiteral("the driver's instance and, per filter")},
            {QStringLiteral("help"), QStringLiteral("the commands")}};
        for (const auto &[head, summary] : expected) {
            const QStringList found =
                commands.filter(QRegularExpression(QStringLiteral("^  %1 +%2").arg(QRegularExpression::escape(head),
                                                                                  QRegularExpression::escape(summary))));
            QVERIFY2(found.size() == 1, qPrintable(head + QStringLiteral("\n---\n") + lines.join(QLatin1Char('\n'))));
        }
        p->kill();
        p->waitForFinished(30000);
    }

    // The hidden Stream endpoint: its capture side, which no application can open while it is
    // hidden, is refused with the reason; its render side is taken, and records what is played into
    // it once it is shown.
    void hiddenStreamEndpointIsRecordedOnItsRenderSideOnly()
    {
        Sandbox box;
        QProcess *p = box.start();
        QVERIFY(box.waitForLog(QStringLiteral("] Info: End of init!!!\r\n"), p));
        const QJsonObject refused =
            box.control({QStringLiteral("record"), QStringLiteral("capture:lumeko - Stream"), QStringLiteral("capture.wav")});
        QVERIFY2(!refused.value(QStringLiteral("ok")).toBool() &&
                     refused.value(QStringLiteral("error")).toString().contains(QStringLiteral(": it is disabled, ")),
                 QJsonDocument(refused).toJson());
        QVERIFY(!QFileInfo::exists(box.folder() + QStringLiteral("/capture.wav")));

        const QJsonObject taken =
            box.control({QStringLiteral("record"), QStringLiteral("lumeko - Stream"), QStringLiteral("render.wav")});
        QVERIFY2(taken.value(QStringLiteral("ok")).toBool(), QJsonDocument(taken).toJson());
        QCOMPARE(taken.value(QStringLiteral("endpoint")).toString(),
                 QStringLiteral("{0.0.0.00000000}.{82de4071-c325-4149-8c03-691ea154b0b5}"));
        const QString render = box.folder() + QStringLiteral("/render.wav");
        QVERIFY(box.control({QStringLiteral("enable"), QStringLiteral("render:lumeko - Stream")}).value(QStringLiteral("ok")).toBool());
        QVERIFY(box.control({QStringLiteral("play-tone"), QStringLiteral("render:lumeko - Stream")}).value(QStringLiteral("ok")).toBool());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(render).size() > 44 + 192000, 60000);
        QVERIFY(box.control({QStringLiteral("record-stop"), QStringLiteral("render.wav")}).value(QStringLiteral("ok")).toBool());
        p->kill();
        p->waitForFinished(30000);
    }
};

LUMEKO_TEST_MAIN(TstControllerProcess)
#include "tst_controllerprocess.moc"
