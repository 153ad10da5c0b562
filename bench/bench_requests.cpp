// Requests through the whole program: lumekoMixwarden runs as a process of its own on its built-in
// machine (in a folder of its own), and a client measures it side by side with two anchors, each a
// process of its own too, so that all pay for the switch between processes:
//   - the bare echo (this benchmark run again with --echo): a QWebSocketServer that answers every
//     "getDeviceVolume" with the program's answer and does nothing else;
//   - the floor (bench_requests_floor): the same echo writing, for every request, the two log lines
//     the program writes, through the program's own message handler and logger, on the program's
//     event dispatcher. The goals are stated against the floor.
// It measures
//   - the round trip of "getDeviceVolume" to "didReceiveDeviceVolume" (the speakers),
//   - the round trip of "setDeviceVolume" followed by "getDeviceVolume" (a real change each time),
//   - sustained requests per second with 32 "getDeviceVolume" in flight, spread in turn over 1, 16
//     and 64 new connections, whose newest gets every answer; 16 and 64 also against the program's
//     own figure on one connection (and the floor's against its own), within each round.
// The round trips of the bare echo on a thread of the client's own process are printed for reference.
// Everything is measured in rounds, the program and its anchors one after the other within a round
// (their order turning round by round), and every ratio is taken within one round, so that a load
// that changes during the run moves the spread of the ratios, not the ratios themselves: each is
// printed with its lowest, median and highest over the rounds.
//
//   bench_requests [seconds] [samples] [rounds]   seconds per throughput figure in a round (1), round
//                                                 trips per figure (4000, spread over the rounds),
//                                                 rounds (5)
#include "benchecho.h"
#include "benchload.h"
#include "benchspread.h"
#include "benchprogram.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

namespace {

const QString kSpeakers = QStringLiteral("{0.0.0.00000000}.{962794af-82d8-4408-9c9c-31f9a89343ba}");

QString request(const QString &event, const QJsonObject &extra = {})
{
    QJsonObject payload{{QStringLiteral("deviceType"), QStringLiteral("outputDevice")},
                        {QStringLiteral("deviceName"), QStringLiteral("Speakers (Realtek(R) Audio)")},
                        {QStringLiteral("deviceID"), kSpeakers}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        payload.insert(it.key(), it.value());
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("event"), event}, {QStringLiteral("payload"), payload}})
                                 .toJson(QJsonDocument::Compact));
}

// One exchange at a time: the frames are sent, the time runs to the answer.
std::vector<qint64> roundTrips(QWebSocket &client, const QStringList &frames, int count)
{
    std::vector<qint64> samples;
    QElapsedTimer clock;
    QEventLoop loop;
    int remaining = count;
    int turn = 0;
    const auto send = [&] {
        clock.start();
        for (const QString &f : frames)
            client.sendTextMessage(QString(f).replace(QLatin1String("\"deviceVolume\":40"),
                                                      turn % 2 ? QLatin1String("\"deviceVolume\":41")
                                                               : QLatin1String("\"deviceVolume\":40")));
        ++turn;
    };
    const auto connection = QObject::connect(&client, &QWebSocket::textMessageReceived, &loop, [&](const QString &m) {
        if (!m.contains(QLatin1String("didReceiveDeviceVolume")))
            return;  // the program's notifications
        samples.push_back(clock.nsecsElapsed());
        if (--remaining == 0)
            loop.quit();
        else
            send();
    });
    send();
    loop.exec();
    QObject::disconnect(connection);
    return samples;
}

// Requests per second with `window` in flight, sent in turn on `count` new connections; the newest (the
// program's current client, and the echo's) receives every answer, and each answer sends the next
// request, until `seconds` have passed. The connections are closed again at the end.
double spreadThroughput(quint16 port, const QString &frame, int window, int count, double seconds)
{
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.push_back(std::make_unique<QWebSocket>());
        if (!connectClient(*sockets.back(), port))
            return 0;
    }
    QWebSocket &current = *sockets.back();
    QElapsedTimer clock;
    QEventLoop loop;
    qint64 answered = 0;
    int inFlight = 0;
    size_t next = 0;
    bool stopping = false;
    const auto send = [&] {
        sockets[next]->sendTextMessage(frame);
        next = (next + 1) % sockets.size();
        ++inFlight;
    };
    QObject::connect(&current, &QWebSocket::textMessageReceived, &loop, [&](const QString &m) {
        if (!m.contains(QLatin1String("didReceiveDeviceVolume")))
            return;
        ++answered;
        --inFlight;
        stopping = stopping || clock.elapsed() >= qint64(seconds * 1000);
        if (!stopping)
            send();
        else if (inFlight == 0)
            loop.quit();
    });
    QTimer::singleShot(qint64(seconds * 1000) + 30000, &loop, &QEventLoop::quit);
    clock.start();
    while (inFlight < window)
        send();
    loop.exec();
    const double rate = double(answered) / (double(clock.nsecsElapsed()) / 1e9);
    for (auto &socket : sockets)
        socket->close();
    QEventLoop settle;
    QTimer::singleShot(200, &settle, &QEventLoop::quit);
    settle.exec();
    return rate;
}


