// Routing on the simulated machine, as Windows does it: applications on one endpoint are mixed
// (summed, clipped to 16 bits) before the speakers or the driver's filter get them, a real
// endpoint's volume and mute apply to what it plays, and the driver loops its render twins back to
// their capture endpoints, so an application capturing "lumeko - Microphone" hears the microphone
// that the feed player plays there.
#include "logcapture.h"
#include "sim/appplayer.h"
#include "sim/endpointmixer.h"
#include "sim/machine.h"
#include "testsupport.h"
#include "wasapiaudioplayer.h"
#include "wasapimicrophonecapturer.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtMath>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace {

const QString kMicrophoneName = QStringLiteral("lumeko - Microphone (lumeko Virtual Audio Device)");

QByteArray constant(int frames, int16_t value)
{
    QVector<int16_t> v(frames * 2, value);
    return QByteArray(reinterpret_cast<const char *>(v.constData()), v.size() * 2);
}

QByteArray ramp(int frames, int start)
{
    QVector<int16_t> v(frames * 2);
    for (int i = 0; i < v.size(); ++i)
        v[i] = static_cast<int16_t>(start + i);
    return QByteArray(reinterpret_cast<const char *>(v.constData()), v.size() * 2);
}

const int16_t *samples(const QByteArray &pcm)
{
    return reinterpret_cast<const int16_t *>(pcm.constData());
}

// The longest run of samples equal to `value`.
int longestRun(const QByteArray &pcm, int16_t value)
{
    int best = 0, run = 0;
    for (int i = 0; i < pcm.size() / 2; ++i) {
        run = samples(pcm)[i] == value ? run + 1 : 0;
        best = qMax(best, run);
    }
    return best;
}

int peak(const QByteArray &pcm)
{
    int p = 0;
    for (int i = 0; i < pcm.size() / 2; ++i)
        p = qMax(p, qAbs(int(samples(pcm)[i])));
    return p;
}

sim::AppPlayer::Source pcmSource(const QByteArray &pcm, bool loop)
{
    sim::AppPlayer::Source s;
    s.kind = sim::AppPlayer::Source::Pcm;
    s.pcm = pcm;
    s.loop = loop;
    return s;
}

// An application recording a capture endpoint as 48000 Hz stereo 16-bit PCM.
class CaptureApp {
public:
    explicit CaptureApp(const QString &endpointId)
    {
        IMMDeviceEnumerator *enumerator = nullptr;
        IMMDevice *device = nullptr;
        CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                         reinterpret_cast<void **>(&enumerator));
        if (enumerator && SUCCEEDED(enumerator->GetDevice(endpointId.toStdWString().c_str(), &device)))
            device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void **>(&m_client));
        WAVEFORMATEX f{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        if (m_client &&
            SUCCEEDED(m_client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM, 200000, 0, &f,
                                           nullptr)) &&
            SUCCEEDED(m_client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void **>(&m_capture))))
            m_client->Start();
        if (device)
            device->Release();
        if (enumerator)
            enumerator->Release();
    }
    ~CaptureApp()
    {
        if (m_client)
            m_client->Stop();
        if (m_capture)
            m_capture->Release();
        if (m_client)
            m_client->Release();
    }
    bool ok() const { return m_capture != nullptr; }
    // Takes every packet waiting; returns everything captured so far.
    const QByteArray &captured()
    {
        UINT32 frames = 0;
        while (m_capture && SUCCEEDED(m_capture->GetNextPacketSize(&frames)) && frames > 0) {
            BYTE *data = nullptr;
            DWORD flags = 0;
            if (FAILED(m_capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr)))
                break;
            if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT))
                m_data.append(reinterpret_cast<const char *>(data), int(frames * 4));
            m_capture->ReleaseBuffer(frames);
        }
        return m_data;
    }

private:
    IAudioClient *m_client = nullptr;
    IAudioCaptureClient *m_capture = nullptr;
    QByteArray m_data;
};

} // namespace

class tst_AudioRouting : public QObject {
    Q_OBJECT

