// HID requests through the running program, built with the scripted stand-in of hidapi
// (lumekoMixwarden_hidstub): a device that is slow or does not answer never holds up the program's
// other requests or its end, requests beyond what may wait are answered at once with their failure,
// as are requests far larger than any real one, and requests are carried out in the order they came.
#include "programsandbox.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QWebSocket>

#include <csignal>

namespace {

// The longest any step of a test is waited for: far beyond what it takes, even on a loaded machine.
constexpr int kWaitMs = 120000;
// What may wait in the program at once, the one being carried out included.
constexpr int kMaxWaiting = 256;
const QString kStillWaiting = QStringLiteral("still waiting");

QJsonObject deckDevice(int pid = 1)
{
    return {{QStringLiteral("path"), QStringLiteral("/dev/hidraw%1").arg(pid)}, {QStringLiteral("VID"), 4617},
            {QStringLiteral("PID"), pid}, {QStringLiteral("serialNumber"), QStringLiteral("DECK-%1").arg(pid)},
            {QStringLiteral("usagePage"), 65280}, {QStringLiteral("usage"), 1}, {QStringLiteral("input"), 65},
            {QStringLiteral("output"), 65}, {QStringLiteral("feature"), 65}};
}

QJsonObject deckRecord(int pid = 1)
{
    return {{QStringLiteral("VID"), 4617}, {QStringLiteral("PID"), pid}, {QStringLiteral("enableReadThread"), false}};
}

// The record an answer that the device did not give carries: the requested values.
QJsonObject requestedRecord(int pid = 1, const QString &serial = QString())
{
    return {{QStringLiteral("VID"), 4617}, {QStringLiteral("PID"), pid}, {QStringLiteral("SerialNumber"), serial},
            {QStringLiteral("usagePage"), -1}, {QStringLiteral("usage"), -1}, {QStringLiteral("reportID"), 0}};
}

QJsonObject device(const QJsonObject &record)
{
    return {{QStringLiteral("device"), record}};
}

QJsonObject write(const QJsonObject &record, const QJsonArray &data = {1, 2, 3})
{
    return {{QStringLiteral("device"), record}, {QStringLiteral("data"), data}};
}

// The stand-in's script: these devices, and every call of one kind held until released.
QJsonObject holdingScript(const char *call, const QJsonArray &devices = QJsonArray{deckDevice()})
{
    return {{QStringLiteral("devices"), devices}, {QStringLiteral("hold"), QJsonArray{QLatin1String(call)}}};
}

// A record far larger than any real one: 3,993,600 characters beside the device's IDs.
QJsonObject oversizedRecord()
{
    QJsonObject r = deckRecord();
    r.insert(QStringLiteral("padding"), QString(3900 * 1024, QLatin1Char('x')));
    return r;
}

QStringList logTexts(const QString &log, const QString &level)
{
    QStringList out;
    const QRegularExpression re(QStringLiteral("^\\[[^\\]]+\\] %1: (.*)$").arg(level));
    for (const QString &line : log.split(QStringLiteral("\r\n"))) {
        const QRegularExpressionMatch m = re.match(line);
        if (m.hasMatch())
            out << m.captured(1);
    }
    return out;
}

// Whether `expected` appears in `texts` in this order (other lines may come between); the first
// missing one otherwise.
QString missingInOrder(const QStringList &texts, const QStringList &expected)
{
    qsizetype at = 0;
    for (const QString &e : expected) {
        at = texts.indexOf(e, at);
        if (at < 0)
            return e;
    }
    return {};
}

// The protocol's client: sends requests, keeps every event it receives in order.
class Client {
public:
    struct Event {
        QString name;
        QJsonObject payload;
    };

