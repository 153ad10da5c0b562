// Start-up of lumekoMixwarden on the built-in machine, against a bare Qt program that only opens a
// QWebSocketServer on the same port, started side by side in one run (alternately, one at a time).
//
//   bench_startup [starts]     starts of each program, 20 by default
//
// For each start: the time from starting the process to "End of init!!!" in the program's log, and
// to port 24925 completing a WebSocket handshake. Prints the medians and the ratio of the two
// programs' times to the port. Each start of lumekoMixwarden has its own data, runtime and temp
// folders. The port must be free.
#include "benchprogram.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const quint16 kPort = 24925;

// Tries a WebSocket handshake until one succeeds; false after `timeoutMs`.
bool handshake(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        QWebSocket socket;
        bool connected = false;
        bool done = false;
        QObject::connect(&socket, &QWebSocket::connected, [&] { connected = done = true; });
        QObject::connect(&socket, &QWebSocket::disconnected, [&] { done = true; });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(kPort)));
        while (!done && t.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (connected) {
            socket.abort();
            return true;
        }
    }
    return false;
}

void stop(QProcess &p)
{
    p.terminate();
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(10000);
    }
}

struct Start {
    double initMs = -1;
    double portMs = -1;
};

Start startMixwarden()
{
    BenchProgram p;
    Start s;
    QElapsedTimer t;
    t.start();
    p.launch(BenchProgram::Output::Discarded);
    // The port first (the server listens just before the last start-up line), then the log line.
    if (handshake(60000))
        s.portMs = double(t.nsecsElapsed()) / 1e6;
    while (t.elapsed() < 60000) {
        if (p.log().contains(QStringLiteral("] Info: End of init!!!"))) {
            s.initMs = double(t.nsecsElapsed()) / 1e6;
            break;
        }
        QThread::usleep(200);
    }
    stop(p.process());
    return s;
}

double startBare(const QString &program)
{
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(program, {QString::number(kPort)});
    const double ms = handshake(60000) ? double(t.nsecsElapsed()) / 1e6 : -1;
    stop(p);
    return ms;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int starts = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    const QString bin = QCoreApplication::applicationDirPath();
    const QString bare = bin + QStringLiteral("/bench_startup_bare");

    std::vector<double> init, port, barePort;
    for (int i = 0; i < starts; ++i) {
        // Otherwise the handshake would reach whatever holds the port.
        if (!portIsFree(kPort)) {
            std::fprintf(stderr, "bench_startup: port %u is taken by another program\n", unsigned(kPort));
            return 1;
        }
        const Start s = startMixwarden();
        const double b = startBare(bare);
        if (s.initMs < 0 || s.portMs < 0 || b < 0) {
            std::fprintf(stderr, "bench_startup: start %d failed (is port %u free?)\n", i + 1, unsigned(kPort));
            return 1;
        }
        init.push_back(s.initMs);
        port.push_back(s.portMs);
        barePort.push_back(b);
    }
    std::printf("start-up, median of %d starts each\n", starts);
    std::printf("  lumekoMixwarden: \"End of init!!!\" %.1f ms, port %u accepting %.1f ms\n", median(init), unsigned(kPort),
                median(port));
    std::printf("  bare QWebSocketServer program: port %u accepting %.1f ms\n", unsigned(kPort), median(barePort));
    std::printf("  ratio (lumekoMixwarden / bare, to the port): %.2f\n", median(port) / median(barePort));
    return 0;
}
