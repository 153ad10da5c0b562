// The virtual channels end to end on the simulated machine: an application plays into a channel's
// render endpoint, the driver hands it to the channel's reader, and the reader's players put it on
// real endpoints at the channel's gains. Also the driver packets, the gain curve and the input
// devices' handles.
#include "logcapture.h"
#include "lumekogetspeakerdatathread.h"
#include "lumekoinputdevice.h"
#include "lumekooutputdevice.h"
#include "sim/machine.h"
#include "slidertogain.h"
#include "testsupport.h"
#include "wasapiaudioplayer.h"

#include <QElapsedTimer>
#include <cmath>
#include <limits>
#include <functional>

namespace {

// Tests run lumekoOutputDevice and lumekoInputDevice against a simulated machine that is reset
// before each test and looked up by endpoint display names. openGaming builds a fresh device,
// opens its reader on the Game filter, attaches the players asked for and starts an application
// player on the Gaming endpoint. Tests then queue distinct ramp tones with playQueued and search
// what the simulated audio engine rendered for the tone scaled by the expected gain. They use
// waitTaken and waitBlocks to let enough time pass that silence is meaningful. Other tests check
// the driver's packet log, ReadFile faults injected by rule, and exact log lines, so log texts and
// packet bytes are part of what is checked.
const QString kSpeakersName = QStringLiteral("Speakers (Realtek(R) Audio)");
const QString kHeadphonesName = QStringLiteral("Headphones (USB Headset)");
const QString kStreamName = QStringLiteral("lumeko - Stream (lumeko Virtual Audio Device)");
const QString kGamingName = QStringLiteral("lumeko - Gaming (lumeko Virtual Audio Device)");

// Thin wrapper so data rows can compute expected gains; gainCurve pins the curve, e.g. 50 gives
// 0.3331879, with 0 and below giving 0 and 100 and above giving 1.
double gain(int v)
{
    return volumeToGain(v);
}

// Wide path of a filter as the simulated driver names it; index "0000" is the installed device,
// while the "0001" and "0002" paths used below have no device behind them and make the open fail.
std::wstring filterPath(const QString &filter, const QString &index = QStringLiteral("0000"))
{
    return sim::LumekoDriver::filterPath(index, filter).toStdWString();
}

// 100 ms of 48000 Hz stereo that never repeats, without zeros.
QByteArray ramp(int start = 1)
{
    // 4800 frames of 2 channels is 9600 samples, 100 ms at 48 kHz; i % 30000 never wraps within
    // 9600, so with start 1 the samples run 1..9600, each distinct and nonzero, and ramp(3) or
    // ramp(5) cannot match an earlier ramp().
    QVector<int16_t> v(4800 * 2);
    for (int i = 0; i < v.size(); ++i)
        v[i] = static_cast<int16_t>(start + i % 30000);
    // Two bytes per int16 sample, so 19200 bytes, or 4800 frames of 4 bytes each.
    return QByteArray(reinterpret_cast<const char *>(v.constData()), v.size() * 2);
}

QByteArray scaled(const QByteArray &in, float g)
{
    // Same length as the input; each sample is multiplied in float and truncated toward zero by
    // the cast, e.g. 9601 at 0.5 becomes 4800, and a gain of 0 gives an all-zero buffer the size
    // of the input.
    QByteArray out(in.size(), '\0');
    const auto *s = reinterpret_cast<const int16_t *>(in.constData());
    auto *d = reinterpret_cast<int16_t *>(out.data());
    for (int i = 0; i < in.size() / 2; ++i)
        d[i] = static_cast<int16_t>(static_cast<float>(s[i]) * g);
    return out;
}

void playQueued(WASAPIAudioPlayer *player, const QByteArray &frame)
{
    // Queued, so play runs later on the player's own thread with 48000 Hz stereo, matching ramp;
    // the caller does not wait for it.
    QMetaObject::invokeMethod(player, "play", Qt::QueuedConnection, Q_ARG(QByteArray, frame), Q_ARG(qint32, 48000),
                              Q_ARG(qint32, 2));
}

QByteArray bytes(std::initializer_list<int> values)
{
    // Each int is truncated to a char, giving the exact byte sequences expected in driver packets
    // and prefills.
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

} // namespace

// Same filter name that openGaming opens, used to count the frames its reader takes.
const QString kGameFilter = QStringLiteral("lumeko.Game.WaveSpeaker");

// Holds one device under test and one application player per test; init and cleanup bracket each
// test so no state crosses tests.
class tst_lumekoOutputDevice : public QObject {
    Q_OBJECT

