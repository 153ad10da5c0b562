// Requests through the whole program: lumekoMixwarden runs as a process of its own on its built-in
// machine (in a folder of its own), and a client measures, side by side with a bare QWebSocketServer
// echo that answers with frames of the same sizes, also in a process of its own (this benchmark run
// again with --echo), so that both pay for the switch between processes; the figures of an echo on a
// thread of the client's own process are printed beside them for reference:
//   - the round trip of "getDeviceVolume" to "didReceiveDeviceVolume" (the speakers),
//   - the round trip of "setDeviceVolume" followed by "getDeviceVolume" (a real change each time),
//   - sustained requests per second with 32 "getDeviceVolume" in flight,
//   - the same spread in turn over 16 and 64 connections, whose newest gets every answer.
//
//   bench_requests [seconds] [samples]   seconds per throughput figure (3), round trips per figure (4000)
#include "benchprogram.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <atomic>
#include <cstdio>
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

// Answers every getDeviceVolume frame with `answer`, and nothing else: the floor of the same traffic.
class Echo : public QObject {
public:
    // The server is a child, so that it moves to the echo's thread with it.
    explicit Echo(const QString &answer)
        : m_answer(answer), m_server(QStringLiteral("echo"), QWebSocketServer::NonSecureMode, this)
    {
        connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            QWebSocket *socket = m_server.nextPendingConnection();
            connect(socket, &QWebSocket::textMessageReceived, socket, [this, socket](const QString &message) {
                if (message.contains(QLatin1String("\"getDeviceVolume\"")))
                    socket->sendTextMessage(m_answer);
            });
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        });
    }
    quint16 listen()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        return m_server.serverPort();
    }

private:
    QString m_answer;
    QWebSocketServer m_server;
};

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

double throughput(QWebSocket &client, const QString &frame, int window, double seconds)
{
    QElapsedTimer clock;
    QEventLoop loop;
    qint64 answered = 0;
    int inFlight = 0;
    bool stopping = false;
    const auto connection = QObject::connect(&client, &QWebSocket::textMessageReceived, &loop, [&](const QString &m) {
        if (!m.contains(QLatin1String("didReceiveDeviceVolume")))
            return;
        ++answered;
        --inFlight;
        stopping = stopping || clock.elapsed() >= qint64(seconds * 1000);
        if (!stopping) {
            client.sendTextMessage(frame);
            ++inFlight;
        } else if (inFlight == 0) {
            loop.quit();
        }
    });
    clock.start();
    for (; inFlight < window; ++inFlight)
        client.sendTextMessage(frame);
    loop.exec();
    QObject::disconnect(connection);
    return double(answered) / (double(clock.nsecsElapsed()) / 1e9);
}

// As throughput(), with the requests sent in turn on `count` new connections; the newest, the program's
// current client, receives every answer. The connections are closed again at the end.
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

} // namespace

// The echo as a process: answers with the text of the file given, prints its port, runs until killed.
int runEcho(const QString &answerFile)
{
    QFile f(answerFile);
    if (!f.open(QIODevice::ReadOnly))
        return 1;
    Echo echo(QString::fromUtf8(f.readAll()));
    const quint16 port = echo.listen();
    std::printf("%u\n", unsigned(port));
    std::fflush(stdout);
    return port ? QCoreApplication::exec() : 1;
}