double median(std::vector<double> v)
{
    return spreadOf(std::move(v)).median;
}

QString spreadText(const Spread &s)
{
    return QStringLiteral("%1 %2 %3").arg(s.low, 5, 'f', 2).arg(s.median, 5, 'f', 2).arg(s.high, 5, 'f', 2);
}

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

// A server the client measures: its port, and a client connected to it for the round trips.
struct Target {
    quint16 port = 0;
    QWebSocket *client = nullptr;
};

// A process that prints "<port> <event dispatcher>" once it listens: the bare echo or the floor.
struct AnchorProcess {
    QProcess process;
    quint16 port = 0;
    QString dispatcher;
    QWebSocket client;

    bool start(const QString &program, const QStringList &arguments, const QProcessEnvironment &env)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setProcessEnvironment(env);
        process.start(program, arguments);
        if (!process.waitForReadyRead(10000))
            return false;
        const QStringList line = QString::fromLatin1(process.readLine()).trimmed().split(QLatin1Char(' '));
        port = quint16(line.value(0).toUInt());
        dispatcher = line.value(1);
        return port != 0 && connectClient(client, port);
    }
    ~AnchorProcess()
    {
        client.close();
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

// Lines of the log files in a folder that contain `text`.
int logLines(const QString &folder, const QString &text)
{
    int n = 0;
    QDir logs(folder);
    for (const QString &name : logs.entryList({QStringLiteral("log-*.txt")})) {
        QFile f(logs.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            n += QString::fromUtf8(f.readAll()).count(text);
    }
    return n;
}

int fail(const char *what)
{
    std::fprintf(stderr, "bench_requests: %s\n", what);
    return 1;
}

} // namespace

// The bare echo as a process: answers with the text of the file given, prints its port and event
// dispatcher, runs until killed.
int runEcho(const QString &answerFile)
{
    QFile f(answerFile);
    if (!f.open(QIODevice::ReadOnly))
        return 1;
    Echo echo(QString::fromUtf8(f.readAll()));
    const quint16 port = echo.listen();
    std::printf("%u %s\n", unsigned(port), QAbstractEventDispatcher::instance()->metaObject()->className());
    std::fflush(stdout);
    return port ? QCoreApplication::exec() : 1;
}

int main(int argc, char **argv)
{
    // The program runs Qt's Unix event dispatcher on the simulated machine; the bare echo runs the same
    // one (no thread starts before main here), so that the three differ only in what they do with a frame.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (argc > 2 && qstrcmp(argv[1], "--echo") == 0)
        return runEcho(QString::fromLocal8Bit(argv[2]));
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 ? std::max(0.2, QString::fromLocal8Bit(argv[1]).toDouble()) : 1.0;
    const int samples = argc > 2 ? std::max(100, QString::fromLocal8Bit(argv[2]).toInt()) : 4000;
    const int rounds = argc > 3 ? std::max(1, QString::fromLocal8Bit(argv[3]).toInt()) : 5;
    const int perRound = std::max(20, samples / rounds);

    // The program, in a folder of its own.
    BenchProgram program;
    program.launch(BenchProgram::Output::Forwarded);
    program.waitForListening(false);
    const quint16 port = program.port();
    QWebSocket client;
    if (port == 0 || !connectClient(client, port))
        return fail("the program did not start listening");

    const QString get = request(QStringLiteral("getDeviceVolume"));
    const QString set = request(QStringLiteral("setDeviceVolume"), {{QStringLiteral("deviceVolume"), 40}});
    // The program's answer, for the echoes to send back.
    QString answer;
    {
        QEventLoop loop;
        QObject::connect(&client, &QWebSocket::textMessageReceived, &loop, [&](const QString &m) {
            if (m.contains(QLatin1String("didReceiveDeviceVolume"))) {
                answer = m;
                loop.quit();
            }
        });
        client.sendTextMessage(get);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (answer.isEmpty())
        return fail("the program did not answer getDeviceVolume");

    QThread echoThread;
    echoThread.start();
    Echo *echo = new Echo(answer);
    echo->moveToThread(&echoThread);
    const auto stopEchoThread = [&] {
        QMetaObject::invokeMethod(echo, [echo] { delete echo; }, Qt::BlockingQueuedConnection);
        echoThread.quit();
        echoThread.wait();
    };
    quint16 echoPort = 0;
    QMetaObject::invokeMethod(echo, [&] { echoPort = echo->listen(); }, Qt::BlockingQueuedConnection);
    QWebSocket echoClient;
    if (!connectClient(echoClient, echoPort)) {
        stopEchoThread();
        return fail("cannot reach the echo thread");
    }

    // The bare echo and the floor, each in a process of its own; the floor logs in a folder of its own.
    QFile answerFile(program.folder() + QStringLiteral("/answer.json"));
    if (!answerFile.open(QIODevice::WriteOnly) || answerFile.write(answer.toUtf8()) < 0) {
        stopEchoThread();
        return fail("cannot write the echoes' answer");
    }
    answerFile.close();
    const QString floorData = program.folder() + QStringLiteral("/floor");
    QDir().mkpath(floorData);
    QProcessEnvironment floorEnv = QProcessEnvironment::systemEnvironment();
    floorEnv.insert(QStringLiteral("XDG_DATA_HOME"), floorData);
    auto bare = std::make_unique<AnchorProcess>();
    auto floor = std::make_unique<AnchorProcess>();
    if (!bare->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--echo"), answerFile.fileName()},
                     QProcessEnvironment::systemEnvironment()) ||
        !floor->start(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_requests_floor"),
                      {answerFile.fileName()}, floorEnv)) {
        stopEchoThread();
        return fail("cannot reach the bare echo or the floor");
    }
    const QString floorLogs = floorData + QStringLiteral("/lumeko/Mixwarden/logs");

    std::printf("requests through the program, against two anchors in processes of their own: the bare echo, and the\n"
                "floor (the echo writing the program's two log lines a request through its message handler and logger)\n");
    std::printf("  rounds: %d; event dispatchers: bare echo %s, floor %s\n", rounds, qPrintable(bare->dispatcher),
                qPrintable(floor->dispatcher));
    std::printf("  at the start: %s\n\n", qPrintable(loadNote()));

    // --- Round trips ---
    // The order within a round turns, so that none of them always goes first.
    enum { Program, Bare, Floor, Thread, kTargets };
    const Target targets[kTargets] = {
        {port, &client}, {bare->port, &bare->client}, {floor->port, &floor->client}, {echoPort, &echoClient}};
    for (const Target &t : targets)
        roundTrips(*t.client, {get}, samples / 4);  // warm-up
    struct RoundTrips {
        std::vector<qint64> all[kTargets];
        std::vector<double> toBare, toFloor;  // the program's p50 over the anchor's, one a round
    } gets, sets;
    const auto measureRound = [&](RoundTrips &into, const QStringList &frames, int round) {
        double p50[kTargets] = {};
        for (int i = 0; i < kTargets; ++i) {
            const int k = (i + round) % kTargets;
            const std::vector<qint64> s = roundTrips(*targets[k].client, frames, perRound);
            into.all[k].insert(into.all[k].end(), s.begin(), s.end());
            p50[k] = percentiles(s).p50;
        }
        if (p50[Bare] > 0)
            into.toBare.push_back(p50[Program] / p50[Bare]);
        if (p50[Floor] > 0)
            into.toFloor.push_back(p50[Program] / p50[Floor]);
    };
    for (int round = 0; round < rounds; ++round) {
        measureRound(gets, {get}, round);
        measureRound(sets, {set, get}, round);
    }
    const auto printRoundTrips = [&](const RoundTrips &r, const char *what, const char *programWhat) {
        Percentiles p[kTargets];
        for (int k = 0; k < kTargets; ++k)
            p[k] = percentiles(r.all[k]);
        std::printf("  %s\n", what);
        std::printf("    bare echo process                                %9.1f %9.1f\n", p[Bare].p50, p[Bare].p99);
        std::printf("    floor process, two log lines a request           %9.1f %9.1f\n", p[Floor].p50, p[Floor].p99);
        std::printf("    (bare echo thread in this process                %9.1f %9.1f)\n", p[Thread].p50, p[Thread].p99);
        std::printf("    program, %-40s%9.1f %9.1f\n", programWhat, p[Program].p50, p[Program].p99);
        const Spread toBare = spreadOf(r.toBare), toFloor = spreadOf(r.toFloor);
        std::printf("    program / bare echo                              %9.2f %9.2f   %s\n", p[Program].p50 / p[Bare].p50,
                    p[Program].p99 / p[Bare].p99, qPrintable(spreadText(toBare)));
        std::printf("    program / floor                                  %9.2f %9.2f   %s   goal <= 1.2 %s\n",
                    p[Program].p50 / p[Floor].p50, p[Program].p99 / p[Floor].p99, qPrintable(spreadText(toFloor)),
                    verdict(toFloor.median > 0 && toFloor.median <= 1.2));
    };
    std::printf("round trip, microseconds, %d each (%d a round)           p50       p99   p50 ratio by round:\n",
                perRound * rounds, perRound);
    std::printf("                                                                         lowest median highest\n");
    printRoundTrips(gets, "getDeviceVolume", "getDeviceVolume -> didReceiveDeviceVolume");
    printRoundTrips(sets, "setDeviceVolume + getDeviceVolume", "setDeviceVolume + getDeviceVolume");
    std::printf("  at the end: %s\n\n", qPrintable(loadNote()));
    client.close();
    echoClient.close();
    bare->client.close();
    floor->client.close();
    stopEchoThread();

    // --- Sustained, over 1, 16 and 64 new connections ---
    // The connections each figure opens take the current client's place, in the program and the echoes.
    const int counts[] = {1, 16, 64};
    constexpr int kCounts = int(std::size(counts));
    std::vector<double> rates[kCounts][3];
    std::vector<double> toBare[kCounts], toFloor[kCounts];
    for (int round = 0; round < rounds; ++round) {
        for (int c = 0; c < kCounts; ++c) {
            double rate[3] = {};
            for (int i = 0; i < 3; ++i) {
                const int k = (i + round) % 3;
                rate[k] = spreadThroughput(targets[k].port, get, 32, counts[c], seconds);
                rates[c][k].push_back(rate[k]);
            }
            if (rate[Bare] > 0)
                toBare[c].push_back(rate[Program] / rate[Bare]);
            if (rate[Floor] > 0)
                toFloor[c].push_back(rate[Program] / rate[Floor]);
        }
    }
    // Each count against one connection in the same round, for the program and for the floor.
    const auto toOne = [&](int c, int k) {
        std::vector<double> ratios;
        for (int round = 0; round < rounds; ++round)
            if (rates[0][k][size_t(round)] > 0)
                ratios.push_back(rates[c][k][size_t(round)] / rates[0][k][size_t(round)]);
        return spreadOf(ratios);
    };
    std::printf("sustained, requests/s, 32 in flight spread in turn over new connections, answers on the newest,\n"
                "%.1f s a figure, the median over %d rounds; ratio by round: lowest median highest\n",
                seconds, rounds);
    std::printf("  connections  bare echo      floor    program    program / bare echo    program / floor\n");
    for (int c = 0; c < kCounts; ++c) {
        const Spread b = spreadOf(toBare[c]), f = spreadOf(toFloor[c]);
        std::printf("  %11d %10.0f %10.0f %10.0f    %s      %s%s%s\n", counts[c], median(rates[c][Bare]),
                    median(rates[c][Floor]), median(rates[c][Program]), qPrintable(spreadText(b)), qPrintable(spreadText(f)),
                    c == 0 ? "   goal >= 0.5 " : "", c == 0 ? verdict(f.median >= 0.5) : "");
    }
    std::printf("  against one connection, in the same round    program / its 1      floor / its 1\n");
    for (int c = 1; c < kCounts; ++c)
        std::printf("  %11d %33s    %s     %s\n", counts[c], "", qPrintable(spreadText(toOne(c, Program))),
                    qPrintable(spreadText(toOne(c, Floor))));
    std::printf("  at the end: %s\n", qPrintable(loadNote()));
    std::printf("the floor logged %d requests (their \": end\" lines)\n", logLines(floorLogs, QStringLiteral(": end")));
    bare.reset();
    floor.reset();

    // The program's current client left with the last figure's connections: "quitApp" on a new one.
    // The frame leaves only while an event loop runs: wait for the program in one.
    QWebSocket last;
    if (connectClient(last, port)) {
        QEventLoop loop;
        QObject::connect(&program.process(), &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        last.sendTextMessage(QStringLiteral("{\"event\":\"quitApp\"}"));
        loop.exec();
    }
    if (program.process().state() != QProcess::NotRunning) {
        std::fprintf(stderr, "bench_requests: the program did not quit\n");
        program.process().kill();
        program.process().waitForFinished(5000);
    }
    return 0;
}