    Client()
    {
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
            events.append({o.value(QStringLiteral("event")).toString(), o.value(QStringLiteral("payload")).toObject()});
        });
    }
    bool open(quint16 port)
    {
        m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, kWaitMs);
    }
    void send(const QString &event, const QJsonObject &payload = {})
    {
        QJsonObject frame{{QStringLiteral("event"), event}};
        if (!payload.isEmpty())
            frame.insert(QStringLiteral("payload"), payload);
        m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
        // Out now: a test may wait for the program without running the event loop.
        m_socket.flush();
    }
    int count(const QString &name, int before = -1) const
    {
        int n = 0;
        for (int i = 0; i < (before < 0 ? events.size() : before); ++i)
            n += events.at(i).name == name;
        return n;
    }
    int indexOf(const QString &name) const
    {
        for (int i = 0; i < events.size(); ++i) {
            if (events.at(i).name == name)
                return i;
        }
        return -1;
    }
    QVector<QJsonObject> payloads(const QString &name, int before = -1) const
    {
        QVector<QJsonObject> out;
        for (int i = 0; i < (before < 0 ? events.size() : before); ++i) {
            if (events.at(i).name == name)
                out << events.at(i).payload;
        }
        return out;
    }

    QVector<Event> events;

private:
    QWebSocket m_socket;
};

} // namespace

class TstHidProcess : public QObject {
    Q_OBJECT

    // The program with the stand-in scripted so, started in the sandbox; its port (0 when it does not listen).
    static quint16 startProgram(Sandbox &box, const QJsonObject &script, QProcess **program)
    {
        const QString path = box.folder() + QStringLiteral("/hidscript.json");
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(script).toJson()) < 0)
            return 0;
        f.close();
        box.setProgram(QStringLiteral(LUMEKO_HIDSTUB_PROGRAM_PATH));
        box.setVariable(QStringLiteral("LUMEKO_HIDSTUB_SCRIPT"), path);
        *program = box.start({}, true);
        if (!box.waitForLog(QStringLiteral("] Info: End of init!!!\r\n"), *program) ||
            !box.waitForLog(QStringLiteral("WebSocket server listening with port "), *program))
            return 0;
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("WebSocket server listening with port (\\d+)")).match(box.log());
        return quint16(m.captured(1).toUInt());
    }

    // What the program wrote to its standard error so far has this text (the stand-in's notices).
    static bool waitForErrorText(QProcess *p, QByteArray *errors, const QByteArray &text)
    {
        return QTest::qWaitFor(
            [&] {
                *errors += p->readAllStandardError();
                return errors->contains(text);
            },
            kWaitMs);
    }

    static void openDeck(Client &client, int pid = 1)
    {
        const int before = client.count(QStringLiteral("deviceDidConnect"));
        client.send(QStringLiteral("openHidDevice"), device(deckRecord(pid)));
        QTRY_COMPARE_WITH_TIMEOUT(client.count(QStringLiteral("deviceDidConnect")), before + 1, kWaitMs);
    }

