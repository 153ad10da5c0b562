// The controller's device requests, control mode, mixes and device notifications, through the real
// protocol against a controller in this process, so that the machine's state (volumes, streams,
// what each endpoint played) can be read and changed directly.
//
// One controller for the whole run, as in the program: the test functions run in order and leave
// the controller in normal mode, playing.
#include "logcapture.h"
#include "mixwardenwidget.h"
#include "sim/appplayer.h"
#include "sim/machine.h"
#include "slidertogain.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QWebSocket>

namespace {

const QString kChat = QStringLiteral("lumeko - Chat (lumeko Virtual Audio Device)");
const QString kStream = QStringLiteral("lumeko - Stream (lumeko Virtual Audio Device)");
const QString kMicrophone = QStringLiteral("lumeko - Microphone (lumeko Virtual Audio Device)");
const QString kHeadphones = QStringLiteral("Headphones (USB Headset)");
const QString kSpeakers = QStringLiteral("Speakers (Realtek(R) Audio)");
const GUID kOtherProgram = {0x5eed0001, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};

// Events that Windows' notifications cause, as opposed to the answers of requests.
const QStringList kNotifications = {
    QStringLiteral("deviceAdded"),          QStringLiteral("deviceActive"),      QStringLiteral("deviceRemoved"),
    QStringLiteral("deviceDisabled"),       QStringLiteral("deviceNotPresent"),  QStringLiteral("deviceUnplugged"),
    QStringLiteral("defaultDeviceChanged"), QStringLiteral("deviceControlChanged"),
    QStringLiteral("didReceiveDeviceAudioSessionInfos"), QStringLiteral("didReceiveAudioSessionInfos"),
    QStringLiteral("audioSessionStateActive"), QStringLiteral("audioSessionStateInactive"),
};

double gain(int volume)
{
    return volumeToGain(volume);
}

int peak(const QByteArray &pcm16)
{
    int p = 0;
    const auto *s = reinterpret_cast<const int16_t *>(pcm16.constData());
    for (int i = 0; i < pcm16.size() / 2; ++i)
        p = qMax(p, qAbs(int(s[i])));
    return p;
}

// The newest `ms` milliseconds of 16-bit PCM.
QByteArray newest(const QByteArray &pcm16, int rate, int channels, int ms)
{
    return pcm16.right(rate * channels * 2 * ms / 1000);
}

// A protocol client that keeps every frame it receives.
class Client {
public:
    Client() { QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &m) { received(m); }); }
    bool open(quint16 port)
    {
        QSignalSpy connected(&socket, &QWebSocket::connected);
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        return connected.wait(10000);
    }
    void send(const QString &event, const QJsonObject &payload = {})
    {
        socket.sendTextMessage(QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("event"), event}, {QStringLiteral("payload"), payload}})
                .toJson(QJsonDocument::Compact)));
    }
    // Sends a heartbeat and waits for its answer: every request sent before it has been handled.
    // Returns the answers (not Windows' notifications) received since the last sync.
    QVector<QJsonObject> sync()
    {
        const int before = m_heartbeats;
        socket.sendTextMessage(QStringLiteral("{\"event\":\"heartbeat\"}"));
        if (!QTest::qWaitFor([&] { return m_heartbeats > before; }, 10000))
            qWarning("heartbeat not answered");
        QVector<QJsonObject> answers;
        for (int i = m_synced; i < frames.size(); ++i) {
            if (!kNotifications.contains(frames.at(i).value(QStringLiteral("event")).toString()))
                answers.append(frames.at(i));
        }
        m_synced = frames.size();
        return answers;
    }
    // Events of that name received from `from` on.
    QVector<QJsonObject> events(const QString &name, int from = 0) const
    {
        QVector<QJsonObject> out;
        for (int i = from; i < frames.size(); ++i) {
            if (frames.at(i).value(QStringLiteral("event")).toString() == name)
                out.append(frames.at(i));
        }
        return out;
    }

    QWebSocket socket;
    QVector<QJsonObject> frames;

private:
    void received(const QString &text)
    {
        const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
        if (frame.value(QStringLiteral("event")).toString() == QLatin1String("heartbeat"))
            ++m_heartbeats;
        else
            frames.append(frame);
    }
    int m_heartbeats = 0;
    int m_synced = 0;
};

