// The controller in process, on machines the default one is not: the registry scan and its case
// rules, the endpoint ID rule, the start-up visibility pass with two Gaming records, an empty
// endpoint table, the driver at another instance index or missing, and the answer to
// "addOutputDevice" without the driver or without the channel's endpoint; and the controller's end
// while its open HID devices' closes do not return.
#include "hidstub.h"
#include "logcapture.h"
#include "mixwardenwidget.h"
#include "nativesettings.h"
#include "sim/machine.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QWebSocket>
#include <memory>

namespace {

const QString kRenderKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render");
const QString kCaptureKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture");
const QString kDescription = QStringLiteral("{a45c254e-df1c-4efd-8020-67d146a850e0},2");
const QString kAdapter = QStringLiteral("{b3f8fa53-0004-438e-9003-51a46e139bfc},6");
const QString kMatchingId = QStringLiteral("{a8b865dd-2e3d-4094-ad97-e593a70c75d6},8");
const QString kFilterPath = QStringLiteral("{233164c8-1b2c-4c7d-bc68-b671687a2567},1");

sim::Machine &machine()
{
    return sim::Machine::instance();
}

QString renderId(const QString &description)
{
    return machine().endpoints().findByDescription(eRender, description);
}

// The registry key of an endpoint's properties.
QString propertiesKey(const QString &id)
{
    return machine().endpoints().registryPath(id) + QStringLiteral("\\Properties");
}

// The visibility calls made through the policy objects, as "ID visible".
QStringList visibilityCalls()
{
    QStringList out;
    for (const sim::PolicyCall &c : machine().endpoints().policyCalls()) {
        if (c.slot == 14 || c.form == QLatin1String("older"))
            out << c.endpointId + QLatin1Char(' ') + QString::number(c.argument);
    }
    return out;
}

// The driver instance search's probes since the trace was last cleared: the opens of the Gaming
// filter at any index.
int gamingProbes()
{
    int n = 0;
    for (const sim::TraceRecord &r : machine().trace().calls(QStringLiteral("CreateFileW"))) {
        if (r.args.endsWith(QLatin1String("}\\lumeko.Game.WaveSpeaker")))
            ++n;
    }
    return n;
}

// The IDs of the driver's eleven endpoints.
QStringList driverEndpoints()
{
    QStringList ids;
    for (const char *channel : {"Aux", "Aux2", "Aux3", "Browser", "Chat", "Gaming", "Media", "Microphone", "Stream"})
        ids << renderId(QStringLiteral("lumeko - ") + QLatin1String(channel));
    for (const char *channel : {"Microphone", "Stream"})
        ids << machine().endpoints().findByDescription(eCapture, QStringLiteral("lumeko - ") + QLatin1String(channel));
    ids.removeAll(QString());
    return ids;
}

} // namespace

class TstMixwardenWidget : public QObject {
    Q_OBJECT

    std::unique_ptr<MixwardenWidget> makeController()
    {
        machine().endpoints().clearPolicyCalls();
        machine().driver().clearPackets();
        return std::make_unique<MixwardenWidget>();
    }
    static void shutDown(std::unique_ptr<MixwardenWidget> &controller)
    {
        controller->onAboutToQuit();
        controller.reset();
    }
    static QMap<QString, QJsonObject> scan(MixwardenWidget &c) { return c.getVirtualEndpointInfos(); }

private slots:
    void init() { machine().reset(); }

