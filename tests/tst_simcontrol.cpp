// The simulated machine's control socket: requests and their answers, refusals that change nothing,
// and the changes each command makes to the machine, as the control tool sends them.
#include "commandregistry.h"
#include "controlserver.h"
#include "sim/machine.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QtEndian>
#include <fcntl.h>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs the simulated machine's control commands without a socket through `ControlServer::answer`,
// and through real `ControlServer` sockets, and checks their JSON answers against the state of
// `sim::Machine`. `init` resets the shared machine singleton before every test, so no test sees
// another's endpoints, sessions, players or feeds. The helpers build requests as the tool does,
// snapshot the machine as compact JSON for before/after comparisons, write canonical
// 44-byte-header WAV files into the root folder, and collect whole answer lines from a socket.
// Socket tests rely on the test's own event loop, which `QTRY_*` runs, for the server to answer.
const QString kChat = QStringLiteral("lumeko - Chat (lumeko Virtual Audio Device)");
const QString kSpeakers = QStringLiteral("Speakers (Realtek(R) Audio)");

// Builds the request object the tool would send and passes it straight to the static `answer`,
// with no socket. The `cwd` field is set to the test root folder, so relative file names such as
// "voice.wav" resolve to the files these tests write there.
QJsonObject ask(const QString &command, const QStringList &args = {})
{
    const QJsonObject request{{QStringLiteral("command"), command},
                              {QStringLiteral("args"), QJsonArray::fromStringList(args)},
                              {QStringLiteral("cwd"), testsupport::rootFolder()}};
    // Compact JSON gives one line with no embedded newlines, the form a socket request takes.
    const QByteArray line = sim::control::ControlServer::answer(QJsonDocument(request).toJson(QJsonDocument::Compact));
    return QJsonDocument::fromJson(line).object();
}

// A snapshot for refusal checks: the `list` answer with the `sessions` array put into it,
// serialised compactly. Two snapshots are equal only if no endpoint or session visible through
// these commands changed.
QByteArray machineState()
{
    QJsonObject all = ask(QStringLiteral("list"));
    all.insert(QStringLiteral("sessions"), ask(QStringLiteral("sessions")).value(QStringLiteral("sessions")));
    return QJsonDocument(all).toJson(QJsonDocument::Compact);
}

// Writes a minimal 16-bit PCM WAV: a 12-byte RIFF header, a 24-byte fmt chunk and an 8-byte data
// header, 44 bytes before the samples. Readers here skip exactly those 44 bytes.
QByteArray wav(const QByteArray &pcm16, int rate = 48000, int channels = 2)
{
    auto le32 = [](quint32 v) { QByteArray b(4, '\0'); qToLittleEndian(v, b.data()); return b; };
    auto le16 = [](quint16 v) { QByteArray b(2, '\0'); qToLittleEndian(v, b.data()); return b; };
    // The RIFF size is 36 plus the data: "WAVE" (4), the fmt chunk (24) and the data header (8).
    // At 48000 Hz stereo the byte rate is 48000 * 2 * 2 = 192000 and the block align is 4.
    return "RIFF" + le32(36 + quint32(pcm16.size())) + "WAVE" + "fmt " + le32(16) + le16(1) +
           le16(quint16(channels)) + le32(quint32(rate)) + le32(quint32(rate * channels * 2)) +
           le16(quint16(channels * 2)) + le16(16) + "data" + le32(quint32(pcm16.size())) + pcm16;
}

// The answer lines a connection received, read as they come.
struct Connection {
    // Must be opened with `open` before `lines` is called; the socket is tied to this object's
    // lifetime.
    QLocalSocket socket;
    // All bytes read so far. It is never cleared, so each call to `lines` returns every complete
    // line since the connection opened, not only new ones.
    QByteArray received;

    // Blocks for up to 10 s and returns false if the server does not accept in that time.
    bool open(const QString &name)
    {
        socket.connectToServer(name);
        return socket.waitForConnected(10000);
    }
    // Reads whatever has arrived and splits on '\n'. The piece after the last newline is either
    // empty or a partial answer, so dropping it leaves only complete lines. Two answers "a\nb\n"
    // split into ["a","b",""] and give ["a","b"].
    QList<QByteArray> lines()
    {
        received += socket.readAll();
        QList<QByteArray> out = received.split('\n');
        // Also covers an empty buffer: splitting gives one empty piece, and removing it leaves an
        // empty list.
        out.removeLast();
        return out;
    }
};

} // namespace

// Each slot drives the process-wide machine, either through `ask` or through a `ControlServer`
// created in the slot. Servers created here answer in the test's event loop.
class TstSimControl : public QObject {
    Q_OBJECT

    sim::Machine &machine() { return sim::Machine::instance(); }

private slots:
    // Qt calls this before every test function and every data row, so disabled endpoints, started
    // players or sessions from one case do not leak into the next.
    void init() { machine().reset(); }

