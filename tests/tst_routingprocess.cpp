// The routing a person hears, through the real program: a tone that another application plays into
// "lumeko - Chat", Chat aimed at the speakers over the protocol, and the speakers recorded with the
// machine's control tool. The recording holds the tone at the Chat endpoint's volume curve times
// the speakers' own volume.
#include "programsandbox.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QWebSocket>
#include <QtEndian>
#include <cmath>

class tst_RoutingProcess : public QObject {
    Q_OBJECT

private slots:
    void toneOnChatHeardOnTheSpeakers()
    {
        Sandbox box;
        QProcess *p = box.start();
        QVERIFY(box.waitForLog(QStringLiteral("WebSocket server listening with port "), p));
        const quint16 port = quint16(
            QRegularExpression(QStringLiteral("WebSocket server listening with port (\\d+)")).match(box.log()).captured(1).toInt());

        const QJsonObject tone = box.control({QStringLiteral("play-tone"), QStringLiteral("lumeko - Chat"),
                                              QStringLiteral("1000"), QStringLiteral("50")});
        QVERIFY2(tone.value(QStringLiteral("ok")).toBool(), QJsonDocument(tone).toJson().constData());
        const QString speakers = box.control({QStringLiteral("record"), QStringLiteral("Speakers"), QStringLiteral("speakers.wav")})
                                     .value(QStringLiteral("endpoint")).toString();
        QVERIFY(!speakers.isEmpty());

        QWebSocket client;
        QSignalSpy connected(&client, &QWebSocket::connected);
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        QVERIFY(connected.wait(10000));
        client.sendTextMessage(QStringLiteral(
            "{\"event\":\"switchDevice\",\"payload\":{\"deviceType\":\"outputDevice\",\"routeDeviceName\":"
            "\"lumeko - Chat (lumeko Virtual Audio Device)\",\"deviceName\":\"Speakers (Realtek(R) Audio)\","
            "\"deviceID\":\"%1\"}}").arg(speakers));
        QVERIFY(box.waitForLog(QStringLiteral("onSwitchOutputDevice() : end"), p));

        // A second of the speakers' recording, then the newest 200 ms of it.
        const QString file = box.folder() + QStringLiteral("/speakers.wav");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(file).size() > 44 + 48000 * 4, 20000);
        QVERIFY(box.control({QStringLiteral("record-stop"), QStringLiteral("speakers.wav")}).value(QStringLiteral("ok")).toBool());
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray pcm = f.readAll().mid(44).right(48000 * 4 / 5);
        int peak = 0;
        for (int i = 0; i < pcm.size() / 2; ++i)
            peak = qMax(peak, qAbs(int(qFromLittleEndian<qint16>(pcm.constData() + 2 * i))));
        const double chatGain = std::pow(10.0, (std::pow(0.85, 0.25) * 60 - 60) / 20);
        const double expected = 0.5 * 32767 * chatGain * 0.55;
        QVERIFY2(qAbs(peak - expected) < expected * 0.03, qPrintable(QString::number(peak)));

        client.sendTextMessage(QStringLiteral("{\"event\":\"quitApp\"}"));
        QTRY_VERIFY_WITH_TIMEOUT(p->state() == QProcess::NotRunning, 60000);
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
    }
};

LUMEKO_TEST_MAIN(tst_RoutingProcess)
#include "tst_routingprocess.moc"