    sim::Machine &machine() { return sim::Machine::instance(); }
    sim::AudioEngine &audio() { return machine().audio(); }
    sim::LumekoDriver &driver() { return machine().driver(); }
    // Created in init before any code under test logs, and dropped last in cleanup so lines
    // written while tearing down are still captured.
    std::unique_ptr<LogCapture> m_log;
    QString m_speakers, m_headphones, m_stream, m_gaming;
    std::unique_ptr<WASAPIAudioPlayer> m_app;  // an application playing into the Gaming channel
    std::unique_ptr<lumekoOutputDevice> m_device;

    // The Gaming channel opened on the driver, its players on the given endpoints (empty: closed).
    // `before` sets the stream state that the new reader starts with.
    void openGaming(const QString &output, const QString &personal = {}, const QString &streaming = {},
                    const std::function<void(lumekoOutputDevice &)> &before = {})
    {
        // Replaces any earlier device; the before callback runs ahead of setDeviceID and
        // openDevice, so the state it sets is what the reader thread starts with.
        m_device = std::make_unique<lumekoOutputDevice>();
        if (before)
            before(*m_device);
        m_device->setDeviceID(m_gaming);
        m_device->setDeviceName(kGamingName);
        QVERIFY(m_device->openDevice(filterPath(QStringLiteral("lumeko.Game.WaveSpeaker")).c_str(), GameDevice));
        // Display name for a player's log lines; any id other than Speakers or Headphones is named
        // as the Stream endpoint.
        const auto name = [&](const QString &id) {
            return id == m_speakers ? kSpeakersName : id == m_headphones ? kHeadphonesName : kStreamName;
        };
        // An empty id leaves that player unattached, so a test can open the channel with only some
        // players.
        if (!output.isEmpty())
            m_device->initAudioOutput(output, name(output), nullptr);
        if (!personal.isEmpty())
            m_device->initPersonalSynthesizerAudioOutput(personal, name(personal), nullptr);
        if (!streaming.isEmpty())
            m_device->initStreamingSynthesizerAudioOutput(streaming, name(streaming), nullptr);
        m_app = std::make_unique<WASAPIAudioPlayer>();
        m_app->openDevice(m_gaming, kGamingName);
        // Waits for the application player's start line on the Gaming endpoint, so tones are not
        // queued before its render loop runs; the count of exactly one also fails if a second
        // player started there.
        QTRY_COMPARE(m_log->count(QtInfoMsg, QStringLiteral("0 \"%1\" MaximumAudioDataLength: 0 0").arg(kGamingName)), 1);
    }
    // A player that reopens gets a new render stream, so only the newest stream's audio is
    // considered.
    int streamOf(const QString &endpoint) { return audio().latestRenderStream(endpoint); }
    // Audio (not the silent flag) that reached the endpoint's newest stream.
    QByteArray heard(const QString &endpoint) { return audio().renderedAudio(streamOf(endpoint)); }
    // Waits until the reader has taken the frames the application played into the Gaming channel
    // (all of `frames` audible frames since `before`), so that silence elsewhere means something.
    void waitTaken(int64_t before, int frames)
    {
        // Counts only audible frames read on the Game filter since the baseline, with a 10 s
        // allowance for a loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(driver().audibleFramesRead(kGameFilter) - before >= frames, 10000);
    }
    // Plays `tone` into the Gaming channel until `want` is heard whole on the endpoint. A player whose
    // render loop falls behind on a loaded machine cuts its queue to 60 ms, as it should; a tone cut
    // that way is played again.
    bool heardWhole(const QString &endpoint, const QByteArray &tone, const QByteArray &want)
    {
        // Up to five plays of about 3 s each; indexOf looks for want as one contiguous byte run
        // anywhere in the rendered audio, so a cut copy does not count but a later whole one does.
        for (int attempt = 0; attempt < 5; ++attempt) {
            playQueued(m_app.get(), tone);
            if (QTest::qWaitFor([&] { return heard(endpoint).indexOf(want) >= 0; }, 3000))
                return true;
        }
        return false;
    }
    void waitBlocks(const QString &endpoint, int more)
    {
        // Blocks rendered on the newest stream only; waiting for more of them lets render time
        // pass so that absent audio means none was handed over.
        const int stream = streamOf(endpoint);
        const int target = audio().renderedBlocks(stream).size() + more;
        QTRY_VERIFY_WITH_TIMEOUT(audio().renderedBlocks(stream).size() >= target, 5000);
    }

private slots:
    void init()
    {
        // Fresh simulated endpoints, driver state, fault rules and trace for every test.
        machine().reset();
        m_log = std::make_unique<LogCapture>();
        m_speakers = machine().endpoints().findByName(eRender, kSpeakersName);
        m_headphones = machine().endpoints().findByName(eRender, kHeadphonesName);
        m_stream = machine().endpoints().findByName(eRender, kStreamName);
        m_gaming = machine().endpoints().findByName(eRender, kGamingName);
        // Every test relies on all four endpoints existing under these names.
        QVERIFY(!m_speakers.isEmpty() && !m_headphones.isEmpty() && !m_stream.isEmpty() && !m_gaming.isEmpty());
    }
    void cleanup()
    {
        // Application player first, then the device, then objects queued with deleteLater are
        // deleted, all before the log capture goes.
        m_app.reset();
        m_device.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_log.reset();
    }