    // Each row pairs a raw request line with a fragment the error text must contain. The rows
    // cover parse errors, argument counts and types, unknown names, a flow prefix naming no
    // endpoint, and state-dependent refusals such as stopping a feed or recording that was never
    // started.
    void refusedRequestsChangeNothing_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("error");
        QTest::newRow("not json") << QByteArray("volume Chat 40") << "not a JSON object";
        QTest::newRow("no command") << QByteArray(R"({"args":["x"]})") << "no \"command\"";
        QTest::newRow("args not texts") << QByteArray(R"({"command":"volume","args":["Speakers",40]})") << "array of texts";
        QTest::newRow("unknown command") << QByteArray(R"({"command":"explode"})") << "unknown command \"explode\"";
        QTest::newRow("volume too high") << QByteArray(R"({"command":"volume","args":["Speakers","101"]})") << "from 0 to 100";
        QTest::newRow("volume not a number") << QByteArray(R"({"command":"volume","args":["Speakers","loud"]})") << "whole number";
        QTest::newRow("no such endpoint") << QByteArray(R"({"command":"mute","args":["Nowhere","on"]})") << "no endpoint \"Nowhere\"";
        QTest::newRow("bad flag") << QByteArray(R"({"command":"mute","args":["Speakers","maybe"]})") << "not on or off";
        QTest::newRow("too many") << QByteArray(R"({"command":"unplug","args":["Speakers","now"]})") << "at most 1";
        QTest::newRow("too few") << QByteArray(R"({"command":"volume","args":["Speakers"]})") << "needs 2";
        QTest::newRow("capture flow only") << QByteArray(R"({"command":"disable","args":["capture:Speakers"]})") << "no endpoint";
        QTest::newRow("bad role") << QByteArray(R"({"command":"default","args":["Headphones","games"]})") << "not console";
        // Needs the endpoint that `refusedRequestsChangeNothing` disables before sending the
        // request; a hidden endpoint cannot be made default.
        QTest::newRow("default of a hidden endpoint")
            << QByteArray(R"({"command":"default","args":["lumeko - Aux2"]})") << "is not active";
        QTest::newRow("unknown channel") << QByteArray(R"({"command":"feed","args":["Radio","x.wav"]})") << "no driver filter";
        QTest::newRow("feed missing file") << QByteArray(R"({"command":"feed","args":["Chat","/nonexistent.wav"]})") << "cannot open";
        QTest::newRow("stop no feed") << QByteArray(R"({"command":"feed-stop","args":["Chat"]})") << "nothing is fed";
        QTest::newRow("stop no recording") << QByteArray(R"({"command":"record-stop","args":["none.wav"]})") << "nothing is recorded";
        QTest::newRow("no session") << QByteArray(R"({"command":"session-rename","args":["nope","X"]})") << "no session";
        QTest::newRow("tone on a render endpoint")
            << QByteArray(R"({"command":"capture-tone","args":["Speakers"]})") << "not a capture endpoint";
        QTest::newRow("tone too loud")
            << QByteArray(R"({"command":"capture-tone","args":["Microphone","440","101"]})") << "from 0 to 100";
        QTest::newRow("stop on a render endpoint")
            << QByteArray(R"({"command":"capture-stop","args":["render:lumeko - Microphone"]})") << "not a capture endpoint";
        // `session-start` takes an optional fourth state argument, and only active or inactive are
        // accepted for a new session.
        QTest::newRow("expired start")
            << QByteArray(R"({"command":"session-start","args":["Speakers","42","App","expired"]})") << "active or inactive";
    }
    // For every row the request must be refused and `machineState` must match byte for byte before
    // and after, so a command that partly applied its change before failing would be caught.
    void refusedRequestsChangeNothing()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, error);
        // A hidden endpoint for the default case.
        machine().endpoints().setEnabled(machine().endpoints().findByDescription(eRender, QStringLiteral("lumeko - Aux2")), false);
        // Waits for the machine to finish applying the disable before taking the snapshot, so a
        // late change is not blamed on the refused request.
        machine().waitIdle();
        const QByteArray before = machineState();
        const QJsonObject answer = QJsonDocument::fromJson(sim::control::ControlServer::answer(request)).object();
        // A default of true makes an answer with no `ok` field fail the comparison, as does a
        // reply that is not JSON at all.
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(true), false);
        QVERIFY2(answer.value(QStringLiteral("error")).toString().contains(error),
                 qPrintable(answer.value(QStringLiteral("error")).toString()));
        // Taken after the answer returns; the comparison checks the state `answer` left behind.
        QCOMPARE(machineState(), before);
    }

    void endpointCommandsActAsOthersWould()
    {
        sim::AudioEndpoints &e = machine().endpoints();
        const QString chat = e.findByName(eRender, kChat);
        // A volume of 40 is percent on the wire and becomes the scalar 0.4 on the endpoint. The
        // answer echoes the endpoint back with the volume as an integer percent.
        QJsonObject a = ask(QStringLiteral("volume"), {kChat, QStringLiteral("40")});
        QVERIFY(a.value(QStringLiteral("ok")).toBool());
        // Exact float comparison: 40 / 100 must produce the same float `QCOMPARE` expects.
        QCOMPARE(e.volume(chat), 0.4f);
        QCOMPARE(a.value(QStringLiteral("endpoint")).toObject().value(QStringLiteral("volume")).toInt(), 40);
        // The change carries a context that is neither null nor reused.
        const QString context = a.value(QStringLiteral("eventContext")).toString();
        QVERIFY(!QUuid(context).isNull());
        // Every change gets its own fresh GUID as event context. The mute here addresses the
        // endpoint by its ID, while the volume change used its friendly name.
        QVERIFY(ask(QStringLiteral("mute"), {chat, QStringLiteral("on")}).value(QStringLiteral("eventContext")).toString() != context);
        QVERIFY(e.muted(chat));

        QVERIFY(ask(QStringLiteral("unplug"), {QStringLiteral("Headphones")}).value(QStringLiteral("ok")).toBool());
        const QString headphones = e.findByDescription(eRender, QStringLiteral("Headphones"));
        // `unplug` accepted a description, and the state is read back by looking up the endpoint
        // ID by description.
        QCOMPARE(e.state(headphones), DWORD(DEVICE_STATE_UNPLUGGED));
        ask(QStringLiteral("plug"), {headphones});
        QCOMPARE(e.state(headphones), DWORD(DEVICE_STATE_ACTIVE));
        // A `render:` prefix picks the render endpoint of that name. The answer reports it as no
        // longer visible, with flow "render".
        a = ask(QStringLiteral("disable"), {QStringLiteral("render:lumeko - Microphone")});
        QCOMPARE(a.value(QStringLiteral("endpoint")).toObject().value(QStringLiteral("visible")).toBool(true), false);
        QCOMPARE(a.value(QStringLiteral("endpoint")).toObject().value(QStringLiteral("flow")).toString(), QStringLiteral("render"));
        ask(QStringLiteral("enable"), {QStringLiteral("render:lumeko - Microphone")});
        QVERIFY(e.visible(e.findByDescription(eRender, QStringLiteral("lumeko - Microphone"))));

        // A role given as the second argument sets the default for that role only. The answer
        // lists the roles the endpoint is now default for, and the console default stays on
        // another endpoint.
        a = ask(QStringLiteral("default"), {QStringLiteral("Headphones"), QStringLiteral("multimedia")});
        QCOMPARE(a.value(QStringLiteral("endpoint")).toObject().value(QStringLiteral("defaults")).toArray(),
                 QJsonArray{QStringLiteral("multimedia")});
        QCOMPARE(e.defaultEndpoint(eRender, eMultimedia), headphones);
        QVERIFY(e.defaultEndpoint(eRender, eConsole) != headphones);

        QVERIFY(ask(QStringLiteral("remove"), {headphones}).value(QStringLiteral("ok")).toBool());
        QVERIFY(!e.exists(headphones));
    }

    void sessionCommands()
    {
        // The arguments are endpoint, process ID and display name. With no state argument the
        // session starts active, and the answer carries its instance identifier, used as the key
        // below.
        const QJsonObject started = ask(QStringLiteral("session-start"), {kSpeakers, QStringLiteral("4242"), QStringLiteral("Player")});
        QVERIFY(started.value(QStringLiteral("ok")).toBool());
        const QString key = started.value(QStringLiteral("session")).toObject().value(QStringLiteral("instanceIdentifier")).toString();
        std::optional<sim::SessionInfo> s = machine().sessions().session(key);
        QVERIFY(s);
        QCOMPARE(s->pid, 4242u);
        QCOMPARE(s->state, int(AudioSessionStateActive));
        // A process with one session is named by its ID.
        QVERIFY(ask(QStringLiteral("session-rename"), {QStringLiteral("4242"), QStringLiteral("Renamed")}).value(QStringLiteral("ok")).toBool());
        QCOMPARE(machine().sessions().session(key)->displayName, QStringLiteral("Renamed"));
        // Ending a session marks it expired but keeps it, so `session(key)` still returns a value
        // whose state can be read.
        ask(QStringLiteral("session-end"), {key});
        QCOMPARE(machine().sessions().session(key)->state, int(AudioSessionStateExpired));
    }

    void feedReachesTheDriverChannel()
    {
        // 4800 stereo 16-bit frames, 4 bytes each: 0.1 s at 48 kHz. Each sample is 1000 plus i mod
        // 7, so no sample is silent.
        QByteArray pcm(4800 * 4, '\0');
        for (int i = 0; i < pcm.size() / 2; ++i)
            qToLittleEndian(qint16(1000 + i % 7), pcm.data() + i * 2);
        QFile f(testsupport::rootFolder() + QStringLiteral("/voice.wav"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(wav(pcm));
        f.close();
        QFile mono(testsupport::rootFolder() + QStringLiteral("/mono.wav"));
        QVERIFY(mono.open(QIODevice::WriteOnly));
        mono.write(wav(pcm, 48000, 1));
        mono.close();

        const std::wstring path = sim::LumekoDriver::filterPath(QStringLiteral("0000"), QStringLiteral("lumeko.Chat.WaveSpeaker")).toStdWString();
        // Opens the driver filter of the Chat channel as a client would. The packet log checked at
        // the end starts with this open.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        // A relative file name is the tool's working folder's.
        QCOMPARE(ask(QStringLiteral("feed"), {QStringLiteral("mono.wav"), QStringLiteral("x")}).value(QStringLiteral("ok")).toBool(), false);
        // The driver channel takes only 48000 Hz stereo, and a mono file at the right rate is
        // refused with that reason.
        QVERIFY(ask(QStringLiteral("feed"), {QStringLiteral("Chat"), QStringLiteral("mono.wav")})
                    .value(QStringLiteral("error")).toString().contains(QStringLiteral("48000 Hz stereo")));
        // "Chat" is accepted as the channel name, and the answer names the filter it feeds.
        const QJsonObject a = ask(QStringLiteral("feed"), {QStringLiteral("Chat"), QStringLiteral("voice.wav")});
        QVERIFY(a.value(QStringLiteral("ok")).toBool());
        QCOMPARE(a.value(QStringLiteral("filter")).toString(), QStringLiteral("lumeko.Chat.WaveSpeaker"));
        // Feeding is asynchronous, so the test polls until the driver reports buffered bytes for
        // the filter.
        QTRY_VERIFY_WITH_TIMEOUT(machine().driver().pendingBytes(QStringLiteral("lumeko.Chat.WaveSpeaker")) > 0, 10000);
        // Stops the feed by the endpoint's long name; both names reach the same channel.
        QVERIFY(ask(QStringLiteral("feed-stop"), {QStringLiteral("lumeko - Chat")}).value(QStringLiteral("ok")).toBool());

        // The channel's packet log, oldest first.
        const QJsonArray packets = ask(QStringLiteral("packets"), {QStringLiteral("Chat")}).value(QStringLiteral("packets")).toArray();
        QVERIFY(!packets.isEmpty());
        QCOMPARE(packets.first().toObject().value(QStringLiteral("kind")).toString(), QStringLiteral("open"));
        CloseHandle(h);
    }

    // A WAV file played as an application, at another rate and channel count, is heard on the
    // endpoint; files the players cannot read are refused with the reason.
    void wavFilePlaysIntoAnEndpoint()
    {
        // 44100 / 2 mono samples at 2 bytes each: 22050 frames, half a second at 44.1 kHz. The
        // level 8000 is constant.
        QByteArray pcm(44100 / 2 * 2, '\0');  // half a second of mono 44.1 kHz
        for (int i = 0; i < pcm.size() / 2; ++i)
            qToLittleEndian(qint16(8000), pcm.data() + i * 2);
        const QString folder = testsupport::rootFolder() + QLatin1Char('/');
        QFile mono(folder + QStringLiteral("mono44.wav"));
        QVERIFY(mono.open(QIODevice::WriteOnly));
        mono.write(wav(pcm, 44100, 1));
        mono.close();
        QByteArray deep = wav(pcm, 44100, 1);
        // Offset 34 is the bits-per-sample field of the header `wav` writes: 12 bytes of RIFF
        // header, 8 of fmt chunk header, then 14 bytes of fields before it.
        qToLittleEndian(quint16(24), deep.data() + 34);  // bits per sample
        QFile deepFile(folder + QStringLiteral("deep.wav"));
        QVERIFY(deepFile.open(QIODevice::WriteOnly));
        deepFile.write(deep);
        deepFile.close();
        QFile notWav(folder + QStringLiteral("text.wav"));
        QVERIFY(notWav.open(QIODevice::WriteOnly));
        notWav.write("just some text, not a RIFF file");
        notWav.close();

        // Both refusals come before any recording starts, and the reason text is checked.
        QVERIFY(ask(QStringLiteral("play-wav"), {kSpeakers, QStringLiteral("deep.wav")})
                    .value(QStringLiteral("error")).toString().contains(QStringLiteral("16-bit PCM or 32-bit float")));
        QVERIFY(ask(QStringLiteral("play-wav"), {kSpeakers, QStringLiteral("text.wav")})
                    .value(QStringLiteral("error")).toString().contains(QStringLiteral("not a WAV file")));

        QVERIFY(ask(QStringLiteral("record"), {kSpeakers, QStringLiteral("heard.wav")}).value(QStringLiteral("ok")).toBool());
        QVERIFY(ask(QStringLiteral("play-wav"), {kSpeakers, QStringLiteral("mono44.wav")}).value(QStringLiteral("ok")).toBool());
        // Polls the first player's `finished` flag so the whole half second has played before the
        // recording is stopped.
        QTRY_VERIFY_WITH_TIMEOUT(ask(QStringLiteral("players"))
                                     .value(QStringLiteral("players")).toArray().first().toObject()
                                     .value(QStringLiteral("finished")).toBool(),
                                 10000);
        QVERIFY(ask(QStringLiteral("record-stop"), {QStringLiteral("heard.wav")}).value(QStringLiteral("ok")).toBool());
        QVERIFY(ask(QStringLiteral("play-stop")).value(QStringLiteral("ok")).toBool());
        QFile heard(folder + QStringLiteral("heard.wav"));
        QVERIFY(heard.open(QIODevice::ReadOnly));
        // Skips the 44-byte header, assuming the recording uses the same canonical layout as
        // `wav`.
        const QByteArray recorded = heard.readAll().mid(44);
        int loudest = 0;
        for (int i = 0; i + 1 < recorded.size(); i += 2)
            loudest = qMax(loudest, qAbs(int(qFromLittleEndian<qint16>(recorded.constData() + i))));
        // The source level is 8000. Requiring more than half of it shows the file was heard after
        // converting rate and channels, without fixing the exact gain.
        QVERIFY2(loudest > 4000, qPrintable(QString::number(loudest)));
    }

    // What the microphone hears reaches an application that records it, until it hears nothing again.
    void captureToneReachesTheMicrophone()
    {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        const QString microphone = machine().endpoints().findByDescription(eCapture, QStringLiteral("Microphone"));
        IMMDeviceEnumerator *enumerator = nullptr;
        IMMDevice *device = nullptr;
        IAudioClient *client = nullptr;
        IAudioCaptureClient *capture = nullptr;
        QVERIFY(SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                           reinterpret_cast<void **>(&enumerator))));
        QVERIFY(SUCCEEDED(enumerator->GetDevice(microphone.toStdWString().c_str(), &device)));
        QVERIFY(SUCCEEDED(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void **>(&client))));
        // Mono, 48000 Hz, 16-bit PCM: 96000 bytes per second, 2-byte frames and no extra format
        // bytes. `AUTOCONVERTPCM` lets shared mode accept this format and convert to it.
        WAVEFORMATEX f{WAVE_FORMAT_PCM, 1, 48000, 96000, 2, 16, 0};
        // The buffer duration is in 100-ns units, so 200000 is 20 ms.
        QVERIFY(SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM, 200000, 0, &f, nullptr)));
        QVERIFY(SUCCEEDED(client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void **>(&capture))));
        QVERIFY(SUCCEEDED(client->Start()));
        int peak = 0;
        // Drains every ready packet and keeps the largest absolute sample. Reading `data + 2 * i`
        // relies on the mono 16-bit frames asked for above.
        const auto take = [&] {
            UINT32 frames = 0;
            while (SUCCEEDED(capture->GetNextPacketSize(&frames)) && frames > 0) {
                BYTE *data = nullptr;
                DWORD flags = 0;
                if (FAILED(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr)))
                    break;
                // The frame count comes from `GetBuffer`, which may differ from
                // `GetNextPacketSize`.
                for (UINT32 i = 0; i < frames; ++i)
                    peak = qMax(peak, qAbs(int(qFromLittleEndian<qint16>(data + 2 * i))));
                capture->ReleaseBuffer(frames);
            }
        };

        const QJsonObject a = ask(QStringLiteral("capture-tone"), {QStringLiteral("Microphone"), QStringLiteral("1000"), QStringLiteral("50")});
        QVERIFY(a.value(QStringLiteral("ok")).toBool());
        QCOMPARE(a.value(QStringLiteral("endpoint")).toString(), microphone);
        QCOMPARE(a.value(QStringLiteral("hearing")).toString(), QStringLiteral("tone 1000 Hz at 50"));
        // A 1000 Hz sine reaches its crest within every millisecond's 48 samples.
        QTRY_VERIFY_WITH_TIMEOUT((take(), peak >= 16300), 10000);
        // A tone at 50 peaks near 0.5 * 32767 = 16383.5, so the window 16300..16384 allows only
        // slight rounding or a missed crest.
        QVERIFY2(peak <= 16384, qPrintable(QString::number(peak)));
        QVERIFY(ask(QStringLiteral("capture-stop"), {QStringLiteral("capture:Microphone")}).value(QStringLiteral("ok")).toBool());

        // Releases the COM objects in the reverse order of acquisition; each check above that
        // fails returns early and skips this.
        client->Stop();
        capture->Release();
        client->Release();
        device->Release();
        enumerator->Release();
    }

    void socketAnswersEveryLine()
    {
        sim::control::ControlServer server;
        const QString name = sim::control::ControlServer::socketName(QStringLiteral("lumeko"), QStringLiteral("TstSimControl"));
        QVERIFY(server.listen(name));
        // Only this user may open the socket file.
        QCOMPARE(QFileInfo(server.fullServerName()).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther |
                                                                     QFileDevice::ReadGroup | QFileDevice::WriteGroup),
                 QFileDevice::Permissions());
        QLocalSocket socket;
        socket.connectToServer(name);
        QVERIFY(socket.waitForConnected(10000));
        // Two requests in one write: the server must split them and answer each with its own line,
        // in order.
        socket.write("{\"command\":\"list\",\"args\":[\"capture\"]}\n{\"command\":\"nope\"}\n");
        QByteArray received;
        // Accumulates across polls until exactly two newlines have arrived, one per request.
        QTRY_VERIFY_WITH_TIMEOUT((received += socket.readAll()).count('\n') == 2, 10000);
        const QList<QByteArray> lines = received.split('\n');
        QVERIFY(QJsonDocument::fromJson(lines[0]).object().value(QStringLiteral("ok")).toBool());
        QCOMPARE(QJsonDocument::fromJson(lines[1]).object().value(QStringLiteral("ok")).toBool(true), false);

        // A line longer than the limit is refused and the connection closed.
        socket.write(QByteArray(sim::control::ControlServer::kMaxRequestBytes + 10, 'x'));
        // The overlong data is sent with no newline, so the server must refuse it by size alone,
        // before a line ends.
        QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QLocalSocket::UnconnectedState, 10000);
    }

    // A line over the limit is refused with an error and its connection closed: no part of it, and
    // nothing after it, is taken as a request. A line of the limit is answered.
    void overlongLineIsRefused_data()
    {
        // The rows work around the request limit: exactly at it, one over, and over it with a
        // valid request hidden after the limit.
        const int limit = sim::control::ControlServer::kMaxRequestBytes;
        const QByteArray head = "{\"command\":\"list\",\"pad\":\"";
        const QByteArray unplug = "{\"command\":\"unplug\",\"args\":[\"Speakers\"]}";
        // Pads the request to exactly `size` bytes: the head, then `size - head.size() - 2` 'x'
        // bytes, then the closing `"}`. So `padded(limit)` is a valid JSON object of `limit`
        // bytes, with no newline.
        const auto padded = [&](int size) { return head + QByteArray(size - head.size() - 2, 'x') + "\"}"; };
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("answered");
        // Exactly the limit must be accepted; the newline added in `overlongLineIsRefused` does
        // not count against it.
        QTest::newRow("the limit") << padded(limit) << true;
        QTest::newRow("one byte over") << padded(limit + 1) << false;
        // The 'x' run ends at limit + 1 bytes, so the unplug request starts past the limit on the
        // same line and must never run.
        QTest::newRow("a request after the limit") << head + QByteArray(limit + 1 - head.size(), 'x') + unplug << false;
        // The object closes before the limit, but 1024 spaces and an unplug follow on the same
        // line and push it over. The whole line must be refused, not its first object answered.
        QTest::newRow("a request after the first kilobytes") << head + QByteArray(limit - 1024, 'x') + "\"}" +
                                                                   QByteArray(1024, ' ') + unplug << false;
    }
    void overlongLineIsRefused()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, answered);
        sim::control::ControlServer server;
        const QString name = sim::control::ControlServer::socketName(QStringLiteral("lumeko"), QStringLiteral("TstLongLine"));
        QVERIFY(server.listen(name));
        // Taken before connecting, to show later that the unplug inside the refused rows changed
        // nothing.
        const QByteArray before = machineState();
        Connection c;
        QVERIFY(c.open(name));
        // One newline terminates the line, making the row's bytes exactly the request.
        c.socket.write(line + '\n');
        if (answered) {
            // `lines` returns all answers so far, so a count of 1 here and 2 later means one new
            // answer per request.
            QTRY_COMPARE_WITH_TIMEOUT(c.lines().size(), 1, 10000);
            QVERIFY(QJsonDocument::fromJson(c.lines().first()).object().value(QStringLiteral("ok")).toBool());
            // The connection takes the next request.
            c.socket.write("{\"command\":\"players\"}\n");
            QTRY_COMPARE_WITH_TIMEOUT(c.lines().size(), 2, 10000);
            QCOMPARE(c.socket.state(), QLocalSocket::ConnectedState);
            return;
        }
        // Keeps reading while polling, so the refusal sent before the close is collected.
        QTRY_VERIFY_WITH_TIMEOUT((c.lines(), c.socket.state() == QLocalSocket::UnconnectedState), 10000);
        const QList<QByteArray> lines = c.lines();
        QCOMPARE(lines.size(), 1);
        const QJsonObject answer = QJsonDocument::fromJson(lines.first()).object();
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(true), false);
        QCOMPARE(answer.value(QStringLiteral("error")).toString(),
                 QStringLiteral("request longer than %1 bytes").arg(sim::control::ControlServer::kMaxRequestBytes));
        // No part of the refused line, including the unplug at its end, may have reached the
        // machine.
        QCOMPARE(machineState(), before);
    }

    // The WAV file of play-wav is read off the main thread: while the read waits for the file (a
    // pipe that the test writes only once another connection has been answered), the server goes
    // on answering; the player starts once the file is read.
    void playWavReadsOffTheMainThread()
    {
        sim::control::ControlServer server;
        const QString name = sim::control::ControlServer::socketName(QStringLiteral("lumeko"), QStringLiteral("TstPlayWav"));
        QVERIFY(server.listen(name));
        const QByteArray fifo = (testsupport::rootFolder() + QStringLiteral("/pipe.wav")).toLocal8Bit();
        ::unlink(fifo.constData());
        // A FIFO blocks the opening reader until a writer comes and the writer until a reader
        // comes, so the server's read of this "file" waits as long as the test wants. An old pipe
        // from an earlier run is removed first.
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        QByteArray pcm(4800 * 4, '\0');
        for (int i = 0; i < pcm.size() / 2; ++i)
            qToLittleEndian(qint16(4000), pcm.data() + i * 2);
        const QByteArray file = wav(pcm);

        // The pipe's writer: it waits for the reader, then for the word to write. A main thread
        // stuck in the read never gives the word: then it writes anyway, after a while, so that
        // the test ends, and the test fails.
        std::promise<void> readerCame;
        std::future<void> readerCameFuture = readerCame.get_future();
        std::promise<void> go;
        std::future<void> goFuture = go.get_future();
        bool toldToWrite = false;
        bool wrote = false;
        // The writer's open blocks until the server opens the pipe for reading, so `readerCame`
        // marks the moment the file read has begun.
        std::thread writer([&] {
            // A failed open still signals `readerCame`; `wrote` then stays false and the test
            // fails on it.
            const int fd = ::open(fifo.constData(), O_WRONLY);
            readerCame.set_value();
            // Waits up to 30 s for `go`; if it times out, `toldToWrite` is false and the data is
            // written anyway so the blocked read can end.
            toldToWrite = goFuture.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
            if (fd >= 0) {
                wrote = ::write(fd, file.constData(), size_t(file.size())) == ssize_t(file.size());
                ::close(fd);
            }
        });
        bool told = false;
        // Runs on every exit, including failed checks. `go` is set only when the main flow has not
        // set it, since setting a promise twice throws.
        const auto finish = qScopeGuard([&] {
            if (!told)
                go.set_value();
            // Should nobody have opened the pipe, its writer waits for a reader.
            const int fd = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
            // `joinable` is false once the writer is joined, so a normal run does not join twice.
            if (writer.joinable())
                writer.join();
            if (fd >= 0)
                ::close(fd);
            // Stops the player started by play-wav so later tests start with none; `init` also
            // resets the machine.
            ask(QStringLiteral("play-stop"));
        });

        Connection player;
        QVERIFY(player.open(name));
        const QJsonObject request{{QStringLiteral("command"), QStringLiteral("play-wav")},
                                  {QStringLiteral("args"), QJsonArray{kSpeakers, QString::fromLocal8Bit(fifo)}}};
        player.socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        // Polls without blocking, so the server's event loop keeps running while the test waits
        // for it to open the pipe.
        QTRY_VERIFY_WITH_TIMEOUT(readerCameFuture.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 60000);

        Connection other;
        QVERIFY(other.open(name));
        other.socket.write("{\"command\":\"players\"}\n");
        QTRY_COMPARE_WITH_TIMEOUT(other.lines().size(), 1, 60000);
        const QJsonObject players = QJsonDocument::fromJson(other.lines().first()).object();
        // No answer on the play-wav connection yet means the read was still pending when the other
        // connection was answered.
        const bool stillReading = player.lines().isEmpty();
        // Only now may the writer write. A server whose main thread was stuck could not have
        // answered the other connection, and the writer would have timed out instead.
        go.set_value();
        told = true;

        QTRY_COMPARE_WITH_TIMEOUT(player.lines().size(), 1, 60000);
        writer.join();
        QVERIFY(wrote);
        QVERIFY2(toldToWrite, "the main thread answered nothing while the file was read");
        QVERIFY(stillReading);
        // The player is created only after the file is read, so the list answered during the read
        // is empty.
        QCOMPARE(players.value(QStringLiteral("players")).toArray(), QJsonArray());
        const QJsonObject answer = QJsonDocument::fromJson(player.lines().first()).object();
        QVERIFY2(answer.value(QStringLiteral("ok")).toBool(), player.lines().first().constData());
        QCOMPARE(answer.value(QStringLiteral("playing")).toString(), QString::fromLocal8Bit(fifo));
        QCOMPARE(ask(QStringLiteral("players")).value(QStringLiteral("players")).toArray().size(), 1);
    }

    // Requests on one connection are answered in their order, also when one is worked on off the
    // main thread.
    void answersKeepTheirOrder()
    {
        // 480 silent stereo frames, 10 ms: enough for a player to start.
        QByteArray pcm(480 * 4, '\0');
        QFile f(testsupport::rootFolder() + QStringLiteral("/short.wav"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(wav(pcm));
        f.close();
        sim::control::ControlServer server;
        const QString name = sim::control::ControlServer::socketName(QStringLiteral("lumeko"), QStringLiteral("TstOrder"));
        QVERIFY(server.listen(name));
        Connection c;
        QVERIFY(c.open(name));
        const QByteArray cwd = QJsonDocument(QJsonObject{{QStringLiteral("cwd"), testsupport::rootFolder()}}).toJson(QJsonDocument::Compact);
        // Each play-wav request ends with `cwd.mid(1)`, the `cwd` object without its opening
        // brace, which adds `"cwd":"…"}` as the last member and closes the request. Both files
        // then resolve in the root folder, and missing.wav fails to open.
        c.socket.write("{\"command\":\"players\"}\n"
                       "{\"command\":\"play-wav\",\"args\":[\"Speakers\",\"short.wav\"]," + cwd.mid(1) + "\n"
                       "{\"command\":\"play-wav\",\"args\":[\"Speakers\",\"missing.wav\"]," + cwd.mid(1) + "\n"
                       "{\"command\":\"players\"}\n");
        QTRY_COMPARE_WITH_TIMEOUT(c.lines().size(), 4, 10000);
        const QList<QByteArray> lines = c.lines();
        // The expected answers in request order: no players, player 1 started, an open error, then
        // one player. The later list sees the player, so the off-thread read finished before the
        // fourth request was answered.
        QCOMPARE(QJsonDocument::fromJson(lines[0]).object().value(QStringLiteral("players")).toArray().size(), 0);
        QCOMPARE(QJsonDocument::fromJson(lines[1]).object().value(QStringLiteral("player")).toInt(), 1);
        QVERIFY(QJsonDocument::fromJson(lines[2]).object().value(QStringLiteral("error")).toString().contains(QStringLiteral("cannot open")));
        QCOMPARE(QJsonDocument::fromJson(lines[3]).object().value(QStringLiteral("players")).toArray().size(), 1);
        ask(QStringLiteral("play-stop"));
    }

    void otherUsersAreTurnedAway()
    {
        // Changing to another user ID needs root; without it the test is skipped, not failed.
        if (::geteuid() != 0)
            QSKIP("needs root, to connect as another user");
        sim::control::ControlServer server;
        const QString name = sim::control::ControlServer::socketName(QStringLiteral("lumeko"), QStringLiteral("TstPeer"));
        QVERIFY(server.listen(name));
        // Open the way to the socket for everybody, so that only the server's own check stands.
        const QString socketPath = server.fullServerName();
        // Walks up from the socket's folder while still under the root folder, adding execute for
        // group and others so another user can reach the socket file.
        for (QString dir = QFileInfo(socketPath).absolutePath(); dir.startsWith(testsupport::rootFolder());
             dir = QFileInfo(dir).absolutePath())
            QFile::setPermissions(dir, QFile::permissions(dir) | QFileDevice::ExeOther | QFileDevice::ExeGroup);
        QFile::setPermissions(socketPath, QFileDevice::Permissions(0x7777));
        const QByteArray path = socketPath.toLocal8Bit();
        // The child has its own copy of this process and must leave only by `_exit`, so it never
        // returns into the test framework.
        const pid_t child = ::fork();
        if (child == 0) {
            // Another user sends a request and reports what came back: 0 refused, 1 answered, 2 no connection.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // `addr` is zero-filled, so the copied path without its terminator still ends in a
            // zero byte, provided it is shorter than `sun_path`.
            std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
                ::_exit(2);
            const char request[] = "{\"command\":\"unplug\",\"args\":[\"Speakers\"]}\n";
            if (::write(fd, request, sizeof(request) - 1) < 0)
                ::_exit(2);
            char buffer[512] = {};
            // One read of at most 511 bytes into a zeroed buffer keeps the text zero-terminated
            // for `strstr`. Exit code 0 needs the refusal text "own user only".
            const ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
            ::_exit(n > 0 && std::strstr(buffer, "own user only") ? 0 : 1);
        }
        QVERIFY(child > 0);
        int status = 0;
        bool reaped = false;
        // The server answers in this event loop, so wait while running it.
        QTRY_VERIFY_WITH_TIMEOUT(reaped || (reaped = ::waitpid(child, &status, WNOHANG) == child), 30000);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        // Speakers still being active shows the refused unplug from the other user was not carried
        // out.
        QCOMPARE(machine().endpoints().state(machine().endpoints().findByDescription(eRender, QStringLiteral("Speakers"))),
                 DWORD(DEVICE_STATE_ACTIVE));
    }
};

LUMEKO_TEST_MAIN(TstSimControl)
#include "tst_simcontrol.moc"
