// CPU of the running program, per thread: lumekoMixwarden runs as a process of its own on its
// built-in machine (in a folder of its own), and the bench reads each thread's run time from
// /proc/<pid>/task/<tid>/schedstat (nanoseconds on a CPU) over a window of wall time.
//
//   - idle: the start-up set of channels open (Aux, Chat, Gaming, Media and the microphone), nothing
//     playing. Measured side by side with the floor, bench_cpu_floor: as many threads as the program
//     has channel readers, on the same simulated machine and the same filters, each doing only what
//     a reader does when nothing is waiting (a ReadFile that returns 0 bytes, then a 1 ms sleep).
//   - busy: all seven channels added and aimed at the speakers and the headset, an application
//     playing a tone into each, and the headset's microphone, which hears a tone, aimed at the
//     Microphone channel.
//
// The simulated machine's own threads (their names start with "sim-": its audio engine, its
// notification lanes, the applications that play) run in the same process and are counted apart;
// everything else in the process is the system's. "runs/s" is how often a thread was put on a CPU.
//
//   bench_cpu [seconds]   seconds per phase (5)
#include "benchprogram.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QtEndian>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr quint16 kPort = 24925;
const QString kSpeakers = QStringLiteral("{0.0.0.00000000}.{962794af-82d8-4408-9c9c-31f9a89343ba}");
const QString kSpeakersName = QStringLiteral("Speakers (Realtek(R) Audio)");
const QString kHeadphones = QStringLiteral("{0.0.0.00000000}.{d9961fa4-24ec-447b-8dd3-e379dbb1d827}");
const QString kHeadphonesName = QStringLiteral("Headphones (USB Headset)");
const QString kMicrophone = QStringLiteral("{0.0.1.00000000}.{c899695f-25b7-41bd-ab8b-1cb43d26cf00}");
const QString kMicrophoneName = QStringLiteral("Microphone (USB Headset)");
const QString kReaderName = QStringLiteral("lumekoGetSpeake");  // the reader's class name, as Linux keeps it

struct Channel {
    const char *name;  // the endpoint's description
    const char *filter;
    int type;
    bool headset;  // aimed at the headset (44100 Hz, so resampled) rather than the speakers
    int hertz;
};

const Channel kChannels[] = {
    {"lumeko - Aux", "lumeko.Aux.WaveSpeaker", 1, false, 220},
    {"lumeko - Aux2", "lumeko.Aux2.WaveSpeaker", 2, false, 330},
    {"lumeko - Aux3", "lumeko.Aux3.WaveSpeaker", 3, true, 440},
    {"lumeko - Browser", "lumeko.Browser.WaveSpeaker", 4, false, 550},
    {"lumeko - Chat", "lumeko.Chat.WaveSpeaker", 5, true, 660},
    {"lumeko - Gaming", "lumeko.Game.WaveSpeaker", 6, true, 770},
    {"lumeko - Media", "lumeko.Media.WaveSpeaker", 7, false, 880},
};

// --- Threads and their CPU ------------------------------------------------------------------

struct ThreadTimes {
    QString name;
    qint64 runNs = 0;
    qint64 runs = 0;
};

QByteArray readProc(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QMap<long, ThreadTimes> snapshot(qint64 pid)
{
    QMap<long, ThreadTimes> out;
    const QString base = QStringLiteral("/proc/%1/task").arg(pid);
    static const long tick = sysconf(_SC_CLK_TCK);
    for (const QString &tid : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        ThreadTimes t;
        t.name = QString::fromUtf8(readProc(base + QLatin1Char('/') + tid + QStringLiteral("/comm"))).trimmed();
        const QList<QByteArray> sched = readProc(base + QLatin1Char('/') + tid + QStringLiteral("/schedstat")).split(' ');
        if (sched.size() >= 3) {
            t.runNs = sched[0].toLongLong();
            t.runs = sched[2].trimmed().toLongLong();
        } else {
            // Without schedstat: user and system time in clock ticks (fields 14 and 15, after the name).
            const QByteArray stat = readProc(base + QLatin1Char('/') + tid + QStringLiteral("/stat"));
            const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 12)
                t.runNs = (fields[11].toLongLong() + fields[12].toLongLong()) * 1000000000LL / tick;
        }
        if (!t.name.isEmpty())
            out.insert(tid.toLong(), t);
    }
    return out;
}

// What the thread waits in now, in a word.
QString waitsIn(qint64 pid, long tid)
{
    const QString wchan = QString::fromUtf8(readProc(QStringLiteral("/proc/%1/task/%2/wchan").arg(pid).arg(tid)));
    if (wchan.contains(QLatin1String("poll")))
        return QStringLiteral("event loop");
    if (wchan.contains(QLatin1String("futex")))
        return QStringLiteral("lock/condition");
    if (wchan.contains(QLatin1String("nanosleep")))
        return QStringLiteral("sleep");
    if (wchan.isEmpty() || wchan == QLatin1String("0"))
        return QStringLiteral("running");
    return wchan;
}

