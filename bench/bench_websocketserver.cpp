// Round trip and throughput of the protocol server, against a bare QWebSocketServer that echoes every text
// frame (the floor: what the WebSocket layer alone costs on this machine).
//
//   bench_websocketserver [seconds]     seconds of sustained load per throughput figure, 3 by default
//
// Client and server share one thread and one event loop, in both set-ups alike.
#include "benchclient.h"
#include "websocketserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

const QString kHeartbeat = QStringLiteral("{\"event\":\"heartbeat\"}");
const QString kGetVolume = QStringLiteral(
    "{\"event\":\"getDeviceVolume\",\"payload\":{\"deviceName\":\"Speakers\",\"deviceID\":\"{0.0.0.00000000}.{a}\"}}");

// One request at a time: the time from sending to the answer's arrival, per request.
std::vector<qint64> roundTrips(QWebSocket &client, const QString &request, int count)
{
    std::vector<qint64> samples;
    samples.reserve(size_t(count));
    QElapsedTimer clock;
    QEventLoop loop;
    int remaining = count;
    const auto connection = QObject::connect(&client, &QWebSocket::textMessageReceived, &loop, [&](const QString &) {
        samples.push_back(clock.nsecsElapsed());
        if (--remaining == 0) {
            loop.quit();
            return;
        }
        clock.start();
        client.sendTextMessage(request);
    });
    clock.start();
    client.sendTextMessage(request);
    loop.exec();
    QObject::disconnect(connection);
    return samples;
}

// Requests per second with a window of requests in flight, for the given time.
double throughput(QWebSocket &client, const QString &request, int window, double seconds)
{
    QElapsedTimer clock;
    QEventLoop loop;
    qint64 answered = 0;
    bool stopping = false;
    int inFlight = 0;
    const auto connection = QObject::connect(&client, &QWebSocket::textMessageReceived, &loop, [&](const QString &) {
        ++answered;
        --inFlight;
        if (!stopping && clock.elapsed() >= qint64(seconds * 1000))
            stopping = true;
        if (!stopping) {
            client.sendTextMessage(request);
            ++inFlight;
        } else if (inFlight == 0) {
            loop.quit();
        }
    });
    clock.start();
    for (int i = 0; i < window; ++i, ++inFlight)
        client.sendTextMessage(request);
    loop.exec();
    const double elapsed = double(clock.nsecsElapsed()) / 1e9;
    QObject::disconnect(connection);
    return double(answered) / elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::max(0.5, QString::fromLocal8Bit(argv[1]).toDouble()) : 3.0;
    const int warmUp = 2000;
    const int samples = 20000;
    const int window = 32;

    // The floor: a bare server that echoes every text frame.
    QWebSocketServer echo(QStringLiteral("echo"), QWebSocketServer::NonSecureMode);
    if (!echo.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "echo server cannot listen\n");
        return 1;
    }
    QObject::connect(&echo, &QWebSocketServer::newConnection, [&echo] {
        QWebSocket *socket = echo.nextPendingConnection();
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                         [socket](const QString &message) { socket->sendTextMessage(message); });
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    });

    // The protocol server, with a handler that answers a volume request at once, as the controller does.
    WebSocketServer server;
    if (!server.startListen(0)) {
        std::fprintf(stderr, "protocol server cannot listen\n");
        return 1;
    }
    QObject::connect(&server, &WebSocketServer::sigGetDeviceVolume, &server,
                     [&server](const QString &name, const QString &id) { server.didReceiveDeviceVolume(name, id, 35); });

    QWebSocket echoClient;
    QWebSocket client;
    if (!connectClient(echoClient, echo.serverPort()) || !connectClient(client, server.serverPort())) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }

    roundTrips(echoClient, kHeartbeat, warmUp);
    roundTrips(client, kHeartbeat, warmUp);
    roundTrips(client, kGetVolume, warmUp);

    // Interleaved in rounds, so that a change in the machine's load hits every set-up alike.
    std::vector<qint64> echoHeartbeat, echoVolume, heartbeat, volume;
    const int rounds = 10;
    for (int r = 0; r < rounds; ++r) {
        const auto append = [](std::vector<qint64> &to, const std::vector<qint64> &from) {
            to.insert(to.end(), from.begin(), from.end());
        };
        append(echoHeartbeat, roundTrips(echoClient, kHeartbeat, samples / rounds));
        append(heartbeat, roundTrips(client, kHeartbeat, samples / rounds));
        append(echoVolume, roundTrips(echoClient, kGetVolume, samples / rounds));
        append(volume, roundTrips(client, kGetVolume, samples / rounds));
    }

    const Percentiles eh = percentiles(echoHeartbeat), ev = percentiles(echoVolume);
    const Percentiles h = percentiles(heartbeat), v = percentiles(volume);
    std::printf("round trip, %d requests each, microseconds        p50       p99\n", samples);
    std::printf("  bare echo, heartbeat-sized frame            %9.1f %9.1f\n", eh.p50, eh.p99);
    std::printf("  server, heartbeat                           %9.1f %9.1f\n", h.p50, h.p99);
    std::printf("  bare echo, volume-request frame             %9.1f %9.1f\n", ev.p50, ev.p99);
    std::printf("  server, getDeviceVolume -> event            %9.1f %9.1f\n", v.p50, v.p99);
    std::printf("ratio to the bare echo                              p50       p99\n");
    std::printf("  heartbeat                                   %9.2f %9.2f\n", h.p50 / eh.p50, h.p99 / eh.p99);
    std::printf("  getDeviceVolume -> event                    %9.2f %9.2f\n", v.p50 / ev.p50, v.p99 / ev.p99);

    const double echoRate = throughput(echoClient, kGetVolume, window, seconds);
    const double heartbeatRate = throughput(client, kHeartbeat, window, seconds);
    const double volumeRate = throughput(client, kGetVolume, window, seconds);
    std::printf("sustained, %d in flight, %.1f s each                 requests/s\n", window, seconds);
    std::printf("  bare echo, volume-request frame             %12.0f\n", echoRate);
    std::printf("  server, heartbeat                           %12.0f\n", heartbeatRate);
    std::printf("  server, getDeviceVolume -> event            %12.0f\n", volumeRate);
    return 0;
}