    sim::Machine &machine() { return sim::Machine::instance(); }
    sim::AudioEndpoints &endpoints() { return machine().endpoints(); }
    QString endpoint(EDataFlow flow, const QString &description)
    {
        return endpoints().findByDescription(flow, description);
    }

private slots:
    void initTestCase() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void init() { machine().reset(); }

    // Two applications on one real endpoint: the endpoint plays their sum, times its volume (0 when
    // muted), clipped to 16 bits, at its own rate.
    void mixesApplicationsOnAnEndpoint_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<int>("a");
        QTest::addColumn<int>("b");
        QTest::addColumn<float>("volume");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<int>("expected");
        QTest::newRow("summed, times the volume") << "Speakers" << 1000 << 2000 << 0.5f << false << 1500;
        QTest::newRow("full volume") << "Speakers" << 1000 << -3000 << 1.0f << false << -2000;
        QTest::newRow("muted") << "Speakers" << 1000 << 2000 << 1.0f << true << 0;
        QTest::newRow("clipped high") << "Speakers" << 30000 << 30000 << 1.0f << false << 32767;
        QTest::newRow("clipped low") << "Speakers" << -30000 << -30000 << 1.0f << false << -32768;
        QTest::newRow("44100 Hz endpoint") << "Headphones" << 1000 << 2000 << 0.25f << false << 750;
    }
    void mixesApplicationsOnAnEndpoint()
    {
        QFETCH(QString, device);
        QFETCH(int, a);
        QFETCH(int, b);
        QFETCH(float, volume);
        QFETCH(bool, muted);
        QFETCH(int, expected);
        const QString id = endpoint(eRender, device);
        endpoints().setVolumeFromOutside(id, volume);
        endpoints().setMuteFromOutside(id, muted);
        sim::AppPlayer first, second;
        QCOMPARE(first.start(id, pcmSource(constant(480, int16_t(a)), true)), S_OK);
        QCOMPARE(second.start(id, pcmSource(constant(480, int16_t(b)), true)), S_OK);

        // 50 ms of both together, in the endpoint's format.
        QTRY_VERIFY_WITH_TIMEOUT(longestRun(machine().audio().playedAudio(id), int16_t(expected)) >= 2400 * 2, 10000);
        const QVector<sim::PlayedBlock> blocks = machine().audio().playedBlocks(id);
        QCOMPARE(blocks.last().sampleRate, endpoints().audio(id).sampleRate);
        QCOMPARE(blocks.last().channels, 2);
        QVERIFY(peak(machine().audio().playedAudio(id)) <= qMax(qAbs(expected), qMax(qAbs(a), qAbs(b))));
    }

    // A period converted at an exact ratio of rates comes out whole from its own frames: the frame
    // after it, which a stream that has run dry has not written, is never read.
    void rateConversionReadsOnlyItsPeriod_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<int>("framesIn");
        QTest::addColumn<int>("framesOut");
        QTest::newRow("48000 to 44100") << 48000 << 44100 << 480 << 441;
        QTest::newRow("44100 to 48000") << 44100 << 48000 << 441 << 480;
    }
    void rateConversionReadsOnlyItsPeriod()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(int, framesIn);
        QFETCH(int, framesOut);
        // The period, and behind it a frame that is not the period's.
        const QByteArray memory = constant(framesIn, 1000) + constant(1, 30000);
        const QByteArray period = QByteArray::fromRawData(memory.constData(), framesIn * 4);
        double position = 0;
        QByteArray converted;
        for (int i = 0; i < 10; ++i)
            converted += sim::convertPcm({WAVE_FORMAT_PCM, 16, 2, DWORD(from)}, period, {WAVE_FORMAT_PCM, 16, 2, DWORD(to)}, position);
        QCOMPARE(converted.size(), 10 * framesOut * 4);
        QCOMPARE(peak(converted), 1000);
    }

    // An engine pass that comes late (the machine stalled) plays one period and goes on at the next
    // period on its schedule: it does not take the missed periods from the streams back to back,
    // which would drain every stream's buffer at once and leave each of them to underrun. The pass
    // may be held before it begins (waiting for the engine's lock) or once it has begun (while it
    // reads the volumes, with the lock let go).
    void latePassPlaysOnePeriod_data()
    {
        QTest::addColumn<bool>("onceBegun");
        QTest::newRow("held before it begins") << false;
        QTest::newRow("held while it reads the volumes") << true;
    }
    void latePassPlaysOnePeriod()
    {
        QFETCH(bool, onceBegun);
        const QString id = endpoint(eRender, QStringLiteral("Speakers"));
        sim::AppPlayer::Source source = pcmSource(constant(480, 1000), true);
        source.bufferMs = 100;  // ten periods waiting
        sim::AppPlayer app;
        QCOMPARE(app.start(id, source), S_OK);
        QTRY_VERIFY_WITH_TIMEOUT(machine().audio().playedBlocks(id).size() >= 3, 10000);
        // No pass runs for at least eight and a half periods: ending between two periods, the stall
        // leaves the next one short of a whole period away, which a second block back to back at its
        // end would have to make up for.
        const auto stall = [] {
            QElapsedTimer held;
            held.start();
            while (held.elapsed() < 85)
                QThread::yieldCurrentThread();
        };
        int64_t stallStart = 0, stallEnd = 0;
        if (onceBegun) {
            // Kept by the hook: a copy of it may still be called after it was taken away.
            struct Held {
                std::atomic<bool> armed{true};
                std::atomic<int64_t> start{0}, end{0};
            };
            const auto held = std::make_shared<Held>();
            sim::AudioEngine *engine = &machine().audio();
            engine->setVolumeReadHook([held, engine, stall] {
                if (!held->armed.exchange(false))
                    return;
                held->start = engine->nowUs();
                stall();
                held->end = engine->nowUs();
            });
            QTRY_VERIFY_WITH_TIMEOUT(held->end.load() != 0, 10000);
            engine->setVolumeReadHook({});
            stallStart = held->start;
            stallEnd = held->end;
        } else {
            std::lock_guard<std::mutex> held(machine().audio().mutex());
            stallStart = machine().audio().nowUs();
            stall();
            stallEnd = machine().audio().nowUs();
        }
        const auto since = [&] {
            QVector<sim::PlayedBlock> out;
            for (const sim::PlayedBlock &b : machine().audio().playedBlocks(id)) {
                if (b.timeUs > stallStart)
                    out.append(b);
            }
            return out;
        };
        QTRY_VERIFY_WITH_TIMEOUT(since().size() >= 10, 10000);
        // Counted against the periods, not timed: the first pass after the stall plays one block, and
        // each later one the period due at its start, which began after the stall; a machine that runs
        // the passes late only loses more periods. The eight missed periods taken back to back would
        // be some six blocks more than this allows.
        const QVector<sim::PlayedBlock> blocks = since();
        UINT32 periodFrames = 0;
        for (const sim::PlayedBlock &b : blocks)
            periodFrames = qMax(periodFrames, b.frames);
        const double periodUs = double(periodFrames) * 1e6 / double(blocks.last().sampleRate) / endpoints().audio(id).clockRate;
        const qsizetype allowed = 2 + qsizetype(double(blocks.last().timeUs - stallEnd) / periodUs);
        QVERIFY2(blocks.size() <= allowed,
                 qPrintable(QStringLiteral("%1 blocks since the stall, %2 allowed").arg(blocks.size()).arg(allowed)));
        app.stop();
    }

    // The driver's endpoints keep their volume to the driver (the controller applies it): the
    // filter gets the plain sum, and the twin's capture endpoint gets what was played, exactly.
    void driverEndpointsIgnoreTheirVolume()
    {
        const QString chat = endpoint(eRender, QStringLiteral("lumeko - Chat"));
        endpoints().setVolumeFromOutside(chat, 0.3f);
        endpoints().setMuteFromOutside(chat, true);
        const std::wstring path =
            sim::LumekoDriver::filterPath(QStringLiteral("0000"), QStringLiteral("lumeko.Chat.WaveSpeaker")).toStdWString();
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        sim::AppPlayer game, music;
        QCOMPARE(game.start(chat, pcmSource(constant(480, 1000), true)), S_OK);
        QCOMPARE(music.start(chat, pcmSource(constant(480, 2000), true)), S_OK);

        QByteArray read;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QByteArray buffer(19200, '\0');
                DWORD got = 0;
                while (ReadFile(h, buffer.data(), DWORD(buffer.size()), &got, nullptr) && got > 0)
                    read += buffer.left(int(got));
                return longestRun(read, 3000) >= 4800;
            }(),
            10000);
        QVERIFY(peak(read) <= 3000);
        CloseHandle(h);
    }

    // What reaches one filter from several sources (the endpoint's mix, a feed) is mixed there: each
    // source writes on from where its own audio ended, so the filter fills at the pace of one source.
    // Steps: "a" and "b" play a 10 ms block of `a` and `b` as two sources, "1" reads one block, "r"
    // reads all that waits.
    // `expected`: the value of every 10 ms block read, oldest first.
    void driverMixesWhatReachesAFilter_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("a");
        QTest::addColumn<int>("b");
        QTest::addColumn<QVector<int>>("expected");
        QTest::newRow("side by side") << "ababab" << 1000 << 2000 << QVector<int>{3000, 3000, 3000};
        QTest::newRow("one source first") << "aaabbb" << 1000 << 2000 << QVector<int>{3000, 3000, 3000};
        QTest::newRow("each goes on where its audio ended") << "aarbbaa" << 1000 << 2000
                                                            << QVector<int>{1000, 1000, 3000, 3000};
        QTest::newRow("a new source joins the oldest waiting") << "aa1b" << 1000 << 2000
                                                               << QVector<int>{1000, 3000};
        QTest::newRow("a late source goes on at the oldest waiting") << "abaaa11b" << 1000 << 2000
                                                                     << QVector<int>{3000, 1000, 3000, 1000};
        QTest::newRow("clipped high") << "abab" << 30000 << 30000 << QVector<int>{32767, 32767};
        QTest::newRow("clipped low") << "abab" << -30000 << -30000 << QVector<int>{-32768, -32768};
    }
    void driverMixesWhatReachesAFilter()
    {
        QFETCH(QString, steps);
        QFETCH(int, a);
        QFETCH(int, b);
        QFETCH(QVector<int>, expected);
        const QString filter = QStringLiteral("lumeko.Chat.WaveSpeaker");
        const std::wstring path = sim::LumekoDriver::filterPath(QStringLiteral("0000"), filter).toStdWString();
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        QByteArray read;
        const auto readAll = [&] {
            QByteArray buffer(19200, '\0');
            DWORD got = 0;
            while (ReadFile(h, buffer.data(), DWORD(buffer.size()), &got, nullptr) && got > 0)
                read += buffer.left(int(got));
        };
        for (const QChar step : steps) {
            if (step == QLatin1Char('r')) {
                readAll();
            } else if (step == QLatin1Char('1')) {
                QByteArray buffer(1920, '\0');
                DWORD got = 0;
                QVERIFY(ReadFile(h, buffer.data(), DWORD(buffer.size()), &got, nullptr));
                read += buffer.left(int(got));
            } else if (step == QLatin1Char('a')) {
                machine().driver().play(filter, constant(480, int16_t(a)), 0);
            } else {
                machine().driver().play(filter, constant(480, int16_t(b)), 7);
            }
        }
        readAll();
        CloseHandle(h);
        QVector<int> blocks;
        for (int at = 0; at < read.size(); at += 1920) {
            const QByteArray block = read.mid(at, 1920);
            QCOMPARE(longestRun(block, samples(block)[0]), 960);
            blocks.append(samples(block)[0]);
        }
        QCOMPARE(blocks, expected);
    }

    void renderTwinLoopsBackToItsCaptureEndpoint_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::newRow("Microphone") << "lumeko - Microphone";
        QTest::newRow("Stream") << "lumeko - Stream";
    }
    void renderTwinLoopsBackToItsCaptureEndpoint()
    {
        QFETCH(QString, channel);
        const QString twin = endpoint(eRender, channel);
        const QString capture = endpoint(eCapture, channel);
        endpoints().setVolumeFromOutside(twin, 0.4f);
        CaptureApp recorder(capture);
        QVERIFY(recorder.ok());
        const QByteArray played = ramp(4800, 1);
        sim::AppPlayer app;
        QCOMPARE(app.start(twin, pcmSource(played, false)), S_OK);
        QTRY_VERIFY_WITH_TIMEOUT(recorder.captured().size() >= played.size(), 10000);
        QCOMPARE(recorder.captured(), played);
        QTRY_VERIFY(app.finished());
    }

    // Nothing reaches the other channels' capture endpoints, and a twin's loop ends with the driver.
    void loopbackOnlyToTheTwinAndOnlyWithTheDriver()
    {
        const QString micTwin = endpoint(eRender, QStringLiteral("lumeko - Microphone"));
        CaptureApp stream(endpoint(eCapture, QStringLiteral("lumeko - Stream")));
        CaptureApp microphone(endpoint(eCapture, QStringLiteral("lumeko - Microphone")));
        sim::AppPlayer app;
        QCOMPARE(app.start(micTwin, pcmSource(constant(480, 500), true)), S_OK);
        QTRY_VERIFY_WITH_TIMEOUT(microphone.captured().size() >= 9600, 10000);
        QCOMPARE(stream.captured().size(), 0);

        // What was already on its way drains; then nothing more comes.
        machine().driver().uninstall();
        for (int pass = 0; pass < 2; ++pass) {
            const int before = microphone.captured().size();
            const int played = machine().audio().playedAudio(micTwin).size();
            QTRY_VERIFY(machine().audio().playedAudio(micTwin).size() > played + 19200);
            if (pass == 1)
                QCOMPARE(microphone.captured().size(), before);
        }
    }

    // The user's microphone, captured and played into the Microphone twin by the feed player as
    // the controller sets them up, is heard by an application recording "lumeko - Microphone".
    void microphoneReachesApplicationsThroughTheFeed()
    {
        LogCapture log;
        const QString realMicrophone = endpoint(eCapture, QStringLiteral("Microphone"));
        sim::CaptureSource tone;
        tone.kind = sim::CaptureSource::Tone;
        tone.frequency = 1000;
        tone.amplitude = 0.5;
        machine().audio().setCaptureSource(realMicrophone, tone);
        CaptureApp chat(endpoint(eCapture, QStringLiteral("lumeko - Microphone")));
        QVERIFY(chat.ok());

        WASAPIAudioPlayer feed;
        feed.setMaximumAudioDataDuration(60);
        feed.openDevice(endpoint(eRender, QStringLiteral("lumeko - Microphone")), kMicrophoneName);
        WASAPIMicrophoneCapturer capturer;
        capturer.setAudioOutputPlayer(&feed);
        capturer.switchDevice(realMicrophone, QStringLiteral("Microphone (USB Headset)"), 2);

        // Half a second of it: a 1 kHz tone at the microphone's level, less the 3 dB of the feed's
        // mono to stereo conversion.
        QTRY_VERIFY_WITH_TIMEOUT(chat.captured().size() >= 48000 * 4 / 2, 10000);
        const QByteArray heard = chat.captured().right(48000 * 4 / 2);
        QVERIFY2(qAbs(peak(heard) - 11585) < 1200, qPrintable(QString::number(peak(heard))));
        // Its pitch: the usual spacing of zero crossings, 24 frames for 1 kHz (a busy machine may drop
        // some of the audio on the way, which shortens the sound but not its spacing).
        QVector<int> spacing;
        int last = -1;
        for (int frame = 1; frame < heard.size() / 4; ++frame) {
            if ((samples(heard)[2 * frame - 2] < 0) != (samples(heard)[2 * frame] < 0)) {
                if (last >= 0)
                    spacing.append(frame - last);
                last = frame;
            }
        }
        QVERIFY(spacing.size() > 100);
        std::sort(spacing.begin(), spacing.end());
        QVERIFY2(qAbs(spacing.at(spacing.size() / 2) - 24) <= 1, qPrintable(QString::number(spacing.at(spacing.size() / 2))));
        capturer.stopCapture();
        feed.closeDevice();
    }
};

LUMEKO_TEST_MAIN(tst_AudioRouting)
#include "tst_audiorouting.moc"