struct ThreadCpu {
    long tid = 0;
    QString name;
    double percent = 0;  // of one core
    double runsPerSecond = 0;
    QString waits;
};

struct Window {
    qint64 pid = 0;
    QMap<long, ThreadTimes> start;
    void begin(qint64 p)
    {
        pid = p;
        start = snapshot(pid);
    }
    std::vector<ThreadCpu> end(double wallSeconds) const
    {
        std::vector<ThreadCpu> out;
        const QMap<long, ThreadTimes> now = snapshot(pid);
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            const ThreadTimes before = start.value(it.key());
            ThreadCpu t;
            t.tid = it.key();
            t.name = it.value().name;
            t.percent = 100.0 * double(it.value().runNs - before.runNs) / (wallSeconds * 1e9);
            t.runsPerSecond = double(it.value().runs - before.runs) / wallSeconds;
            t.waits = waitsIn(pid, t.tid);
            out.push_back(t);
        }
        std::sort(out.begin(), out.end(), [](const ThreadCpu &a, const ThreadCpu &b) { return a.percent > b.percent; });
        return out;
    }
};

bool isSim(const ThreadCpu &t) { return t.name.startsWith(QLatin1String("sim-")); }

double sum(const std::vector<ThreadCpu> &threads, const std::function<bool(const ThreadCpu &)> &which)
{
    double s = 0;
    for (const ThreadCpu &t : threads)
        s += which(t) ? t.percent : 0;
    return s;
}

int count(const std::vector<ThreadCpu> &threads, const std::function<bool(const ThreadCpu &)> &which)
{
    return int(std::count_if(threads.begin(), threads.end(), which));
}

// By name and what they wait in: count, CPU, wake-ups.
void printGroups(const std::vector<ThreadCpu> &threads, const std::function<bool(const ThreadCpu &)> &which)
{
    struct Group {
        int n = 0;
        double percent = 0, runs = 0;
    };
    QMap<QString, Group> groups;
    for (const ThreadCpu &t : threads) {
        if (!which(t))
            continue;
        Group &g = groups[t.name + QStringLiteral(" (") + t.waits + QLatin1Char(')')];
        ++g.n;
        g.percent += t.percent;
        g.runs += t.runsPerSecond;
    }
    QList<QString> keys = groups.keys();
    std::sort(keys.begin(), keys.end(), [&](const QString &a, const QString &b) { return groups[a].percent > groups[b].percent; });
    for (const QString &k : keys)
        std::printf("    %-36s %3d   %7.3f %%   %8.0f runs/s\n", qPrintable(k), groups[k].n, groups[k].percent, groups[k].runs);
}

void printThreads(const std::vector<ThreadCpu> &threads, const std::function<bool(const ThreadCpu &)> &which,
                  double threshold)
{
    int hidden = 0;
    double hiddenPercent = 0;
    for (const ThreadCpu &t : threads) {
        if (!which(t))
            continue;
        if (t.percent < threshold) {
            ++hidden;
            hiddenPercent += t.percent;
            continue;
        }
        std::printf("    %-16s %7ld  %-15s %7.3f %%   %8.0f runs/s\n", qPrintable(t.name), t.tid, qPrintable(t.waits),
                    t.percent, t.runsPerSecond);
    }
    if (hidden)
        std::printf("    %d more below %.2f %%, together %.3f %%\n", hidden, threshold, hiddenPercent);
}

// --- The program's readers and recordings -----------------------------------------------------

int readerCount(qint64 pid)
{
    int n = 0;
    for (const ThreadTimes &t : snapshot(pid))
        n += t.name == kReaderName;
    return n;
}

int countOf(const QString &text, const QString &what)
{
    return text.count(what);
}

// The loudest sample of a 16-bit WAV file's data.
int peakOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray pcm = f.readAll().mid(44);
    int peak = 0;
    for (int i = 0; i + 1 < pcm.size(); i += 2)
        peak = std::max(peak, std::abs(int(qFromLittleEndian<qint16>(pcm.constData() + i))));
    return peak;
}

