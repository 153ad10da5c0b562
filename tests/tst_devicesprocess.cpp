// The real program and the devices Windows tells it about: the README's device broadcasts through
// the control tool reach the hidden window and its log, a HID open with the real hidapi on a
// machine without that device is answered with the error, and on a machine whose driver has been
// uninstalled the search for the driver is made once, not again for each channel a client adds.
#include "programsandbox.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QWebSocket>

namespace {

// The control-tool commands of the README's device-broadcast example, without the tool's path.
QVector<QStringList> readmeBroadcasts()
{
    QFile f(QStringLiteral(LUMEKO_README_PATH));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QStringList broadcastCommands = {QStringLiteral("usb-device"), QStringLiteral("hid-interface"),
                                           QStringLiteral("usb-storage"), QStringLiteral("drive"), QStringLiteral("cd"),
                                           QStringLiteral("serial-port")};
    QVector<QStringList> out;
    const QString prefix = QStringLiteral("build/bin/simctl ");
    for (QString line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        if (!line.startsWith(prefix))
            continue;
        line = line.mid(prefix.size());
        line = line.left(line.indexOf(QLatin1Char('#'))).trimmed();
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (!words.isEmpty() && broadcastCommands.contains(words.first()))
            out << words;
    }
    return out;
}

// The CreateFileW calls the program has made so far, as the control tool counts them; -1 when the
// tool gives no answer.
int createFileCalls(Sandbox &box)
{
    const QJsonObject answer = box.control({QStringLiteral("trace"), QStringLiteral("CreateFileW"), QStringLiteral("1")});
    return answer.contains(QStringLiteral("count")) ? answer.value(QStringLiteral("count")).toInt() : -1;
}

} // namespace