int main(int argc, char **argv)
{
    // The program runs Qt's Unix event dispatcher on the simulated machine; the echo runs the same one,
    // so that the two differ only in what they do with a frame.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (argc > 2 && qstrcmp(argv[1], "--echo") == 0)
        return runEcho(QString::fromLocal8Bit(argv[2]));
    const double seconds = argc > 1 ? std::max(0.5, QString::fromLocal8Bit(argv[1]).toDouble()) : 3.0;
    const int samples = argc > 2 ? std::max(100, QString::fromLocal8Bit(argv[2]).toInt()) : 4000;

    // The program, in a folder of its own.
    BenchProgram program;
    program.launch(BenchProgram::Output::Forwarded);
    program.waitForListening(false);
    const quint16 port = program.port();
    QWebSocket client;
    if (port == 0 || !connectClient(client, port)) {
        std::fprintf(stderr, "the program did not start listening\n");
        return 1;
    }

    const QString get = request(QStringLiteral("getDeviceVolume"));
    const QString set = request(QStringLiteral("setDeviceVolume"), {{QStringLiteral("deviceVolume"), 40}});
    // The program's answer, for the echo to send back.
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

    QThread echoThread;
    echoThread.start();
    Echo *echo = new Echo(answer);
    echo->moveToThread(&echoThread);
    quint16 echoPort = 0;
    QMetaObject::invokeMethod(echo, [&] { echoPort = echo->listen(); }, Qt::BlockingQueuedConnection);
    QWebSocket echoClient;
    if (!connectClient(echoClient, echoPort)) {
        std::fprintf(stderr, "cannot reach the echo\n");
        program.process().kill();
        echoThread.quit();
        echoThread.wait();
        return 1;
    }

    // The same echo in a process of its own.
    QFile answerFile(program.folder() + QStringLiteral("/answer.json"));
    if (!answerFile.open(QIODevice::WriteOnly) || answerFile.write(answer.toUtf8()) < 0) {
        std::fprintf(stderr, "cannot write the echo's answer\n");
        return 1;
    }
    answerFile.close();
    QProcess echoProcess;
    echoProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    echoProcess.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--echo"), answerFile.fileName()});
    quint16 processEchoPort = 0;
    if (echoProcess.waitForReadyRead(10000))
        processEchoPort = quint16(QString::fromLatin1(echoProcess.readLine()).trimmed().toUInt());
    QWebSocket processEchoClient;
    if (processEchoPort == 0 || !connectClient(processEchoClient, processEchoPort)) {
        std::fprintf(stderr, "cannot reach the echo process\n");
        return 1;
    }

    roundTrips(client, {get}, samples / 4);
    roundTrips(processEchoClient, {get}, samples / 4);
    roundTrips(echoClient, {get}, samples / 4);
    std::vector<qint64> eGet, pGet, eSet, pSet, tGet, tSet;
    const auto append = [](std::vector<qint64> &to, const std::vector<qint64> &from) { to.insert(to.end(), from.begin(), from.end()); };
    for (int round = 0; round < 10; ++round) {
        append(eGet, roundTrips(processEchoClient, {get}, samples / 10));
        append(tGet, roundTrips(echoClient, {get}, samples / 10));
        append(pGet, roundTrips(client, {get}, samples / 10));
        append(eSet, roundTrips(processEchoClient, {set, get}, samples / 10));
        append(tSet, roundTrips(echoClient, {set, get}, samples / 10));
        append(pSet, roundTrips(client, {set, get}, samples / 10));
    }
    const Percentiles eg = percentiles(eGet), pg = percentiles(pGet), es = percentiles(eSet), ps = percentiles(pSet);
    const Percentiles tg = percentiles(tGet), ts = percentiles(tSet);
    std::printf("round trip, %d each, microseconds                         p50       p99   ratio p50  ratio p99  (goal <= 1.2)\n", samples);
    std::printf("  echo process, getDeviceVolume-sized frames         %9.1f %9.1f\n", eg.p50, eg.p99);
    std::printf("  (echo thread in this process                       %9.1f %9.1f)\n", tg.p50, tg.p99);
    std::printf("  program, getDeviceVolume -> didReceiveDeviceVolume %9.1f %9.1f   %8.2f   %8.2f\n", pg.p50, pg.p99,
                pg.p50 / eg.p50, pg.p99 / eg.p99);
    std::printf("  echo process, set + get frames                     %9.1f %9.1f\n", es.p50, es.p99);
    std::printf("  (echo thread in this process                       %9.1f %9.1f)\n", ts.p50, ts.p99);
    std::printf("  program, setDeviceVolume + getDeviceVolume         %9.1f %9.1f   %8.2f   %8.2f\n", ps.p50, ps.p99,
                ps.p50 / es.p50, ps.p99 / es.p99);
    const double echoRate = throughput(processEchoClient, get, 32, seconds);
    const double threadEchoRate = throughput(echoClient, get, 32, seconds);
    const double programRate = throughput(client, get, 32, seconds);
    std::printf("sustained, 32 in flight, %.1f s each, requests/s\n", seconds);
    std::printf("  echo process %10.0f   (echo thread %10.0f)   program %10.0f   ratio %.2f (goal >= 0.5)\n", echoRate,
                threadEchoRate, programRate, programRate / echoRate);
    // Last, as the connections it opens take the current client's place.
    std::printf("sustained, 32 in flight spread in turn over connections, answers on the newest, requests/s\n");
    std::printf("  1 connection %10.0f\n", programRate);
    for (const int count : {16, 64})
        std::printf("  %d connections %9.0f\n", count, spreadThroughput(port, get, 32, count, seconds));
    processEchoClient.close();
    echoProcess.kill();
    echoProcess.waitForFinished(5000);

    // The frame leaves only while an event loop runs: wait for the program in one.
    {
        QEventLoop loop;
        QObject::connect(&program.process(), &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        client.sendTextMessage(QStringLiteral("{\"event\":\"quitApp\"}"));
        loop.exec();
    }
    if (program.process().state() != QProcess::NotRunning) {
        std::fprintf(stderr, "the program did not quit\n");
        program.process().kill();
        program.process().waitForFinished(5000);
    }
    QMetaObject::invokeMethod(echo, [echo] { delete echo; }, Qt::BlockingQueuedConnection);
    echoThread.quit();
    echoThread.wait();
    return 0;
}