QJsonObject device(const QString &name, const QString &id, const QString &type = QStringLiteral("outputDevice"))
{
    return {{QStringLiteral("deviceName"), name}, {QStringLiteral("deviceID"), id}, {QStringLiteral("deviceType"), type}};
}

QJsonObject with(QJsonObject object, const QString &key, const QJsonValue &value)
{
    object.insert(key, value);
    return object;
}

} // namespace

class tst_MixwardenRouting : public QObject {
    Q_OBJECT

    sim::Machine &machine() { return sim::Machine::instance(); }
    sim::AudioEndpoints &endpoints() { return machine().endpoints(); }
    QString render(const QString &description) { return endpoints().findByDescription(eRender, description); }
    QString capture(const QString &description) { return endpoints().findByDescription(eCapture, description); }

    // Waits until the controller has logged this line (after `from` lines), then for its answers.
    bool handled(const QString &line, int from = 0)
    {
        return QTest::qWaitFor(
            [&] {
                const QStringList texts = log().texts();
                for (int i = from; i < texts.size(); ++i) {
                    if (texts.at(i) == line)
                        return true;
                }
                return false;
            },
            10000);
    }
    // The newest started render stream of an endpoint, or 0.
    int liveStream(const QString &endpointId)
    {
        const QVector<sim::RenderStreamInfo> streams = machine().audio().renderStreams(endpointId);
        for (int i = streams.size() - 1; i >= 0; --i) {
            if (streams.at(i).started && !streams.at(i).invalidated)
                return streams.at(i).id;
        }
        return 0;
    }
    int nonSilentFramesSince(int streamId, int64_t sinceUs)
    {
        int frames = 0;
        for (const sim::RenderedBlock &b : machine().audio().renderedBlocks(streamId)) {
            if (b.timeUs >= sinceUs && !b.silent && peak(b.data) > 0)
                frames += int(b.frames);
        }
        return frames;
    }
    int framesSince(int streamId, int64_t sinceUs)
    {
        int frames = 0;
        for (const sim::RenderedBlock &b : machine().audio().renderedBlocks(streamId)) {
            if (b.timeUs >= sinceUs)
                frames += int(b.frames);
        }
        return frames;
    }
    void setMode(const char *mode)
    {
        m_client.send(QStringLiteral("setControlMode"), {{QStringLiteral("mode"), QLatin1String(mode)}});
        m_client.send(QStringLiteral("finishSetControlMode"), {{QStringLiteral("mode"), QLatin1String(mode)}});
        m_client.sync();
    }