private slots:
    // A write that never returns holds only the HID requests: what waits beyond the bound is
    // answered at once with its failure, a close is still taken, the other requests are served, and
    // the program ends on a quit or a signal while the write still hangs.
    void heldWriteHoldsOnlyTheHidRequests_data()
    {
        QTest::addColumn<int>("signal"); // 0: "quitApp"
        QTest::newRow("quitApp") << 0;
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void heldWriteHoldsOnlyTheHidRequests()
    {
        QFETCH(int, signal);
        Sandbox box;
        QProcess *p = nullptr;
        const quint16 port = startProgram(box, holdingScript("write", {deckDevice(1), deckDevice(2)}), &p);
        QVERIFY(port);
        Client client;
        QVERIFY(client.open(port));
        openDeck(client);

        client.send(QStringLiteral("writeDataToHidDevice"), write(deckRecord()));
        QByteArray errors;
        QVERIFY(waitForErrorText(p, &errors, "hidstub: hid_write held"));
        // The held write and 255 more wait; the last 44 writes do not.
        for (int i = 1; i < 300; ++i)
            client.send(QStringLiteral("writeDataToHidDevice"), write(deckRecord()));
        client.send(QStringLiteral("getInputReportFromHidDevice"), device(deckRecord()));
        client.send(QStringLiteral("openHidDevice"), device(deckRecord(2)));
        client.send(QStringLiteral("closeHidDevice"), device(deckRecord()));
        client.send(QStringLiteral("heartbeat"));
        QTRY_VERIFY_WITH_TIMEOUT(client.indexOf(QStringLiteral("heartbeat")) >= 0, kWaitMs);

        const int heartbeat = client.indexOf(QStringLiteral("heartbeat"));
        const QVector<QJsonObject> writes = client.payloads(QStringLiteral("hidWriteResult"), heartbeat);
        QCOMPARE(writes.size(), 300 - kMaxWaiting);
        for (const QJsonObject &w : writes) {
            QCOMPARE(w.value(QStringLiteral("writeResult")).toInt(), -1);
            QCOMPARE(w.value(QStringLiteral("device")).toObject(), requestedRecord());
            const QString text = w.value(QStringLiteral("errorString")).toString();
            QVERIFY2(text.startsWith(QLatin1String("Hid write error: ")) && text.contains(kStillWaiting), qPrintable(text));
        }
        const QVector<QJsonObject> reports = client.payloads(QStringLiteral("receivedFromGetInputReport"), heartbeat);
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.at(0).value(QStringLiteral("result")).toInt(), -1);
        QCOMPARE(reports.at(0).value(QStringLiteral("data")).toArray(), QJsonArray());
        QCOMPARE(reports.at(0).value(QStringLiteral("device")).toObject(), deckRecord());
        const QVector<QJsonObject> opens = client.payloads(QStringLiteral("unableToOpenDevice"), heartbeat);
        QCOMPARE(opens.size(), 1);
        QCOMPARE(opens.at(0).value(QStringLiteral("device")).toObject(), requestedRecord(2));
        const QString openText = opens.at(0).value(QStringLiteral("errorString")).toString();
        QVERIFY2(openText.startsWith(QLatin1String("Unable to open device: ")) && openText.contains(kStillWaiting),
                 qPrintable(openText));
        QCOMPARE(client.count(QStringLiteral("deviceDidConnect")), 1);

        // One line for the whole burst of refusals.
        const QString log = box.log();
        QCOMPARE(logTexts(log, QStringLiteral("Warning")).filter(QStringLiteral("HID requests are still waiting")).size(), 1);

        if (signal == 0)
            client.send(QStringLiteral("quitApp"));
        else
            ::kill(static_cast<pid_t>(p->processId()), signal);
        QVERIFY(p->waitForFinished(kWaitMs));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        const QStringList texts = logTexts(box.log(), QStringLiteral("Info"));
        const QString missing = missingInOrder(
            texts, {QStringLiteral("About to quit - begin"), QStringLiteral("About to quit - end"),
                    QStringLiteral("MixwardenWidget::~MixwardenWidget - begin"), QStringLiteral("MixwardenWidget::~MixwardenWidget - 0"),
                    QStringLiteral("MixwardenWidget::~MixwardenWidget - 1"), QStringLiteral("MixwardenWidget::~MixwardenWidget - 2"),
                    QStringLiteral("MixwardenWidget::~MixwardenWidget - end")});
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        QCOMPARE(texts.contains(QStringLiteral("onQuitApp() :")), signal == 0);
        QVERIFY(logTexts(box.log(), QStringLiteral("Warning")).filter(QStringLiteral("has not ended")).size() == 1);
        // The requests that waited behind the held write were dropped at the end, the close among them.
        QVERIFY(texts.filter(QStringLiteral("onCloseHidDevice() :")).isEmpty());
    }

    // A close whose hid_close does not return holds only the HID requests too: the device is closed on
    // the HID worker, not when the main loop deletes it, so the program goes on serving and ends.
    void heldCloseHoldsOnlyTheHidRequests()
    {
        Sandbox box;
        QProcess *p = nullptr;
        const quint16 port = startProgram(box, holdingScript("close"), &p);
        QVERIFY(port);
        Client client;
        QVERIFY(client.open(port));
        openDeck(client);
        client.send(QStringLiteral("closeHidDevice"), device(deckRecord()));
        QByteArray errors;
        QVERIFY(waitForErrorText(p, &errors, "hidstub: hid_close held"));
        client.send(QStringLiteral("heartbeat"));
        QTRY_VERIFY_WITH_TIMEOUT(client.indexOf(QStringLiteral("heartbeat")) >= 0, kWaitMs);
        QCOMPARE(client.count(QStringLiteral("deviceDidDisconnect")), 0);

        client.send(QStringLiteral("quitApp"));
        QVERIFY(p->waitForFinished(kWaitMs));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        QCOMPARE(logTexts(box.log(), QStringLiteral("Warning")).filter(QStringLiteral("has not ended")).size(), 1);
        QVERIFY(logTexts(box.log(), QStringLiteral("Info")).contains(QStringLiteral("MixwardenWidget::~MixwardenWidget - end")));
    }

    // Devices still open at the end, each with its read thread, whose hid_close never returns: their
    // closes are given up within one bound, each named in a Warning, and the quit sequence goes on to
    // its end and exit 0, on a quit or a signal.
    void heldClosesAtTheEndAreLeft_data()
    {
        QTest::addColumn<int>("signal"); // 0: "quitApp"
        QTest::newRow("quitApp") << 0;
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void heldClosesAtTheEndAreLeft()
    {
        QFETCH(int, signal);
        Sandbox box;
        QProcess *p = nullptr;
        const quint16 port = startProgram(box, holdingScript("close", {deckDevice(1), deckDevice(2)}), &p);
        QVERIFY(port);
        Client client;
        QVERIFY(client.open(port));
        for (int pid : {1, 2}) {
            QJsonObject record = deckRecord(pid);
            record.insert(QStringLiteral("enableReadThread"), true);
            client.send(QStringLiteral("openHidDevice"), device(record));
        }
        QTRY_COMPARE_WITH_TIMEOUT(client.count(QStringLiteral("deviceDidConnect")), 2, kWaitMs);

        if (signal == 0)
            client.send(QStringLiteral("quitApp"));
        else
            ::kill(static_cast<pid_t>(p->processId()), signal);
        QVERIFY2(p->waitForFinished(kWaitMs), "the quit did not end the program");
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        // The closes were under way, held in hid_close (both, unless the machine was too slow for one
        // to get that far within the bound).
        QVERIFY(p->readAllStandardError().count("hidstub: hid_close held") >= 1);

        const QStringList warnings =
            logTexts(box.log(), QStringLiteral("Warning")).filter(QStringLiteral("has not closed"));
        QCOMPARE(warnings.size(), 2);
        for (int pid : {1, 2}) {
            QVERIFY2(warnings.filter(QStringLiteral("VID 4617 PID %1 (serial number \"DECK-%1\")").arg(pid)).size() == 1,
                     qPrintable(warnings.join(QLatin1Char('\n'))));
        }
        QVERIFY(logTexts(box.log(), QStringLiteral("Warning")).filter(QStringLiteral("has not ended")).isEmpty());
        const QStringList texts = logTexts(box.log(), QStringLiteral("Info"));
        const QString missing = missingInOrder(
            texts, {QStringLiteral("About to quit - begin"), QStringLiteral("About to quit - end"),
                    QStringLiteral("MixwardenWidget::~MixwardenWidget - begin"), QStringLiteral("MixwardenWidget::~MixwardenWidget - 1"),
                    QStringLiteral("MixwardenWidget::~MixwardenWidget - 2"), QStringLiteral("MixwardenWidget::~MixwardenWidget - end")});
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        QCOMPARE(texts.contains(QStringLiteral("onQuitApp() :")), signal == 0);
        QCOMPARE(texts.filter(QStringLiteral("hid_close(): handle =")).size(), 0);
    }

    // Writes that take a second each: the requests beyond the bound are answered at once with their
    // failure, the heartbeat after them too, while the writes taken go on; the quit does not wait for them.
    void slowWritesDoNotHoldTheProgram()
    {
        Sandbox box;
        QProcess *p = nullptr;
        const quint16 port = startProgram(box,
                                          {{QStringLiteral("devices"), QJsonArray{deckDevice()}},
                                           {QStringLiteral("delays"), QJsonObject{{QStringLiteral("write"), 1000}}}},
                                          &p);
        QVERIFY(port);
        Client client;
        QVERIFY(client.open(port));
        openDeck(client);

        for (int i = 0; i < 300; ++i)
            client.send(QStringLiteral("writeDataToHidDevice"), write(deckRecord()));
        client.send(QStringLiteral("heartbeat"));
        QTRY_VERIFY_WITH_TIMEOUT(client.indexOf(QStringLiteral("heartbeat")) >= 0, kWaitMs);
        const int heartbeat = client.indexOf(QStringLiteral("heartbeat"));
        int refused = 0;
        int done = 0;
        for (const QJsonObject &w : client.payloads(QStringLiteral("hidWriteResult"), heartbeat)) {
            if (w.value(QStringLiteral("writeResult")).toInt() == -1) {
                QVERIFY(w.value(QStringLiteral("errorString")).toString().contains(kStillWaiting));
                ++refused;
            } else {
                QCOMPARE(w.value(QStringLiteral("writeResult")).toInt(), 3);
                ++done;
            }
        }
        // Each write ends a second after the one before: the writes taken are far from done, and those
        // that found no room were answered at once (unless handing the 300 over took the 44 s that 44
        // writes take).
        QVERIFY2(refused > 0 && done + refused < 300, qPrintable(QStringLiteral("%1 refused, %2 done").arg(refused).arg(done)));
        // Every refusal came before any write taken after it could end: none of the later ones is a refusal.
        for (const QJsonObject &w : client.payloads(QStringLiteral("hidWriteResult")).mid(refused + done))
            QCOMPARE(w.value(QStringLiteral("writeResult")).toInt(), 3);

        client.send(QStringLiteral("quitApp"));
        QVERIFY(p->waitForFinished(kWaitMs));
        QCOMPARE(p->exitCode(), 0);
        QVERIFY(client.count(QStringLiteral("hidWriteResult")) < 300);
    }

    // Requests far larger than any real one are answered with their failure at once, not queued:
    // every one of them is answered while a held write keeps the HID requests waiting, and none of
    // their text reaches the log.
    void oversizedRequestsAreAnsweredAtOnce()
    {
        Sandbox box;
        QProcess *p = nullptr;
        const quint16 port = startProgram(box, holdingScript("write"), &p);
        QVERIFY(port);
        Client client;
        QVERIFY(client.open(port));
        openDeck(client);
        client.send(QStringLiteral("writeDataToHidDevice"), write(deckRecord()));
        QByteArray errors;
        QVERIFY(waitForErrorText(p, &errors, "hidstub: hid_write held"));

        const QJsonObject huge = oversizedRecord();
        QJsonArray longData;
        for (int i = 0; i < 100000; ++i)
            longData.append(i & 0xFF);
        constexpr int opens = 3;
        for (int i = 0; i < opens; ++i)
            client.send(QStringLiteral("openHidDevice"), device(huge));
        client.send(QStringLiteral("writeDataToHidDevice"), write(huge));
        client.send(QStringLiteral("writeDataToHidDevice"), write(deckRecord(), longData));
        client.send(QStringLiteral("getInputReportFromHidDevice"), device(huge));
        client.send(QStringLiteral("closeHidDevice"), device(huge));
        client.send(QStringLiteral("heartbeat"));
        QTRY_VERIFY_WITH_TIMEOUT(client.indexOf(QStringLiteral("heartbeat")) >= 0, 60000);

        const int heartbeat = client.indexOf(QStringLiteral("heartbeat"));
        const QVector<QJsonObject> failedOpens = client.payloads(QStringLiteral("unableToOpenDevice"), heartbeat);
        QCOMPARE(failedOpens.size(), opens);
        for (const QJsonObject &o : failedOpens) {
            QCOMPARE(o.value(QStringLiteral("device")).toObject(), requestedRecord());
            QCOMPARE(o.value(QStringLiteral("errorString")).toString(),
                     QStringLiteral("Unable to open device: the request's device record is too large"));
        }
        const QVector<QJsonObject> writes = client.payloads(QStringLiteral("hidWriteResult"), heartbeat);
        QCOMPARE(writes.size(), 2);
        QCOMPARE(writes.at(0).value(QStringLiteral("writeResult")).toInt(), -1);
        QCOMPARE(writes.at(0).value(QStringLiteral("errorString")).toString(),
                 QStringLiteral("Hid write error: the request's device record is too large"));
        QCOMPARE(writes.at(1).value(QStringLiteral("writeResult")).toInt(), -1);
        QCOMPARE(writes.at(1).value(QStringLiteral("errorString")).toString(),
                 QStringLiteral("Hid write error: the request's data is too large"));
        QCOMPARE(writes.at(1).value(QStringLiteral("device")).toObject(), requestedRecord());
        const QVector<QJsonObject> reports = client.payloads(QStringLiteral("receivedFromGetInputReport"), heartbeat);
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.at(0).value(QStringLiteral("result")).toInt(), -1);
        QCOMPARE(reports.at(0).value(QStringLiteral("data")).toArray(), QJsonArray());
        QCOMPARE(reports.at(0).value(QStringLiteral("device")).toObject(), requestedRecord());

        const QString log = box.log();
        QVERIFY2(log.size() < 1024 * 1024, qPrintable(QString::number(log.size())));
        QCOMPARE(logTexts(log, QStringLiteral("Warning")).filter(QStringLiteral("is too large")).size(), opens + 4);
        client.send(QStringLiteral("quitApp"));
        QVERIFY(p->waitForFinished(kWaitMs));
        QCOMPARE(p->exitCode(), 0);
    }

    // A close whose record is far too large still closes the open device: only its VID and PID are
    // kept, and that is what the log's line shows.
    void oversizedCloseClosesTheDevice()
    {
        Sandbox box;
        QProcess *p = nullptr;
        const quint16 port = startProgram(box, {{QStringLiteral("devices"), QJsonArray{deckDevice()}}}, &p);
        QVERIFY(port);
        Client client;
        QVERIFY(client.open(port));
        openDeck(client);
        client.send(QStringLiteral("closeHidDevice"), device(oversizedRecord()));
        QTRY_COMPARE_WITH_TIMEOUT(client.count(QStringLiteral("deviceDidDisconnect")), 1, kWaitMs);
        QVERIFY(box.waitForLog(QStringLiteral("onCloseHidDevice() : end"), p));

        const QStringList infos = logTexts(box.log(), QStringLiteral("Info"));
        QVERIFY(infos.contains(QStringLiteral("onCloseHidDevice() : QJsonObject({\"PID\":1,\"VID\":4617})")));
        QCOMPARE(logTexts(box.log(), QStringLiteral("Warning")).filter(QStringLiteral("closeHidDevice: ")),
                 QStringList{QStringLiteral("closeHidDevice: the request's device record is too large (more than "
                                            "4096 bytes); only its VID and PID are kept")});
        client.send(QStringLiteral("quitApp"));
        QVERIFY(p->waitForFinished(kWaitMs));
        QCOMPARE(p->exitCode(), 0);
    }

    // 5000 opens numbered by their serial number, never more of them at once than may wait: they are
    // carried out, logged and answered in the order they were sent.
    void requestsAreCarriedOutInOrder()
    {
        Sandbox box;
        QProcess *p = nullptr;
        const quint16 port = startProgram(box, {{QStringLiteral("devices"), QJsonArray{deckDevice()}}}, &p);
        QVERIFY(port);
        Client client;
        QVERIFY(client.open(port));
        constexpr int total = 5000;
        constexpr int inFlight = 200;
        int sent = 0;
        while (sent < total) {
            const int answered = client.count(QStringLiteral("unableToOpenDevice"));
            while (sent < total && sent - answered < inFlight) {
                QJsonObject record = deckRecord();
                record.insert(QStringLiteral("SerialNumber"), QString::number(sent + 1));
                client.send(QStringLiteral("openHidDevice"), device(record));
                ++sent;
            }
            QVERIFY(QTest::qWaitFor([&] { return client.count(QStringLiteral("unableToOpenDevice")) > answered; }, kWaitMs));
        }
        QTRY_COMPARE_WITH_TIMEOUT(client.count(QStringLiteral("unableToOpenDevice")), total, kWaitMs);
        const QVector<QJsonObject> answers = client.payloads(QStringLiteral("unableToOpenDevice"));
        for (int i = 0; i < total; ++i) {
            const QJsonObject record = answers.at(i).value(QStringLiteral("device")).toObject();
            QCOMPARE(record.value(QStringLiteral("SerialNumber")).toString(), QString::number(i + 1));
            QCOMPARE(answers.at(i).value(QStringLiteral("errorString")).toString(),
                     QStringLiteral("Unable to open device: device not found"));
        }

        client.send(QStringLiteral("quitApp"));
        QVERIFY(p->waitForFinished(kWaitMs));
        QCOMPARE(p->exitCode(), 0);
        const QRegularExpression opened(QStringLiteral("^onOpenHidDevice\\(\\) : QJsonObject\\(.*\"SerialNumber\":\"(\\d+)\""));
        int next = 1;
        for (const QString &text : logTexts(box.log(), QStringLiteral("Info"))) {
            const QRegularExpressionMatch m = opened.match(text);
            if (m.hasMatch()) {
                QCOMPARE(m.captured(1).toInt(), next);
                ++next;
            }
        }
        QCOMPARE(next, total + 1);
    }

    // An open followed at once by a close of the same device: the close always comes second, so
    // every open finds the device closed and opens it, and the device ends closed.
    void openThenCloseLeavesTheDeviceClosed()
    {
        Sandbox box;
        QProcess *p = nullptr;
        const quint16 port = startProgram(box, {{QStringLiteral("devices"), QJsonArray{deckDevice()}}}, &p);
        QVERIFY(port);
        Client client;
        QVERIFY(client.open(port));
        constexpr int rounds = 2;
        constexpr int pairs = 100;
        for (int round = 1; round <= rounds; ++round) {
            for (int i = 0; i < pairs; ++i) {
                client.send(QStringLiteral("openHidDevice"), device(deckRecord()));
                client.send(QStringLiteral("closeHidDevice"), device(deckRecord()));
            }
            QVERIFY(box.waitForLog(QStringLiteral("onCloseHidDevice() : end"), p));
            QTRY_COMPARE_WITH_TIMEOUT(logTexts(box.log(), QStringLiteral("Info")).count(QStringLiteral("onCloseHidDevice() : end")),
                                      round * pairs, kWaitMs);
        }
        QTRY_COMPARE_WITH_TIMEOUT(client.count(QStringLiteral("deviceDidDisconnect")), rounds * pairs, kWaitMs);
        QCOMPARE(client.count(QStringLiteral("deviceDidConnect")), rounds * pairs);
        const QStringList texts = logTexts(box.log(), QStringLiteral("Info"));
        QVERIFY(!texts.contains(QStringLiteral("onOpenHidDevice() : The device has been opened.")));
        client.send(QStringLiteral("quitApp"));
        QVERIFY(p->waitForFinished(kWaitMs));
        QCOMPARE(p->exitCode(), 0);
    }
};

LUMEKO_TEST_MAIN(TstHidProcess)
#include "tst_hidprocess.moc"