class TstDevicesProcess : public QObject {
    Q_OBJECT

private slots:
    void broadcastsAndHidOpen()
    {
        // The protocol port is held while the program starts, so that it goes on to a random port of
        // its own: no client of another program on this machine can take its events.
        QTcpServer portHolder;
        portHolder.listen(QHostAddress::LocalHost, 24925);
        Sandbox box;
        QProcess *p = box.start();
        QVERIFY(box.waitForLog(QStringLiteral("] Info: End of init!!!\r\n"), p));

        const QVector<QStringList> commands = readmeBroadcasts();
        QCOMPARE(commands.size(), 4);
        for (const QStringList &command : commands) {
            const QJsonObject answer = box.control(command);
            QVERIFY2(answer.value(QStringLiteral("ok")).toBool(), qPrintable(command.join(QLatin1Char(' '))));
            QCOMPARE(answer.value(QStringLiteral("windows")).toInt(), 1);
        }
        for (const QString &line :
             {QStringLiteral("] Info: Access device: \"VID:  046D PID:  C52B SerialNumber:  7&2a3b4c5d&0&0000 GUID:  "
                             "{4d1e55b2-f16f-11cf-88cb-001111000030}\"\r\n"),
              QStringLiteral("] Info: \"接入存储设备---盘符: <E>\"\r\n"),
              QStringLiteral("] Info: Remove device: \"VID:  046D PID:  C52B SerialNumber:  5&1a2b3c4d&0&3 GUID:  "
                             "{a5dcbf10-6530-11d2-901f-00c04fb951ed}\"\r\n")})
            QVERIFY2(box.waitForLog(line, p), qPrintable(line));
        QVERIFY(!box.log().contains(QStringLiteral("注册失败")));

        QVERIFY(box.waitForLog(QStringLiteral("WebSocket server listening with port "), p));
        portHolder.close();
        const int port = QRegularExpression(QStringLiteral("WebSocket server listening with port (\\d+)"))
                             .match(box.log()).captured(1).toInt();
        QWebSocket client;
        QStringList frames;
        connect(&client, &QWebSocket::textMessageReceived, this, [&frames](const QString &t) { frames << t; });
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, 30000);
        client.sendTextMessage(QStringLiteral(
            R"({"event":"openHidDevice","payload":{"device":{"VID":4617,"PID":1,"usagePage":65280,"enableReadThread":false}}})"));
        QJsonObject failed;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     for (const QString &f : frames) {
                                         const QJsonObject o = QJsonDocument::fromJson(f.toUtf8()).object();
                                         if (o.value(QStringLiteral("event")).toString() == QLatin1String("unableToOpenDevice"))
                                             failed = o.value(QStringLiteral("payload")).toObject();
                                     }
                                     return !failed.isEmpty();
                                 }()),
                                 30000);
        QCOMPARE(failed.value(QStringLiteral("errorString")).toString(), QStringLiteral("Unable to open device: device not found"));
        const QJsonObject device = failed.value(QStringLiteral("device")).toObject();
        QCOMPARE(device.value(QStringLiteral("VID")).toInt(), 4617);
        QCOMPARE(device.value(QStringLiteral("usagePage")).toInt(), 65280);

        client.sendTextMessage(QStringLiteral("{\"event\":\"quitApp\"}"));
        QTRY_VERIFY_WITH_TIMEOUT(p->state() == QProcess::NotRunning, 60000);
        QCOMPARE(p->exitCode(), 0);
    }

    // The driver uninstalled as the README shows (its endpoints stay known, not present): the start-up
    // search finds no driver, and the two channels that the client adds then are opened without
    // another search, each with one open of its own filter.
    void addedChannelsWithoutTheDriver()
    {
        QTcpServer portHolder;
        portHolder.listen(QHostAddress::LocalHost, 24925);
        Sandbox box;
        box.setVariable(QStringLiteral("LUMEKO_SIM_STATE"), box.folder() + QStringLiteral("/pc"));
        QProcess pnputil;
        pnputil.setProcessEnvironment(box.environment());
        pnputil.start(QStringLiteral(LUMEKO_SIMBIN_DIR "/pnputil"),
                      {QStringLiteral("/delete-driver"), QStringLiteral("oem42.inf"), QStringLiteral("/uninstall")});
        QVERIFY(pnputil.waitForFinished(60000));
        QCOMPARE(pnputil.exitCode(), 0);

        QProcess *p = box.start();
        QVERIFY(box.waitForLog(QStringLiteral("] Info: End of init!!!\r\n"), p));
        QVERIFY(box.log().contains(QStringLiteral("MixwardenWidget::openDevices Can't find lumeko driver index!")));
        QVERIFY(box.waitForLog(QStringLiteral("WebSocket server listening with port "), p));
        portHolder.close();
        const int port = QRegularExpression(QStringLiteral("WebSocket server listening with port (\\d+)"))
                             .match(box.log()).captured(1).toInt();
        const int before = createFileCalls(box);
        QVERIFY(before >= 65536);

        QWebSocket client;
        QStringList frames;
        connect(&client, &QWebSocket::textMessageReceived, this, [&frames](const QString &t) { frames << t; });
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, 30000);
        for (const char *channel : {"Aux2", "Aux3"})
            client.sendTextMessage(QStringLiteral(R"({"event":"addOutputDevice","payload":{"outputDeviceName":"%1"}})")
                                       .arg(QLatin1String(channel)));
        // The heartbeat's answer: both requests before it have been handled.
        client.sendTextMessage(QStringLiteral(R"({"event":"heartbeat"})"));
        QTRY_VERIFY_WITH_TIMEOUT(frames.join(QLatin1Char('\n')).contains(QStringLiteral("\"heartbeat\"")), 60000);

        QCOMPARE(box.log().count(QStringLiteral("] Info: onAddOutputDevice() : end\r\n")), 2);
        QVERIFY(!box.log().contains(QStringLiteral("MixwardenWidget::openDevice Can't find lumeko driver index!")));
        QCOMPARE(createFileCalls(box) - before, 2);

        client.sendTextMessage(QStringLiteral("{\"event\":\"quitApp\"}"));
        QTRY_VERIFY_WITH_TIMEOUT(p->state() == QProcess::NotRunning, 60000);
        QCOMPARE(p->exitCode(), 0);
    }
};

LUMEKO_TEST_MAIN(TstDevicesProcess)
#include "tst_devicesprocess.moc"