    void gainCurve_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<double>("expected");
        QTest::newRow("0") << 0 << 0.0;
        // Out-of-range inputs clamp: below 0 gives 0 and above 100 gives 1.
        QTest::newRow("-5") << -5 << 0.0;
        QTest::newRow("1") << 1 << 0.0088855;
        QTest::newRow("10") << 10 << 0.0486434;
        QTest::newRow("50") << 50 << 0.3331879;
        QTest::newRow("75") << 75 << 0.6191767;
        QTest::newRow("99") << 99 << 0.9828148;
        QTest::newRow("100") << 100 << 1.0;
        QTest::newRow("150") << 150 << 1.0;
    }
    void gainCurve()
    {
        QFETCH(int, value);
        QFETCH(double, expected);
        // Tolerance 5e-7 against the seven-decimal expected values; on failure the actual gain is
        // printed to 10 significant digits.
        QVERIFY2(std::fabs(gain(value) - expected) < 5e-7, qPrintable(QString::number(gain(value), 'g', 10)));
    }

    // What the application plays into the channel reaches the audio output sample-exact, at the
    // gain of the channel's volume, mute and game/chat mix.
    void toneArrivesAtTheChannelGain_data()
    {
        QTest::addColumn<int>("volume");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<bool>("mix");
        QTest::addColumn<int>("proportion");
        QTest::addColumn<float>("expected");
        // Rows fit a factor of 1 + proportion/100, with proportion held to -100..100 and the
        // product capped at 1; e.g. volume 75 at -50 expects 0.6191767 × 0.5 ≈ 0.30959, and volume
        // 100 at 100 gives 2, capped to 1.
        QTest::newRow("full volume") << 100 << false << false << 0 << 1.0f;
        QTest::newRow("volume 50") << 50 << false << false << 0 << float(gain(50));
        QTest::newRow("muted still fed, at 0") << 100 << true << false << 0 << 0.0f;
        QTest::newRow("mix 100 doubles") << 50 << false << true << 100 << float(gain(50) * 2.0);
        QTest::newRow("mix 100 clamps at 1") << 100 << false << true << 100 << 1.0f;
        QTest::newRow("mix -100 silences") << 100 << false << true << -100 << 0.0f;
        QTest::newRow("mix -50") << 75 << false << true << -50 << float(gain(75) * 0.5);
        QTest::newRow("mix above the range taken as 100") << 50 << false << true << std::numeric_limits<int>::max()
                                                          << float(gain(50) * 2.0);
        QTest::newRow("mix below the range taken as -100") << 50 << false << true << std::numeric_limits<int>::min()
                                                           << 0.0f;
    }
    void toneArrivesAtTheChannelGain()
    {
        QFETCH(int, volume);
        QFETCH(bool, muted);
        QFETCH(bool, mix);
        QFETCH(int, proportion);
        QFETCH(float, expected);
        openGaming(m_speakers);
        // Set after the reader is running, so the gains are applied to a live channel rather than
        // only at open.
        m_device->setEndpointVolumeAndMute(m_gaming, muted, volume);
        m_device->setGamingChatMixProportion(proportion);
        m_device->setGamingChatMixEnable(mix);
        const QByteArray tone = ramp();
        QVERIFY(heardWhole(m_speakers, tone, scaled(tone, expected)));
        // A zero-gain tone is all zeros, which any silence would match, so every rendered byte
        // must also be zero.
        if (expected == 0.0f) {
            const QByteArray all = heard(m_speakers);
            QCOMPARE(all, QByteArray(all.size(), '\0'));
        }
        // The reader's last read on the Game filter carried this exact prefill whatever the gain,
        // including the muted row, where the channel is still fed.
        QCOMPARE(driver().lastReadPrefill(QStringLiteral("lumeko.Game.WaveSpeaker")), bytes({6, 0, 1}));
    }