    void scanCaseRules_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("taken");
        QTest::newRow("filter name in capitals") << kFilterPath << "{2}.\\\\?\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\LUMEKO.GAME.WAVESPEAKER" << true;
        QTest::newRow("short name in capitals") << kDescription << "LUMEKO - GAMING" << false;
        QTest::newRow("matching ID empty") << kMatchingId << "" << true;
        QTest::newRow("matching ID lower root") << kMatchingId << "root\\lumekoVirtualAudioDriver" << true;
        QTest::newRow("matching ID other case") << kMatchingId << "ROOT\\LumekoVirtualAudioDriver" << false;
        QTest::newRow("adapter other case") << kAdapter << "Lumeko Virtual Audio Device" << false;
        QTest::newRow("other filter") << kFilterPath << "{2}.\\\\?\\ROOT#MEDIA#0000#{x}\\lumeko.Game.Wave" << false;
    }
    void scanCaseRules()
    {
        QFETCH(QString, value);
        QFETCH(QString, text);
        QFETCH(bool, taken);
        const QString gaming = renderId(QStringLiteral("lumeko - Gaming"));
        auto controller = makeController();
        QVERIFY(scan(*controller).contains(gaming));
        machine().registry().setString(propertiesKey(gaming), value, text);
        QCOMPARE(scan(*controller).contains(gaming), taken);
        QCOMPARE(scan(*controller).size(), taken ? 11 : 10);
        shutDown(controller);
    }

    void emptySubkeyIsListedAndLeftOut()
    {
        // A key without values is a child group, as the registry lists it; the scan passes over it.
        const QString empty = QStringLiteral("{00000000-0000-0000-0000-000000000000}");
        machine().registry().createKey(kRenderKey + QLatin1Char('\\') + empty);
        QVERIFY(openNativeSettings(QLatin1Char('\\') + kRenderKey)->childGroups().contains(empty));
        auto controller = makeController();
        QCOMPARE(controller->m_virtualEndpointInfos.size(), 11);
        QVERIFY(!controller->m_virtualEndpointInfos.contains(QStringLiteral("{0.0.0.00000000}.") + empty));
        shutDown(controller);
    }

    void recordsAndIds()
    {
        auto controller = makeController();
        const QMap<QString, QJsonObject> map = controller->m_virtualEndpointInfos;
        QCOMPARE(map.size(), 11);
        // Render endpoints come first in key order.
        QVERIFY(map.firstKey().startsWith(QLatin1String("{0.0.0.00000000}.")));
        QVERIFY(map.lastKey().startsWith(QLatin1String("{0.0.1.00000000}.")));
        const QString aux = renderId(QStringLiteral("lumeko - Aux"));
        const QJsonObject record = map.value(aux);
        QCOMPARE(record.value(QStringLiteral("Type")).toString(), QStringLiteral("Render"));
        QCOMPARE(record.value(QStringLiteral("Properties/") + kDescription).toString(), QStringLiteral("lumeko - Aux"));
        // Only the listed values are kept: the state value is not one of them.
        for (const QString &key : record.keys())
            QVERIFY2(key == QLatin1String("Type") || key.startsWith(QLatin1String("Properties/{")), qPrintable(key));
        QCOMPARE(controller->virtualEndpointID(record), aux);

        // The ID from the instance path, then from the device path; without either, its own map key.
        QJsonObject byPath = record;
        byPath.remove(QStringLiteral("Properties/{9c119480-ddc2-4954-a150-5bd240d454ad},1"));
        QCOMPARE(controller->virtualEndpointID(byPath), aux);
        QJsonObject bare{{QStringLiteral("Type"), QStringLiteral("Render")}, {QStringLiteral("x"), QStringLiteral("1")}};
        QCOMPARE(controller->virtualEndpointID(bare), QString());
        controller->m_virtualEndpointInfos.insert(QStringLiteral("{0.0.0.00000000}.{k}"), bare);
        QCOMPARE(controller->virtualEndpointID(bare), QStringLiteral("{0.0.0.00000000}.{k}"));

        const QString stream = machine().endpoints().findByDescription(eCapture, QStringLiteral("lumeko - Stream"));
        QCOMPARE(controller->getVirtualEndpointID(QStringLiteral("lumeko - Stream"), true), stream);
        QCOMPARE(controller->getVirtualEndpointID(QStringLiteral("lumeko - Stream"), false), renderId(QStringLiteral("lumeko - Stream")));
        QVERIFY(controller->isVirtualDevice(QStringLiteral("lumeko - Chat (lumeko Virtual Audio Device)")));
        QVERIFY(!controller->isVirtualDevice(QStringLiteral("lumeko - Chat")));
        QVERIFY(controller->isVirtualEndpointID(stream));
        QVERIFY(!controller->isVirtualEndpointID(stream.toUpper()));
        shutDown(controller);
    }

    void twoGamingRecordsShowTheLaterOneLast()
    {
        // Media's key says Gaming too; of the two, the later in key order is shown, and last.
        const QString gaming = renderId(QStringLiteral("lumeko - Gaming"));
        const QString media = renderId(QStringLiteral("lumeko - Media"));
        machine().registry().setString(propertiesKey(media), kDescription, QStringLiteral("lumeko - Gaming"));
        const QString later = qMax(gaming, media);
        const QString earlier = qMin(gaming, media);
        auto controller = makeController();
        const QStringList calls = visibilityCalls();
        QCOMPARE(calls.last(), later + QStringLiteral(" 1"));
        QVERIFY(!calls.join(QLatin1Char(',')).contains(earlier));
        shutDown(controller);
    }

    void emptyEndpointTableTouchesNothing()
    {
        machine().registry().deleteKey(kRenderKey);
        machine().registry().deleteKey(kCaptureKey);
        LogCapture log;
        auto controller = makeController();
        QVERIFY(controller->m_virtualEndpointInfos.isEmpty());
        QVERIFY(visibilityCalls().isEmpty());
        QVERIFY(machine().driver().packets().isEmpty());
        const QStringList texts = log.texts();
        const int begin = texts.indexOf(QStringLiteral("MixwardenWidget::openDevices : begin"));
        QVERIFY(begin >= 0);
        QCOMPARE(texts.value(begin + 1), QStringLiteral("MixwardenWidget::openDevices : end"));
        QVERIFY(texts.contains(QStringLiteral("End of init!!!")));
        // With nothing found, every ID test scans again.
        QVERIFY(!controller->isVirtualEndpointID(renderId(QStringLiteral("lumeko - Aux"))));
        shutDown(controller);
    }

    void driverAtAnotherIndex()
    {
        machine().driver().install(QStringLiteral("001a"));
        LogCapture log;
        auto controller = makeController();
        QCOMPARE(log.count(QtInfoMsg, QStringLiteral("MixwardenWidget::openDevices Find lumeko driver index!")), 1);
        QVERIFY(log.contains(QStringLiteral("\\??\\ROOT#MEDIA#001a#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\lumeko.Chat.WaveSpeaker")));
        for (const char *filter : {"lumeko.Aux.WaveSpeaker", "lumeko.Chat.WaveSpeaker", "lumeko.Game.WaveSpeaker",
                                   "lumeko.Media.WaveSpeaker", "lumeko.ChatCapture.Wave"})
            QCOMPARE(machine().driver().openHandles(QLatin1String(filter)), 1);
        QCOMPARE(machine().driver().openHandles(QStringLiteral("lumeko.Stream.Wave")), 0);
        shutDown(controller);
        QCOMPARE(machine().driver().openHandles(QStringLiteral("lumeko.Chat.WaveSpeaker")), 0);
    }

    void withoutTheDriver()
    {
        machine().driver().uninstall();
        LogCapture log;
        auto controller = makeController();
        QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("MixwardenWidget::openDevices Can't find lumeko driver index!")), 1);
        QVERIFY(log.contains(QStringLiteral("\\??\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\lumeko.Media.WaveSpeaker")));
        QVERIFY(log.texts().contains(QStringLiteral("End of init!!!")));
        shutDown(controller);
    }

    // Without the driver (its endpoints known but not present, as after an uninstall) the start-up
    // search probes every index once; the channels that requests add later use its result, until an
    // endpoint of the driver arrives: then the search runs again and finds the driver that has come
    // meanwhile.
    void driverSearchIsRemembered()
    {
        const QStringList endpoints = driverEndpoints();
        QCOMPARE(endpoints.size(), 11);
        machine().driver().uninstall();
        for (const QString &id : endpoints)
            machine().endpoints().setPresent(id, false);
        machine().waitIdle();
        LogCapture log;
        auto controller = makeController();
        QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("MixwardenWidget::openDevices Can't find lumeko driver index!")), 1);

        machine().trace().clear();
        controller->onAddOutputDevice(QStringLiteral("Aux2"));
        controller->onAddOutputDevice(QStringLiteral("Aux3"));
        QCOMPARE(gamingProbes(), 0);
        QCOMPARE(log.count(QtInfoMsg, QStringLiteral("onAddOutputDevice() : end")), 2);
        QCOMPARE(log.count(QtInfoMsg, QStringLiteral("MixwardenWidget::openDevice : end")), 2);
        QVERIFY(!log.contains(QStringLiteral("MixwardenWidget::openDevice Can't find lumeko driver index!")));
        // Opened with the index that the search fell back to, as a search would have: 0000.
        QVERIFY(log.contains(QStringLiteral("\\??\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\lumeko.Aux3.WaveSpeaker")));

        // The driver comes back at another index, and one of its endpoints arrives.
        machine().driver().install(QStringLiteral("0003"));
        const QString media = renderId(QStringLiteral("lumeko - Media"));
        machine().endpoints().setPresent(media, true);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("onDeviceActive() : end")), 20000);
        QCOMPARE(log.count(QtInfoMsg, QStringLiteral("MixwardenWidget::openDevice Find lumeko driver index!")), 1);
        QCOMPARE(gamingProbes(), 4);
        QCOMPARE(machine().driver().openHandles(QStringLiteral("lumeko.Media.WaveSpeaker")), 1);

        // A later request uses the index found.
        log.clear();
        controller->onRemoveOutputDevice(QStringLiteral("Aux2"));
        controller->onAddOutputDevice(QStringLiteral("Aux2"));
        QVERIFY(!log.contains(QStringLiteral("driver index!")));
        QVERIFY(log.contains(QStringLiteral("\\??\\ROOT#MEDIA#0003#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\lumeko.Aux2.WaveSpeaker")));
        shutDown(controller);
    }

    void quitAfterTheControllerIsGoneCallsNothing()
    {
        auto controller = makeController();
        shutDown(controller);
        LogCapture log;
        // The application's aboutToQuit, as the event loop's end emits it.
        QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
        QVERIFY(!log.contains(QStringLiteral("About to quit - begin")));
    }

    void openDeviceByName()
    {
        auto controller = makeController();
        machine().driver().clearPackets();
        LogCapture log;
        // No Aux2 device yet; a render twin is never opened as a channel.
        controller->openDevice(renderId(QStringLiteral("lumeko - Aux2")), QStringLiteral("lumeko - Aux2 (lumeko Virtual Audio Device)"), false);
        controller->openDevice(renderId(QStringLiteral("lumeko - Stream")), QStringLiteral("lumeko - Stream (lumeko Virtual Audio Device)"), false);
        QCOMPARE(machine().driver().openHandles(QStringLiteral("lumeko.Aux2.WaveSpeaker")), 0);
        QCOMPARE(machine().driver().openHandles(QStringLiteral("lumeko.Stream.WaveSpeaker")), 0);
        QCOMPARE(log.count(QtInfoMsg, QStringLiteral("MixwardenWidget::openDevice : end")), 2);
        // The Stream capture endpoint opens its filter with type 10.
        const QString stream = machine().endpoints().findByDescription(eCapture, QStringLiteral("lumeko - Stream"));
        controller->openDevice(stream, QStringLiteral("lumeko - Stream (lumeko Virtual Audio Device)"), true);
        QCOMPARE(machine().driver().openHandles(QStringLiteral("lumeko.Stream.Wave")), 1);
        // The start-up search's result stands: none of the three searched again.
        QCOMPARE(log.count(QtInfoMsg, QStringLiteral("MixwardenWidget::openDevice Find lumeko driver index!")), 0);
        // In streamer mode a channel gets volume 100 whatever Windows says.
        controller->m_controlMode = StreamerMode;
        const QString chat = renderId(QStringLiteral("lumeko - Chat"));
        machine().endpoints().setVolumeFromOutside(chat, 0.3f);
        machine().waitIdle();
        machine().driver().clearPackets();
        controller->openDevice(chat, QStringLiteral("lumeko - Chat (lumeko Virtual Audio Device)"), false);
        QCOMPARE(machine().driver().openHandles(QStringLiteral("lumeko.Chat.WaveSpeaker")), 1);
        shutDown(controller);
    }

    // "addOutputDevice" is answered "finishAddOutputDevice" only when the channel's filter opened
    // for its endpoint: without the driver, or with no endpoint of the channel in the registry, the
    // answer is "cannotAddOutputDevice" and no filter stays open.
    void addOutputDeviceAnsweredByWhatOpened_data()
    {
        QTest::addColumn<QString>("machineState");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("handles");
        QTest::newRow("driver and endpoint") << "default" << "finishAddOutputDevice" << 1;
        QTest::newRow("without the driver") << "no driver" << "cannotAddOutputDevice" << 0;
        QTest::newRow("no Aux2 endpoint in the registry") << "no endpoint" << "cannotAddOutputDevice" << 0;
    }
    void addOutputDeviceAnsweredByWhatOpened()
    {
        QFETCH(QString, machineState);
        QFETCH(QString, answer);
        QFETCH(int, handles);
        if (machineState == QLatin1String("no driver"))
            machine().driver().uninstall();
        else if (machineState == QLatin1String("no endpoint"))
            machine().registry().setString(propertiesKey(renderId(QStringLiteral("lumeko - Aux2"))), kDescription,
                                           QStringLiteral("Aux2 of another driver"));
        LogCapture log;
        auto controller = makeController();
        quint16 port = 0;
        const QRegularExpression listening(QStringLiteral("^WebSocket server listening with port (\\d+)$"));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QString &line : log.texts()) {
                    const QRegularExpressionMatch m = listening.match(line);
                    if (m.hasMatch())
                        port = quint16(m.captured(1).toUInt());
                }
                return port != 0;
            }(),
            15000);
        QWebSocket client;
        QStringList answers;
        connect(&client, &QWebSocket::textMessageReceived, this, [&](const QString &text) {
            const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
            if (frame.value(QStringLiteral("event")).toString().endsWith(QLatin1String("AddOutputDevice"))) {
                QCOMPARE(frame.value(QStringLiteral("payload")).toObject(),
                         (QJsonObject{{QStringLiteral("outputDeviceName"), QStringLiteral("Aux2")}}));
                answers << frame.value(QStringLiteral("event")).toString();
            }
        });
        QSignalSpy connected(&client, &QWebSocket::connected);
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        QVERIFY(connected.wait(10000));
        client.sendTextMessage(QStringLiteral("{\"event\":\"addOutputDevice\",\"payload\":{\"outputDeviceName\":\"Aux2\"}}"));
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 60000);
        QCOMPARE(answers.first(), answer);
        QCOMPARE(machine().driver().openHandles(QStringLiteral("lumeko.Aux2.WaveSpeaker")), handles);
        client.close();
        shutDown(controller);
    }

    // The controller goes while its open HID devices, each with its read thread, have a hid_close
    // that does not return: the destructor ends all the same, names each device left in a Warning,
    // and a close let go afterwards ends on what was left for it.
    void heldHidClosesAtShutdownAreLeft()
    {
        hidstub::reset();
        for (unsigned short pid : {1, 2}) {
            hidstub::Device deck;
            deck.path = QByteArray("/dev/hidraw") + QByteArray::number(pid);
            deck.vendorId = 0x1234;
            deck.productId = pid;
            deck.serialNumber = deck.serialString = QStringLiteral("SN-%1").arg(pid);
            hidstub::addDevice(deck);
        }
        auto controller = makeController();
        for (int pid : {1, 2})
            QVERIFY(MixwardenWidget::openHidDevice(*controller->m_hid, {{QStringLiteral("VID"), 0x1234}, {QStringLiteral("PID"), pid}}));
        QCOMPARE(hidstub::openHandles(), 2);
        hidstub::holdCalls(hidstub::Call::Close, true);
        LogCapture log;
        shutDown(controller);
        QCOMPARE(log.count(QtInfoMsg, QStringLiteral("MixwardenWidget::~MixwardenWidget - end")), 1);
        // Both closes are under way at once (neither waits for the other to return), and both were left.
        QTRY_COMPARE_WITH_TIMEOUT(hidstub::heldCalls(), 2, 60000);
        QCOMPARE(hidstub::openHandles(), 2);
        for (int pid : {1, 2}) {
            QVERIFY(log.contains(QStringLiteral("The HID device VID 4660 PID %1 (serial number \"SN-%1\") has not closed after 2000 ms").arg(pid)));
        }

        hidstub::releaseHeldCalls();
        QTRY_COMPARE_WITH_TIMEOUT(hidstub::openHandles(), 0, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(log.texts().filter(QStringLiteral("hid_close(): handle =")).size(), 2, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("hid_exit(): result =")), 20000);
        hidstub::holdCalls(hidstub::Call::Close, false);
    }
};

LUMEKO_TEST_MAIN(TstMixwardenWidget)
#include "tst_mixwardenwidget.moc"