    // Made in initTestCase, after the test library has installed its own message handler.
    std::unique_ptr<LogCapture> m_logCapture;
    LogCapture &log() { return *m_logCapture; }
    std::unique_ptr<MixwardenWidget> m_widget;
    Client m_client;
    sim::AppPlayer m_chatApp;  // a chat program playing a 1 kHz tone at half scale into "lumeko - Chat"

private slots:
    void initTestCase()
    {
        m_logCapture = std::make_unique<LogCapture>();
        m_widget = std::make_unique<MixwardenWidget>();
        QVERIFY(log().contains(QStringLiteral("End of init!!!")));
        quint16 port = 0;
        const QRegularExpression listening(QStringLiteral("^WebSocket server listening with port (\\d+)$"));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QString &line : log().texts()) {
                    const QRegularExpressionMatch m = listening.match(line);
                    if (m.hasMatch())
                        port = quint16(m.captured(1).toUInt());
                }
                return port != 0;
            }(),
            15000);
        QVERIFY(m_client.open(port));
        sim::AppPlayer::Source tone;
        tone.frequency = 1000;
        tone.amplitude = 0.5;
        QCOMPARE(m_chatApp.start(render(QStringLiteral("lumeko - Chat")), tone), S_OK);
    }

    void cleanupTestCase()
    {
        m_chatApp.stop();
        m_client.socket.close();
        QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
        m_widget.reset();
    }

    // Every device, mode and mix request with its answer, or with none.
    void requestsAndAnswers_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<QString>("answer");  // empty: nothing is sent
        QTest::addColumn<QJsonObject>("expected");

        const QString chat = render(QStringLiteral("lumeko - Chat"));
        const QString aux3 = render(QStringLiteral("lumeko - Aux3"));
        const QString speakers = render(QStringLiteral("Speakers"));
        const QString microphone = capture(QStringLiteral("Microphone"));
        const QString nowhere = QStringLiteral("{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}");
        const QJsonObject chatDevice = device(kChat, chat);
        const QJsonObject none;
        auto answer = [](const QString &name, const QString &id, const char *key, const QJsonValue &value) {
            return QJsonObject{{QStringLiteral("deviceName"), name}, {QStringLiteral("deviceID"), id}, {QLatin1String(key), value}};
        };

        QTest::newRow("getDeviceVolume") << "getDeviceVolume" << chatDevice << "didReceiveDeviceVolume"
                                         << answer(kChat, chat, "deviceVolume", 85);
        QTest::newRow("getDeviceVolume, input") << "getDeviceVolume" << device(QStringLiteral("Microphone"), microphone, QStringLiteral("inputDevice"))
                                                << "didReceiveDeviceVolume"
                                                << answer(QStringLiteral("Microphone"), microphone, "deviceVolume", 78);
        QTest::newRow("getDeviceMute") << "getDeviceMute" << device(QStringLiteral("Aux3"), aux3, QString())
                                       << "didReceiveDeviceMute" << answer(QStringLiteral("Aux3"), aux3, "deviceMute", true);
        QTest::newRow("setDeviceVolume") << "setDeviceVolume" << with(chatDevice, QStringLiteral("deviceVolume"), 85) << QString() << none;
        QTest::newRow("setDeviceVolume, no such endpoint")
            << "setDeviceVolume" << with(device(QStringLiteral("gone"), nowhere), QStringLiteral("deviceVolume"), 30)
            << "failedToSetDeviceVolume" << answer(QStringLiteral("gone"), nowhere, "deviceVolume", 0);
        QTest::newRow("setDeviceMute") << "setDeviceMute" << with(chatDevice, QStringLiteral("deviceMute"), false) << QString() << none;
        QTest::newRow("setDeviceMute, no such endpoint")
            << "setDeviceMute" << with(device(QStringLiteral("gone"), nowhere, QStringLiteral("inputDevice")), QStringLiteral("deviceMute"), true)
            << "failedToSetDeviceMute" << answer(QStringLiteral("gone"), nowhere, "deviceMute", false);
        QTest::newRow("increaseDeviceVolume, not monitored")
            << "increaseDeviceVolume" << with(device(QStringLiteral("gone"), nowhere), QStringLiteral("singleStep"), 5)
            << "failedToSetDeviceVolume" << answer(QStringLiteral("gone"), nowhere, "deviceVolume", 0);
        QTest::newRow("decreaseDeviceVolume") << "decreaseDeviceVolume" << with(chatDevice, QStringLiteral("singleStep"), 0) << QString() << none;
        QTest::newRow("switchDevice, microphone route")
            << "switchDevice" << with(device(kSpeakers, speakers), QStringLiteral("routeDeviceName"), kMicrophone) << QString() << none;
        QTest::newRow("switchDevice, Browser not added")
            << "switchDevice" << with(device(kSpeakers, speakers), QStringLiteral("routeDeviceName"),
                                      QStringLiteral("lumeko - Browser (lumeko Virtual Audio Device)")) << QString() << none;
        QTest::newRow("switchMicrophoneInputDevice, empty name")
            << "switchMicrophoneInputDevice" << device(QString(), microphone, QStringLiteral("inputDevice")) << QString() << none;
        QTest::newRow("setCurrentDevice, the default already") << "setCurrentDevice" << device(kSpeakers, speakers) << QString() << none;
        QTest::newRow("addToPersonalSynthesizer, short name")
            << "addToPersonalSynthesizer" << with(device(QStringLiteral("lumeko - Chat"), chat), QStringLiteral("checked"), false) << QString() << none;
        QTest::newRow("setGamingChatMixEnable") << "setGamingChatMixEnable" << QJsonObject{{QStringLiteral("enable"), false}} << QString() << none;
        QTest::newRow("addOutputDevice, lower case") << "addOutputDevice" << QJsonObject{{QStringLiteral("outputDeviceName"), QStringLiteral("browser")}}
                                                     << "cannotAddOutputDevice"
                                                     << QJsonObject{{QStringLiteral("outputDeviceName"), QStringLiteral("browser")}};
        QTest::newRow("addOutputDevice, full name")
            << "addOutputDevice" << QJsonObject{{QStringLiteral("outputDeviceName"), QStringLiteral("lumeko - Browser (lumeko Virtual Audio Device)")}}
            << "cannotAddOutputDevice"
            << QJsonObject{{QStringLiteral("outputDeviceName"), QStringLiteral("lumeko - Browser (lumeko Virtual Audio Device)")}};
        QTest::newRow("removeOutputDevice, never added") << "removeOutputDevice" << QJsonObject{{QStringLiteral("outputDeviceName"), QStringLiteral("Aux3")}}
                                                         << "finishRemoveOutputDevice"
                                                         << QJsonObject{{QStringLiteral("outputDeviceName"), QStringLiteral("Aux3")}};
        QTest::newRow("removeOutputDevice, unknown") << "removeOutputDevice" << QJsonObject{{QStringLiteral("outputDeviceName"), QStringLiteral("Aux4")}}
                                                     << "cannotRemoveOutputDevice"
                                                     << QJsonObject{{QStringLiteral("outputDeviceName"), QStringLiteral("Aux4")}};
    }
    void requestsAndAnswers()
    {
        QFETCH(QString, request);
        QFETCH(QJsonObject, payload);
        QFETCH(QString, answer);
        QFETCH(QJsonObject, expected);
        m_client.sync();
        m_client.send(request, payload);
        const QVector<QJsonObject> answers = m_client.sync();
        if (answer.isEmpty()) {
            QVERIFY2(answers.isEmpty(), qPrintable(QJsonDocument(answers.value(0)).toJson()));
            return;
        }
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().value(QStringLiteral("event")).toString(), answer);
        QCOMPARE(answers.first().value(QStringLiteral("payload")).toObject(), expected);
    }

    void endpointLists()
    {
        m_client.send(QStringLiteral("getOutputDeviceInfos"));
        m_client.send(QStringLiteral("getInputDeviceInfos"));
        const QVector<QJsonObject> answers = m_client.sync();
        QCOMPARE(answers.size(), 2);
        const QJsonObject output = answers.at(0).value(QStringLiteral("payload")).toObject();
        const QJsonObject input = answers.at(1).value(QStringLiteral("payload")).toObject();
        QCOMPARE(output.value(QStringLiteral("defaultDevice")).toObject().value(QStringLiteral("deviceID")).toString(),
                 render(QStringLiteral("Speakers")));
        QCOMPARE(input.value(QStringLiteral("defaultDevice")).toObject().value(QStringLiteral("deviceID")).toString(),
                 capture(QStringLiteral("Microphone")));
        QVERIFY(output.value(QStringLiteral("outputDevice")).toArray().size() >= 2);
        QVERIFY(input.value(QStringLiteral("inputDevice")).toArray().size() >= 1);
    }

    // A change that fails is answered with the value the endpoint has afterwards, and the warning
    // names the handler, the endpoint and that value. (The monitor hands a volume change on an
    // endpoint it monitors to that endpoint's volume object and counts it done; it steps only
    // endpoints it monitors: the hidden Aux2 is not one of them.)
    void failedSetAnsweredWithTheValueReadBack_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("method");  // made to fail
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("warning");
        QTest::newRow("mute") << "setDeviceMute" << "lumeko - Chat" << "IAudioEndpointVolume::SetMute" << "failedToSetDeviceMute" << 0
                              << "\"onSetDeviceMute() : Failed to set device mute, device Name(%1), device ID(%2), device Mute(false)\"";
        QTest::newRow("volume") << "setDeviceVolume" << "lumeko - Aux2" << "IAudioEndpointVolume::SetMasterVolumeLevelScalar"
                                << "failedToSetDeviceVolume" << 100
                                << "\"onSetDeviceVolume() : Failed to set device volume, device Name(%1), device ID(%2), device Volume(100)\"";
        QTest::newRow("increase, not monitored") << "increaseDeviceVolume" << "lumeko - Aux2" << QString() << "failedToSetDeviceVolume" << 100
                                  << "\"onIncreaseDeviceVolume() : Failed to increase device volume, device Name(%1), device ID(%2), device Volume(100)\"";
    }
    void failedSetAnsweredWithTheValueReadBack()
    {
        QFETCH(QString, request);
        QFETCH(QString, description);
        QFETCH(QString, method);
        QFETCH(QString, answer);
        QFETCH(int, value);
        QFETCH(QString, warning);
        const QString id = render(description);
        const QString name = description + QStringLiteral(" (lumeko Virtual Audio Device)");
        if (!method.isEmpty())
            machine().injector().failAlways(method, E_ACCESSDENIED, 0, id);
        QJsonObject payload = device(name, id, QString());
        payload.insert(QStringLiteral("deviceMute"), true);
        payload.insert(QStringLiteral("deviceVolume"), 20);
        payload.insert(QStringLiteral("singleStep"), 10);
        m_client.send(request, payload);
        const QVector<QJsonObject> answers = m_client.sync();
        machine().injector().clear();
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers.first().value(QStringLiteral("event")).toString(), answer);
        const QJsonObject got = answers.first().value(QStringLiteral("payload")).toObject();
        if (answer == QLatin1String("failedToSetDeviceMute"))
            QCOMPARE(got.value(QStringLiteral("deviceMute")).toBool(), bool(value));
        else
            QCOMPARE(got.value(QStringLiteral("deviceVolume")).toInt(), value);
        QCOMPARE(log().count(QtWarningMsg, warning.arg(name, id)), 1);
    }

    // The sound path: a chat program plays into "lumeko - Chat", Chat is aimed at the headset; the
    // headset's stream holds the tone at the Chat endpoint's volume curve, and the headset plays
    // it at its own volume on top.
    void channelHeardOnTheDeviceItIsAimedAt()
    {
        const QString headphones = render(QStringLiteral("Headphones"));
        m_client.send(QStringLiteral("switchDevice"),
                      with(device(kHeadphones, headphones), QStringLiteral("routeDeviceName"), kChat));
        QVERIFY(m_client.sync().isEmpty());
        QVERIFY(log().contains(QStringLiteral("lumeko chat output device!")));
        QTRY_VERIFY_WITH_TIMEOUT(liveStream(headphones) != 0, 10000);
        const int stream = liveStream(headphones);
        QTRY_VERIFY_WITH_TIMEOUT(nonSilentFramesSince(stream, 0) >= 44100 / 2, 10000);

        const double expected = 0.5 * 32767 * gain(85);
        const int written = peak(newest(machine().audio().renderedAudio(stream), 44100, 2, 200));
        QVERIFY2(qAbs(written - expected) < expected * 0.03, qPrintable(QString::number(written)));
        const int played = peak(newest(machine().audio().playedAudio(headphones), 44100, 2, 200));
        QVERIFY2(qAbs(played - expected * 0.32) < expected * 0.32 * 0.03, qPrintable(QString::number(played)));
    }

    // After "setControlMode" no channel is heard on any device until "finishSetControlMode"; a
    // finish with the other mode's name releases the hold all the same.
    void holdFromSetToFinish()
    {
        const QString headphones = render(QStringLiteral("Headphones"));
        const int stream = liveStream(headphones);
        QVERIFY(stream != 0);
        m_client.send(QStringLiteral("setControlMode"), {{QStringLiteral("mode"), QStringLiteral("NormalMode")}});
        QVERIFY(m_client.sync().isEmpty());
        const int64_t held = machine().audio().nowUs();
        // Half a second of the headset's stream: at most what the player had queued (60 ms) and
        // the endpoint's buffer hold comes through.
        QTRY_VERIFY_WITH_TIMEOUT(framesSince(stream, held) >= 44100 / 2, 10000);
        QVERIFY2(nonSilentFramesSince(stream, held) <= 44100 * 90 / 1000,
                 qPrintable(QString::number(nonSilentFramesSince(stream, held))));
        QCOMPARE(nonSilentFramesSince(liveStream(render(QStringLiteral("Speakers"))), held), 0);

        m_client.send(QStringLiteral("finishSetControlMode"), {{QStringLiteral("mode"), QStringLiteral("StreamerMode")}});
        QVERIFY(m_client.sync().isEmpty());
        const int64_t released = machine().audio().nowUs();
        QTRY_VERIFY_WITH_TIMEOUT(nonSilentFramesSince(stream, released) >= 44100 / 4, 10000);
    }

    // Streamer mode: the personal mix on the headset and the streaming mix on the Stream endpoint
    // (heard by a program recording "lumeko - Stream"), each at its own volume times the chat
    // factor of the game/chat balance.
    void streamerMixesHeardAtTheirGains()
    {
        const QString headphones = render(QStringLiteral("Headphones"));
        const QString streamRender = render(QStringLiteral("lumeko - Stream"));
        const QString streamCapture = capture(QStringLiteral("lumeko - Stream"));
        m_client.send(QStringLiteral("setControlMode"), {{QStringLiteral("mode"), QStringLiteral("StreamerMode")}});
        m_client.send(QStringLiteral("switchPersonalSynthesizerDevice"), device(kHeadphones, headphones));
        m_client.send(QStringLiteral("switchStreamingSynthesizerDevice"), device(kStream, streamRender));
        m_client.send(QStringLiteral("addToStreamingSynthesizer"), with(device(kChat, QString()), QStringLiteral("checked"), true));
        m_client.send(QStringLiteral("setPersonalSynthesizerDeviceVolume"), with(device(kChat, QString()), QStringLiteral("deviceVolume"), 50));
        m_client.send(QStringLiteral("setStreamingSynthesizerDeviceVolume"), with(device(kChat, QString()), QStringLiteral("deviceVolume"), 75));
        m_client.send(QStringLiteral("setGamingChatMixEnable"), {{QStringLiteral("enable"), true}});
        m_client.send(QStringLiteral("setGamingChatMixProportion"), {{QStringLiteral("gaming"), 30}, {QStringLiteral("chat"), -20}});
        m_client.send(QStringLiteral("finishSetControlMode"), {{QStringLiteral("mode"), QStringLiteral("StreamerMode")}});
        QVERIFY(m_client.sync().isEmpty());
        QVERIFY(endpoints().state(streamRender) == DEVICE_STATE_ACTIVE);

        // A streaming program records "lumeko - Stream".
        IMMDeviceEnumerator *enumerator = nullptr;
        IMMDevice *endpoint = nullptr;
        IAudioClient *client = nullptr;
        IAudioCaptureClient *recorder = nullptr;
        QCOMPARE(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void **>(&enumerator)), S_OK);
        QCOMPARE(enumerator->GetDevice(streamCapture.toStdWString().c_str(), &endpoint), S_OK);
        QCOMPARE(endpoint->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void **>(&client)), S_OK);
        WAVEFORMATEX f{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        QCOMPARE(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM, 200000, 0, &f, nullptr), S_OK);
        QCOMPARE(client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void **>(&recorder)), S_OK);
        QCOMPARE(client->Start(), S_OK);
        QByteArray recorded;
        const auto drain = [&] {
            UINT32 frames = 0;
            while (SUCCEEDED(recorder->GetNextPacketSize(&frames)) && frames > 0) {
                BYTE *data = nullptr;
                DWORD flags = 0;
                recorder->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
                recorded.append(reinterpret_cast<const char *>(data), int(frames * 4));
                recorder->ReleaseBuffer(frames);
            }
            return recorded.size();
        };
        QTRY_VERIFY_WITH_TIMEOUT(drain() >= 48000 * 4, 10000);
        const double streaming = 0.5 * 32767 * 0.8 * gain(75);
        const int streamed = peak(newest(recorded, 48000, 2, 300));
        QVERIFY2(qAbs(streamed - streaming) < streaming * 0.03, qPrintable(QString::number(streamed)));
        client->Stop();
        recorder->Release();
        client->Release();
        endpoint->Release();
        enumerator->Release();

        // The headset plays the personal mix, at its own volume.
        const double expected = 0.5 * 32767 * 0.8 * gain(50) * 0.32;
        QTRY_VERIFY_WITH_TIMEOUT(qAbs(peak(newest(machine().audio().playedAudio(headphones), 44100, 2, 200)) - expected) <
                                     expected * 0.03,
                                 10000);
    }

    // In streamer mode another program's change on a channel endpoint (the Microphone render twin
    // among them) is undone with the program's own context and not reported; the Stream endpoints,
    // the Microphone capture endpoint and real devices are reported and left alone. The program's
    // own corrections send nothing.
    void streamerModePinsTheChannelEndpoints_data()
    {
        QTest::addColumn<int>("flow");
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("mute");
        QTest::addColumn<float>("level");
        QTest::addColumn<bool>("pinned");
        QTest::newRow("Chat muted") << int(eRender) << "lumeko - Chat" << true << -1.0f << true;
        QTest::newRow("Microphone render at 70") << int(eRender) << "lumeko - Microphone" << false << 0.7f << true;
        QTest::newRow("Microphone capture at 70") << int(eCapture) << "lumeko - Microphone" << false << 0.7f << false;
        QTest::newRow("Stream render at 40") << int(eRender) << "lumeko - Stream" << false << 0.4f << false;
        QTest::newRow("Stream capture muted") << int(eCapture) << "lumeko - Stream" << true << -1.0f << false;
        QTest::newRow("headset at 20") << int(eRender) << "Headphones" << false << 0.2f << false;
    }
    void streamerModePinsTheChannelEndpoints()
    {
        QFETCH(int, flow);
        QFETCH(QString, description);
        QFETCH(bool, mute);
        QFETCH(float, level);
        QFETCH(bool, pinned);
        const QString id = endpoints().findByDescription(EDataFlow(flow), description);
        const float levelBefore = endpoints().volume(id);
        const bool muteBefore = endpoints().muted(id);
        endpoints().clearVolumeChanges();
        const int from = log().lines().size();
        const int frames = m_client.frames.size();
        if (mute)
            endpoints().setMuteFromOutside(id, true, kOtherProgram);
        else
            endpoints().setVolumeFromOutside(id, level, kOtherProgram);
        const int volume = qRound((level < 0 ? levelBefore : level) * 100);
        const QString arguments = QStringLiteral("\"deviceID = %1, muted = %2, masterVolume = %3\"")
                                      .arg(id).arg(mute || muteBefore ? 1 : 0).arg(volume);
        QVERIFY(handled(QStringLiteral("onDeviceControlChanged() : ") + arguments, from));

        if (pinned) {
            // Back to unmuted and 100, with the program's context, and that comes back as its own change.
            QTRY_VERIFY_WITH_TIMEOUT(!endpoints().muted(id) && qFuzzyCompare(endpoints().volume(id), 1.0f), 10000);
            QVERIFY(handled(QStringLiteral("onDeviceStateChanged() : \"deviceID = %1, muted = 0, masterVolume = 100\"").arg(id), from));
            QVERIFY(!endpoints().volumeChanges().isEmpty());
            for (const sim::AudioEndpoints::VolumeChange &c : endpoints().volumeChanges())
                QCOMPARE(c.endpointId, id);
            m_client.sync();
            QCOMPARE(m_client.events(QStringLiteral("deviceControlChanged"), frames).size(), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(m_client.events(QStringLiteral("deviceControlChanged"), frames).size(), 1, 10000);
            const QJsonObject payload =
                m_client.events(QStringLiteral("deviceControlChanged"), frames).first().value(QStringLiteral("payload")).toObject();
            QCOMPARE(payload.value(QStringLiteral("deviceID")).toString(), id);
            QCOMPARE(payload.value(QStringLiteral("deviceVolume")).toInt(), volume);
            machine().waitIdle();
            QCOMPARE(endpoints().volumeChanges().size(), 0);  // the program changed nothing
            // Put back by the other program, which is reported too.
            const int reported = m_client.frames.size();
            if (mute)
                endpoints().setMuteFromOutside(id, muteBefore, kOtherProgram);
            else
                endpoints().setVolumeFromOutside(id, levelBefore, kOtherProgram);
            QTRY_COMPARE_WITH_TIMEOUT(m_client.events(QStringLiteral("deviceControlChanged"), reported).size(), 1, 10000);
        }
    }

    // Back in normal mode: another program's change is reported, the program's own is not.
    void normalModeReportsForeignChangesOnly()
    {
        setMode("NormalMode");
        const QString chat = render(QStringLiteral("lumeko - Chat"));
        int frames = m_client.frames.size();
        endpoints().setVolumeFromOutside(chat, 0.4f, kOtherProgram);
        QTRY_COMPARE_WITH_TIMEOUT(m_client.events(QStringLiteral("deviceControlChanged"), frames).size(), 1, 10000);
        QCOMPARE(m_client.events(QStringLiteral("deviceControlChanged"), frames).first().value(QStringLiteral("payload")).toObject(),
                 (QJsonObject{{QStringLiteral("deviceName"), kChat}, {QStringLiteral("deviceID"), chat},
                              {QStringLiteral("deviceMute"), false}, {QStringLiteral("deviceVolume"), 40}}));

        const int from = log().lines().size();
        frames = m_client.frames.size();
        m_client.send(QStringLiteral("setDeviceVolume"), with(device(kChat, chat), QStringLiteral("deviceVolume"), 85));
        QVERIFY(m_client.sync().isEmpty());
        QVERIFY(handled(QStringLiteral("onDeviceStateChanged() : \"deviceID = %1, muted = 0, masterVolume = 85\"").arg(chat), from));
        m_client.sync();
        QCOMPARE(m_client.events(QStringLiteral("deviceControlChanged"), frames).size(), 0);
    }

    // A property change on the microphone's endpoint restarts its capture half a second later.
    void propertyChangeRestartsTheCaptureLater()
    {
        const QString microphone = capture(QStringLiteral("Microphone"));
        m_client.send(QStringLiteral("switchMicrophoneInputDevice"),
                      device(QStringLiteral("Microphone (USB Headset)"), microphone, QStringLiteral("inputDevice")));
        m_client.sync();
        QTRY_VERIFY_WITH_TIMEOUT(machine().audio().captureStreamCount(microphone) == 1, 10000);
        QTest::qWait(600);  // past the notification sink's own 500 ms window of an earlier change
        const int from = log().lines().size();
        endpoints().notifyPropertyChanged(microphone, PKEY_Device_FriendlyName);
        QVERIFY(handled(QStringLiteral("onPropertyValueChanged() : \"%1\"").arg(microphone), from));
        QVERIFY(handled(QStringLiteral("onPropertyValueChanged() : handle end"), from));
        qint64 noticed = -1, handledAt = -1, restarted = -1;
        const QVector<LogCapture::Line> lines = log().lines();
        for (int i = from; i < lines.size(); ++i) {
            const QString &t = lines.at(i).text;
            if (noticed < 0 && t.startsWith(QLatin1String("onPropertyValueChanged() : \"")))
                noticed = lines.at(i).elapsedMs;
            if (handledAt < 0 && t == QLatin1String("onPropertyValueChanged() : handle begin"))
                handledAt = lines.at(i).elapsedMs;
            if (handledAt >= 0 && restarted < 0 && t.startsWith(QLatin1String("WASAPIMicrophoneCapturer::startCapture")))
                restarted = lines.at(i).elapsedMs;
        }
        QVERIFY(noticed >= 0 && handledAt >= 0 && restarted >= 0);
        QVERIFY2(handledAt - noticed >= 500 && handledAt - noticed < 3000, qPrintable(QString::number(handledAt - noticed)));
        QTRY_VERIFY_WITH_TIMEOUT(machine().audio().captureStreamCount(microphone) == 1, 10000);
    }

    // Unplugging the headset closes every player aimed at it; plugging it back reopens none.
    void unpluggedDeviceKeepsItsPlayersClosed()
    {
        // Chat aimed at the headset, in normal mode and playing: the headset has a stream to close.
        setMode("NormalMode");
        const QString headphones = render(QStringLiteral("Headphones"));
        m_client.send(QStringLiteral("switchDevice"),
                      with(device(kHeadphones, headphones), QStringLiteral("routeDeviceName"), kChat));
        QVERIFY(m_client.sync().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(liveStream(headphones) != 0, 10000);
        int frames = m_client.frames.size();
        const int from = log().lines().size();
        endpoints().setPlugged(headphones, false);
        QTRY_COMPARE_WITH_TIMEOUT(m_client.events(QStringLiteral("deviceUnplugged"), frames).size(), 1, 10000);
        QVERIFY(handled(QStringLiteral("onDeviceUnplugged() : end"), from));
        const QStringList texts = log().texts().mid(from);
        QVERIFY(std::any_of(texts.cbegin(), texts.cend(), [](const QString &t) {
            return t.contains(QLatin1String("WASAPIAudioPlayer::closeDevice 5 \"Headphones (USB Headset)\" : begin"));
        }));
        const int streams = machine().audio().renderStreams(headphones).size();

        frames = m_client.frames.size();
        endpoints().setPlugged(headphones, true);
        QTRY_COMPARE_WITH_TIMEOUT(m_client.events(QStringLiteral("deviceActive"), frames).size(), 1, 10000);
        QVERIFY(handled(QStringLiteral("onDeviceActive() : end"), from));
        m_client.sync();
        machine().waitIdle();
        QCOMPARE(machine().audio().renderStreams(headphones).size(), streams);
        QCOMPARE(liveStream(headphones), 0);
    }
};

LUMEKO_TEST_MAIN(tst_MixwardenRouting)
#include "tst_mixwardenrouting.moc"