    void holdDropsEveryBlock()
    {
        // Opened while held: it starts held.
        openGaming(m_speakers, {}, {}, [](lumekoOutputDevice &d) { d.setControlMode(NormalMode, true); });
        const int64_t taken = driver().audibleFramesRead(kGameFilter);
        playQueued(m_app.get(), ramp());
        // ramp().size() / 4 is 4800 frames, the whole tone, so the reader has taken it before
        // silence is checked.
        waitTaken(taken, ramp().size() / 4);
        waitBlocks(m_speakers, 10);  // what was handed over would have been rendered by now
        QCOMPARE(heard(m_speakers), QByteArray());
        // Releasing the hold; ramp(3) differs from the dropped ramp(), so only audio played after
        // the release can match.
        m_device->finishSetControlMode();
        QVERIFY(heardWhole(m_speakers, ramp(3), ramp(3)));
    }

    // Which players a block goes to, per mode, added flag and mute.
    void fanOut_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("personalAdded");
        QTest::addColumn<bool>("personalMuted");
        QTest::addColumn<bool>("streamingAdded");
        QTest::addColumn<bool>("streamingMuted");
        QTest::addColumn<QString>("fed");  // o: audio output, p: personal, s: streaming
        // Mode 0 feeds only the audio output; mode 1 feeds personal and streaming players that are
        // added and not muted; mode 2 feeds none.
        QTest::newRow("normal: audio output only") << 0 << true << false << true << false << "o";
        QTest::newRow("streamer: both added") << 1 << true << false << true << false << "ps";
        QTest::newRow("streamer: streaming not added") << 1 << true << false << false << false << "p";
        QTest::newRow("streamer: personal muted gets nothing") << 1 << true << true << true << false << "s";
        QTest::newRow("streamer: streaming muted") << 1 << false << false << true << true << "";
        QTest::newRow("other mode: nothing") << 2 << true << false << true << false << "";
    }
    void fanOut()
    {
        QFETCH(int, mode);
        QFETCH(bool, personalAdded);
        QFETCH(bool, personalMuted);
        QFETCH(bool, streamingAdded);
        QFETCH(bool, streamingMuted);
        QFETCH(QString, fed);
        // Each player is on its own endpoint, so each tag in fed can be checked separately.
        openGaming(m_speakers, m_headphones, m_stream, [&](lumekoOutputDevice &d) {
            d.setControlMode(mode, false);
            d.addPersonalSynthesizer(personalAdded);
            d.setPersonalSynthesizerMute(personalMuted);
            d.addStreamingSynthesizer(streamingAdded);
            d.setStreamingSynthesizerMute(streamingMuted);
        });
        const int64_t taken = driver().audibleFramesRead(kGameFilter);
        playQueued(m_app.get(), ramp());
        waitTaken(taken, ramp().size() / 4);
        const QString endpoints[3] = {m_speakers, m_headphones, m_stream};
        const char tags[3] = {'o', 'p', 's'};
        // Fed endpoints must show audio first; only then do ten more blocks pass on each, so empty
        // endpoints are checked after enough render time and not trivially.
        for (int i = 0; i < 3; ++i) {
            if (fed.contains(QLatin1Char(tags[i])))
                QTRY_VERIFY_WITH_TIMEOUT(!heard(endpoints[i]).isEmpty(), 5000);
        }
        for (int i = 0; i < 3; ++i)
            waitBlocks(endpoints[i], 10);
        for (int i = 0; i < 3; ++i) {
            if (!fed.contains(QLatin1Char(tags[i])))
                QVERIFY2(heard(endpoints[i]).isEmpty(), qPrintable(QString(QLatin1Char(tags[i]))));
        }
    }

    void streamEndpointRule()
    {
        // No audio output and no personal player: the streaming player alone, on the Stream
        // endpoint.
        openGaming(QString(), QString(), m_stream, [](lumekoOutputDevice &d) {
            d.setControlMode(StreamerMode, false);
            d.addPersonalSynthesizer(false);
            d.addStreamingSynthesizer(true);
        });
        m_device->setStreamingSynthesizerVolume(75);
        m_device->setStreamEndpointVolume(50);
        // On the Stream endpoint both gains multiply: 0.3331879 × 0.6191767 ≈ 0.2063.
        QVERIFY(heardWhole(m_stream, ramp(), scaled(ramp(), float(gain(50) * gain(75)))));

        // Moved to another endpoint: the streaming gain alone; the Stream endpoint's setters no longer count.
        const int loops = m_log->count(QtInfoMsg, QStringLiteral("6 \"%1\" MaximumAudioDataLength: 11520 60").arg(kSpeakersName));
        m_device->initStreamingSynthesizerAudioOutput(m_speakers, kSpeakersName, nullptr);
        // The player takes blocks once its render loop runs.
        QTRY_COMPARE(m_log->count(QtInfoMsg, QStringLiteral("6 \"%1\" MaximumAudioDataLength: 11520 60").arg(kSpeakersName)),
                     loops + 1);
        // Changed after the move; the expected gain stays gain(75) ≈ 0.6192, so these must have no
        // effect off the Stream endpoint.
        m_device->setStreamEndpointVolume(10);
        m_device->setStreamEndpointMute(true);
        QVERIFY(heardWhole(m_speakers, ramp(5), scaled(ramp(5), float(gain(75)))));
    }

    void packetsOnOpenReopenAndClose()
    {
        const QString filter = QStringLiteral("lumeko.Aux.WaveSpeaker");
        lumekoOutputDevice device;
        // Closing a device that was never opened must make no CloseHandle call.
        device.closeDevice();  // closed: only the log line
        QCOMPARE(m_log->count(QtInfoMsg, QStringLiteral("Try to close device: 0")), 1);
        QCOMPARE(machine().trace().count(QStringLiteral("CloseHandle")), 0);

        QVERIFY(device.openDevice(filterPath(filter).c_str(), AuxDevice));
        QVERIFY(m_log->contains(QStringLiteral("Open device %1 successfully\n").arg(QString::fromStdWString(filterPath(filter)))));
        QTRY_VERIFY(m_log->contains(QStringLiteral("lumekoGetSpeakerDataThread::run 1 - begin")));
        // Opening again with another type on the same object restarts the reader; the log order
        // shows thread 1 ends before thread 2 begins.
        QVERIFY(device.openDevice(filterPath(filter).c_str(), Aux2Device));
        QTRY_VERIFY(m_log->contains(QStringLiteral("lumekoGetSpeakerDataThread::run 2 - begin")));
        const QStringList texts = m_log->texts();
        QVERIFY(texts.indexOf(QStringLiteral("lumekoGetSpeakerDataThread::run 1 - end")) >= 0);
        QVERIFY(texts.indexOf(QStringLiteral("lumekoGetSpeakerDataThread::run 1 - end")) <
                texts.indexOf(QStringLiteral("lumekoGetSpeakerDataThread::run 2 - begin")));
        device.closeDevice();

        using P = sim::LumekoDriver::Packet;
        // Each open adds Open, two writes whose first byte differs by device type, then Close; the
        // reopen closes the first handle before opening the second.
        const QVector<P> packets = driver().packets(filter);
        QVector<QPair<int, QByteArray>> seen;
        for (const P &p : packets)
            seen.append({p.kind, p.bytes});
        const QVector<QPair<int, QByteArray>> expected{
            {P::Open, {}},          {P::Write, bytes({1})}, {P::Write, bytes({1, 1})}, {P::Close, {}},
            {P::Open, {}},          {P::Write, bytes({2})}, {P::Write, bytes({2, 1})}, {P::Close, {}}};
        QCOMPARE(seen, expected);
        QCOMPARE(driver().openHandles(filter), 0);
        // After close the device keeps the type of its latest open.
        QCOMPARE(device.deviceType(), Aux2Device);  // close keeps the type
    }

    void failedOpenClosesAndResetsTheType()
    {
        const QString filter = QStringLiteral("lumeko.Chat.WaveSpeaker");
        lumekoOutputDevice device;
        QVERIFY(device.openDevice(filterPath(filter).c_str(), ChatDevice));
        // No filter at index 0001, so the open fails with err 2 and is logged once as critical.
        const std::wstring missing = filterPath(filter, QStringLiteral("0001"));
        QVERIFY(!device.openDevice(missing.c_str(), MediaDevice));
        QCOMPARE(m_log->count(QtCriticalMsg, QStringLiteral("Failed to open device %1, err: 2\n")
                                                 .arg(QString::fromStdWString(missing))),
                 1);
        // The failed open drops the type to UnknownDevice and leaves nothing open, including the
        // Chat handle opened before.
        QCOMPARE(device.deviceType(), UnknownDevice);
        QVERIFY(!device.isOpen());
        const QVector<sim::LumekoDriver::Packet> packets = driver().packets(filter);
        // Only the first open's four packets: the failed open added none, and the existing handle
        // was closed with the last one.
        QCOMPARE(packets.size(), 4);
        QCOMPARE(packets[2].bytes, bytes({5, 1}));
        QCOMPARE(int(packets[3].kind), int(sim::LumekoDriver::Packet::Close));
    }

    void readFailureIsLoggedAndRetried()
    {
        const QString filter = QStringLiteral("lumeko.Media.WaveSpeaker");
        sim::Rule rule;
        rule.function = QStringLiteral("ReadFile");
        // The next three ReadFile calls fail with ERROR_GEN_FAILURE, then reads succeed again.
        rule.times = 3;
        rule.fault.result = FALSE;
        rule.fault.lastError = ERROR_GEN_FAILURE;
        machine().injector().add(rule);
        lumekoOutputDevice device;
        QVERIFY(device.openDevice(filterPath(filter).c_str(), MediaDevice));
        // One line for the run of three failures, one when reads work again.
        QTRY_VERIFY(m_log->contains(QStringLiteral("lumekoGetSpeakerDataThread::run 7 reads from the driver again after 3 failed reads")));
        QCOMPARE(m_log->count(QtCriticalMsg, QStringLiteral("Can't read data from driver!")), 1);
        // The count keeps rising after the failures, so the reader did not stop.
        const int reads = driver().reads(filter);
        QTRY_VERIFY(driver().reads(filter) > reads);  // still reading
    }

    // A driver that fails every read (removed while open) does not flood the log: the first failure,
    // then a line a second with the count, retried every millisecond all the while.
    void readFailingForGoodIsLoggedOncePerSecond()
    {
        const QString filter = QStringLiteral("lumeko.Aux.WaveSpeaker");
        // The returned id is used for fired() and remove(); every ReadFile on the machine fails
        // until then.
        const int rule = machine().injector().failAlways(QStringLiteral("ReadFile"), FALSE, ERROR_DEVICE_REMOVED);
        QElapsedTimer clock;
        clock.start();
        lumekoOutputDevice device;
        QVERIFY(device.openDevice(filterPath(filter).c_str(), AuxDevice));
        // At about one retry per millisecond, 200 failures take about 0.2 s; 30 s allows for a
        // loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(machine().injector().fired(rule) >= 200, 30000);
        const auto lines = [&] {
            int n = 0;
            for (const LogCapture::Line &l : m_log->lines())
                n += l.type == QtCriticalMsg && l.text.startsWith(QStringLiteral("Can't read data from driver!"));
            return n;
        };
        // At most the first line, one per whole second elapsed and one spare; e.g. after 1.4 s the
        // limit is 3.
        QVERIFY2(lines() <= 2 + clock.elapsed() / 1000, qPrintable(QString::number(lines())));
        // A second later, the count of the failures since.
        QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("Can't read data from driver! failed reads since the last line:")), 10000);
        QVERIFY2(lines() <= 2 + clock.elapsed() / 1000, qPrintable(QString::number(lines())));
        machine().injector().remove(rule);
        // Removing the rule lets reads succeed, and the reader logs its recovery once.
        QTRY_VERIFY(m_log->contains(QStringLiteral("lumekoGetSpeakerDataThread::run 1 reads from the driver again after")));
        // A new run of failures is logged at once again.
        const int before = lines();
        machine().injector().failOnce(QStringLiteral("ReadFile"), FALSE, ERROR_DEVICE_REMOVED);
        // A single fresh failure adds exactly one line, without waiting a second.
        QTRY_COMPARE(lines(), before + 1);
    }

    // A read that takes longer than the close's 100 ms wait: the close waits for it, so that the
    // close packet and the handle's end never overlap a read.
    void closeWaitsForASlowRead()
    {
        const QString filter = QStringLiteral("lumeko.Chat.WaveSpeaker");
        lumekoOutputDevice device;
        QVERIFY(device.openDevice(filterPath(filter).c_str(), ChatDevice));
        // Each read now takes 400 ms; waiting for one to be in progress makes the close meet an
        // unfinished read.
        driver().setReadDelay(filter, 400);
        QTRY_COMPARE(driver().readsInProgress(filter), 1);
        device.closeDevice();
        // Checked right after closeDevice returns, so the close itself waited for the read to
        // finish.
        QCOMPARE(driver().readsInProgress(filter), 0);
        QCOMPARE(driver().writesDuringRead(filter), 0);
        QCOMPARE(driver().openHandles(filter), 0);
        const QStringList texts = m_log->texts();
        QVERIFY(texts.contains(QStringLiteral("lumekoGetSpeakerDataThread::run 5 - end")));
        // A read cut short by the close is not reported as a failed read.
        QVERIFY(!m_log->contains(QStringLiteral("Can't read data from driver!")));
        using P = sim::LumekoDriver::Packet;
        const QVector<P> packets = driver().packets(filter);
        QVERIFY(!packets.isEmpty());
        QCOMPARE(int(packets.last().kind), int(P::Close));
    }

    void unavailableEndpointClosesItsPlayers()
    {
        openGaming(m_speakers, m_headphones);
        // A QPointer becomes null if the player is deleted, so the comparison also proves the
        // player survived.
        const QPointer<WASAPIAudioPlayer> output = m_device->audioOutputPlayer();
        m_device->onDeviceUnavailable(m_speakers);
        QCOMPARE(m_device->audioOutputPlayer(), output);  // kept and attached, but closed
        QCOMPARE(output->getDeviceID(), QString());
        QCOMPARE(m_device->personalSynthesizerPlayer()->getDeviceID(), m_headphones);
        QVERIFY(m_device->isOpen());
        // An id matching no attached endpoint changes nothing.
        m_device->onDeviceUnavailable(QStringLiteral("{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}"));
        QCOMPARE(m_device->personalSynthesizerPlayer()->getDeviceID(), m_headphones);

        // Unplugged first so the simulated machine reports the Gaming endpoint as gone; losing its
        // own endpoint closes the reader and sends Close.
        machine().endpoints().setPlugged(m_gaming, false);
        m_device->onDeviceUnavailable(m_gaming);
        QVERIFY(!m_device->isOpen());
        QCOMPARE(driver().packets(QStringLiteral("lumeko.Game.WaveSpeaker")).last().kind,
                 sim::LumekoDriver::Packet::Close);
        // The players outlive the close.
        QCOMPARE(m_device->personalSynthesizerPlayer()->getDeviceID(), m_headphones);
    }

    void playersNeedAReader()
    {
        lumekoOutputDevice device;
        // Without an open reader, attaching a player only logs a critical line and leaves the
        // player with no device.
        device.initAudioOutput(m_speakers, kSpeakersName, nullptr);
        QCOMPARE(m_log->count(QtCriticalMsg, QStringLiteral("lumekoOutputDevice::initAudioOutput The thread has not started.")), 1);
        QCOMPARE(device.audioOutputPlayer()->getDeviceID(), QString());
        // The same critical line still appears once, so reopen skipped the attach entirely.
        device.reopenAudioOutput(m_speakers, kSpeakersName, nullptr);  // not playing there: nothing
        QCOMPARE(m_log->count(QtCriticalMsg, QStringLiteral("lumekoOutputDevice::initAudioOutput The thread has not started.")), 1);
    }

    void inputDevicePackets()
    {
        const QString filter = QStringLiteral("lumeko.ChatCapture.Wave");
        {
            // Scoped so the destructor closes the handles before packets are read; the failed open
            // at 0002 sends no writes, and the Stream open follows the Microphone one.
            lumekoInputDevice device;
            QVERIFY(device.openDevice(filterPath(filter).c_str(), MicrophoneDevice));
            QVERIFY(!device.openDevice(filterPath(filter, QStringLiteral("0002")).c_str(), MicrophoneDevice));
            QVERIFY(device.openDevice(filterPath(QStringLiteral("lumeko.Stream.Wave")).c_str(), StreamDevice));
        }
        QVector<QByteArray> writes;
        for (const sim::LumekoDriver::Packet &p : driver().packets()) {
            if (p.kind == sim::LumekoDriver::Packet::Write)
                writes << p.bytes;
        }
        // Two writes per successful open, in open order, with nothing from the failed one.
        QCOMPARE(writes, (QVector<QByteArray>{bytes({8}), bytes({8, 1}), bytes({10}), bytes({10, 1})}));
        QCOMPARE(driver().openHandles(filter), 0);
        QCOMPARE(driver().openHandles(QStringLiteral("lumeko.Stream.Wave")), 0);
    }
};

// The test class is declared in this .cpp, so its moc output is included below for Q_OBJECT.
LUMEKO_TEST_MAIN(tst_lumekoOutputDevice)
#include "tst_lumekooutputdevice.moc"