int fail(const char *what)
{
    std::fprintf(stderr, "bench_cpu: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 ? std::max(1.0, QString::fromLocal8Bit(argv[1]).toDouble()) : 5.0;
    const int windowMs = int(seconds * 1000);

    // The program's port: another program on it (a test, say) would make the program take another.
    bool portTaken = !portIsFree(kPort);
    for (int i = 0; portTaken && i < 60; ++i) {
        if (i == 0)
            std::printf("port %u is taken by another program: waiting up to 60 s for it\n", unsigned(kPort));
        QThread::sleep(1);
        portTaken = !portIsFree(kPort);
        if (!portTaken)
            std::printf("port %u is free again after %d s\n", unsigned(kPort), i + 1);
    }

    BenchProgram program;
    if (!program.start())
        return fail("the program did not start");
    if (portTaken || program.port() != kPort)
        std::printf("note: port %u was taken, the program listens on %u\n", unsigned(kPort), unsigned(program.port()));
    const qint64 pid = program.pid();

    // --- Idle, side by side with the floor ---
    if (!program.waitFor([&] { return readerCount(pid) == 4; }))
        return fail("the program did not start its four channel readers");
    QStringList floorFilters;
    const QJsonArray filters = program.control({QStringLiteral("driver")}).value(QStringLiteral("filters")).toArray();
    for (const Channel &c : kChannels) {
        for (const QJsonValue &f : filters) {
            if (f[QStringLiteral("filter")].toString() == QLatin1String(c.filter) && f[QStringLiteral("openHandles")].toInt() > 0)
                floorFilters << QStringLiteral("%1:%2").arg(QLatin1String(c.filter)).arg(c.type);
        }
    }
    const int readers = readerCount(pid);
    if (floorFilters.size() != readers)
        return fail("the channels whose filters are open do not match the readers");

    QProcess floor;
    floor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    floor.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_cpu_floor"), floorFilters);
    if (!floor.waitForReadyRead(30000) || !floor.readLine().startsWith("ready"))
        return fail("the floor did not start");

    pause(1000);  // start-up work settles
    // The whole window, and each second of it on its own: the spread of the ratio shows how much of a
    // difference is the machine's noise (other programs, where the threads happen to run).
    const auto system = [](const ThreadCpu &t) { return !isSim(t); };
    const auto floorReader = [](const ThreadCpu &t) { return t.name == QLatin1String("floorReader"); };
    Window idleProgram, idleFloor;
    QElapsedTimer wall;
    idleProgram.begin(pid);
    idleFloor.begin(floor.processId());
    wall.start();
    std::vector<double> ratios;
    const int seconds1 = std::max(1, int(seconds));
    for (int i = 0; i < seconds1; ++i) {
        Window program1, floor1;
        QElapsedTimer wall1;
        program1.begin(pid);
        floor1.begin(floor.processId());
        wall1.start();
        pause(windowMs / seconds1);
        const double w = double(wall1.nsecsElapsed()) / 1e9;
        const double f = sum(floor1.end(w), floorReader);
        if (f > 0)
            ratios.push_back(sum(program1.end(w), system) / f);
    }
    std::sort(ratios.begin(), ratios.end());
    const double idleWall = double(wall.nsecsElapsed()) / 1e9;
    const std::vector<ThreadCpu> idle = idleProgram.end(idleWall);
    const std::vector<ThreadCpu> floorThreads = idleFloor.end(idleWall);
    floor.closeWriteChannel();
    if (!floor.waitForFinished(10000))
        floor.kill();

    const auto reader = [](const ThreadCpu &t) { return t.name == kReaderName; };
    const auto otherSystem = [&](const ThreadCpu &t) { return system(t) && !reader(t); };
    const double idleSystem = sum(idle, system);
    const double floorCpu = sum(floorThreads, floorReader);
    const double idleReaders = sum(idle, reader);

    // --- Busy: seven channels and the microphone, routed and playing ---
    for (const char *optional : {"Aux2", "Aux3", "Browser"})
        program.send(QStringLiteral("addOutputDevice"), {{QStringLiteral("outputDeviceName"), QLatin1String(optional)}});
    if (!program.waitFor([&] { return program.events().filter(QStringLiteral("finishAddOutputDevice")).size() == 3; }) ||
        !program.waitFor([&] { return readerCount(pid) == 7; }))
        return fail("the program did not add the Aux2, Aux3 and Browser channels");
    for (const Channel &c : kChannels) {
        program.send(QStringLiteral("switchDevice"),
                     {{QStringLiteral("deviceType"), QStringLiteral("outputDevice")},
                      {QStringLiteral("routeDeviceName"), QStringLiteral("%1 (lumeko Virtual Audio Device)").arg(QLatin1String(c.name))},
                      {QStringLiteral("deviceName"), c.headset ? kHeadphonesName : kSpeakersName},
                      {QStringLiteral("deviceID"), c.headset ? kHeadphones : kSpeakers}});
    }
    if (!program.control({QStringLiteral("capture-tone"), kMicrophone, QStringLiteral("300"), QStringLiteral("50")})
             .value(QStringLiteral("ok"))
             .toBool())
        return fail("the microphone cannot be given a tone");
    program.send(QStringLiteral("switchDevice"),
                 {{QStringLiteral("deviceType"), QStringLiteral("inputDevice")},
                  {QStringLiteral("routeDeviceName"), QStringLiteral("lumeko - Microphone (lumeko Virtual Audio Device)")},
                  {QStringLiteral("deviceName"), kMicrophoneName},
                  {QStringLiteral("deviceID"), kMicrophone}});
    if (!program.waitFor([&] {
            const QString log = program.log();
            return countOf(log, QStringLiteral("onSwitchOutputDevice() : end")) >= 7 &&
                   countOf(log, QStringLiteral("onSwitchInputDevice() : end")) >= 1;
        }))
        return fail("the program did not route the channels and the microphone");
    for (const Channel &c : kChannels) {
        const QJsonObject answer =
            program.control({QStringLiteral("play-tone"), QLatin1String(c.name), QString::number(c.hertz), QStringLiteral("30")});
        if (!answer.value(QStringLiteral("ok")).toBool())
            return fail("an application cannot play into a channel");
    }

    pause(1000);
    Window busyProgram;
    busyProgram.begin(pid);
    wall.start();
    pause(windowMs);
    const std::vector<ThreadCpu> busy = busyProgram.end(double(wall.nsecsElapsed()) / 1e9);

    // That it played: half a second of the speakers, the headset and the Microphone channel.
    const QStringList recorded{QStringLiteral("Speakers"), QStringLiteral("Headphones"), QStringLiteral("render:lumeko - Microphone")};
    for (int i = 0; i < recorded.size(); ++i)
        program.control({QStringLiteral("record"), recorded[i], QStringLiteral("heard%1.wav").arg(i)});
    pause(500);
    QStringList heard;
    for (int i = 0; i < recorded.size(); ++i) {
        program.control({QStringLiteral("record-stop"), QStringLiteral("heard%1.wav").arg(i)});
        heard << QStringLiteral("%1 peak %2").arg(recorded[i].section(QLatin1Char(':'), -1))
                     .arg(peakOf(program.folder() + QStringLiteral("/heard%1.wav").arg(i)));
    }
    program.control({QStringLiteral("play-stop")});
    if (!program.quit())
        std::fprintf(stderr, "bench_cpu: the program did not end after quitApp\n");

    // --- The figures ---
    std::printf("CPU of the running program, %% of one core (run time / wall time), %.1f s a phase\n\n", seconds);
    std::printf("idle: the start-up channels open (%d readers), nothing playing\n", readers);
    std::printf("  program, the system's own threads (%d)            %7.3f %%\n", count(idle, system), idleSystem);
    double floorRuns = 0;
    for (const ThreadCpu &t : floorThreads)
        floorRuns += floorReader(t) ? t.runsPerSecond : 0;
    std::printf("  floor, %d threads: empty ReadFile + 1 ms sleep      %7.3f %%   %8.0f runs/s\n",
                count(floorThreads, floorReader), floorCpu, floorRuns);
    std::printf("  ratio %.2f (goal <= 1.3); second by second: lowest %.2f, median %.2f, highest %.2f\n",
                floorCpu > 0 ? idleSystem / floorCpu : 0.0, ratios.empty() ? 0.0 : ratios.front(),
                ratios.empty() ? 0.0 : ratios[ratios.size() / 2], ratios.empty() ? 0.0 : ratios.back());
    std::printf("  where it goes, the system's threads by name (what they wait in now):\n");
    printGroups(idle, system);
    std::printf("  above the floor: %.3f %%: the readers %+.3f %%, the other threads %.3f %%\n", idleSystem - floorCpu,
                idleReaders - floorCpu, sum(idle, otherSystem));
    std::printf("  the simulated machine's threads (apart): program %.3f %%, floor %.3f %% (its own machine), floor's main "
                "thread %.3f %%\n",
                sum(idle, isSim), sum(floorThreads, isSim),
                sum(floorThreads, [&](const ThreadCpu &t) { return !isSim(t) && !floorReader(t); }));
    printGroups(idle, isSim);

    std::printf("\nbusy: seven channels and the microphone routed and playing (%s)\n", qPrintable(heard.join(QStringLiteral(", "))));
    std::printf("  program, the system's own threads (%d)            %7.3f %%   (the readers %.3f %%)\n", count(busy, system),
                sum(busy, system), sum(busy, reader));
    std::printf("  by thread:\n");
    printThreads(busy, system, 0.05);
    std::printf("  by name (what they wait in now):\n");
    printGroups(busy, system);
    std::printf("  the simulated machine's threads (apart)           %7.3f %%\n", sum(busy, isSim));
    printThreads(busy, isSim, 0.05);
    std::printf("\nQThread waiting in a lock/condition: the players' render loops and the microphone's capture loop,\n"
                "which wait on the machine's events; in an event loop: the object threads (the players' play slot, the\n"
                "capturer's packets). The system's threads include the simulated machine's work inside the Windows\n"
                "calls they make (the WASAPI calls and their trace, the driver's reads).\n");
    return 0;
}
