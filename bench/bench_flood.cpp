// A request flood against the running program: lumekoMixwarden runs as a process of its own on its
// built-in machine (in a folder of its own), and many local clients send "getDeviceVolume" as fast as
// the connection takes it, for a bounded time, on the loopback address only. Measured:
//   - the program's resident memory (VmRSS) idle, at its peak during the flood, and after it;
//   - a new client in the middle of the flood: from its connect to the answer of its first heartbeat;
//   - a new client once the flood has stopped (the flooders stay connected and read, but send no more):
//     from the flood's end to the answer of that client's first heartbeat;
//   - how many requests the flooders' sockets took (the headline rate: not what was served), and how many
//     answers came back to them.
// Every wait is bounded (30 s), and the program is ended at the end whatever happened.
//
// With "heartbeat" as the third argument the flood is of heartbeats instead, which reach nothing beyond the
// protocol server: the simulated machine keeps a record of every call made to it (at most 200,000), and
// the volume requests' records are part of the memory figures.
//
//   bench_flood [seconds] [clients] [getDeviceVolume|heartbeat]
//       length of the flood (10, at most 60), flooding clients (50, at most 200), the request (getDeviceVolume)
//
// "unread": a client that sends heartbeats as fast as the connection takes them and never reads, for
// `seconds` (60), first alone and then, in a program of its own, beside ten connections that flood
// "getDeviceVolume" (connected before it, so that it is the current client). Measured: the resident
// memory idle, at its peak during those seconds and at their end, at its peak in the 5 s after a new
// client was answered, and once every client is gone; and how long the new client, connected at the end
// of those seconds, waits from its connect to its first answer ("getSystemUUID", since the heartbeats'
// answers go to it too). A run stops early when the memory has grown by 3 GB.
//
//   bench_flood unread [seconds]
//
// "pings": a client that sends pings with 125 bytes of payload as fast as the connection takes them and
// never reads, for `seconds` (60), first as the current client and then, in a program of its own, as an
// older connection (a client that reads and sends nothing connects after it and is the current client).
// Measured as for "unread"; the new client asks with a heartbeat.
//
//   bench_flood pings [seconds]
//
// "largeframe": a connection that sends, in one write, a 3 MB frame (a padded heartbeat) and then 300,000
// "getDeviceVolume"; a client connected before it waits for the large frame's answer (or, without it, for
// the first volume answer) and then sends a heartbeat. Measured, with and without the large frame: how
// many of the flood's requests are answered before that heartbeat, and how long its answer takes.
//
//   bench_flood largeframe
//
// "connections": many connections that each hold what they can, for `seconds` (15), in a program of its
// own: 120 and then 500 that send pings of 125 bytes as fast as the connection takes them and never read,
// and 120 and 500 that each send all but the last byte of a 4,000,000-byte frame. Measured: the resident
// memory idle, at its peak and once every connection has been gone for 3 s; a new client's wait for its
// heartbeat's answer, once a second throughout (the longest), and how many connections the program
// closed.
//
//   bench_flood connections [seconds]
//
// "fdlimit": the program at a descriptor limit of 1024 (its soft and hard limit), and 1100 connections
// that never send the WebSocket handshake, each opened again once the program has closed it, for
// `seconds` (15). Measured: the program's CPU time over those seconds (per cent of one core), and a new
// client's wait for its heartbeat's answer, once a second throughout (the longest, and how many came).
//
//   bench_flood fdlimit [seconds]
//
// The bench raises its own soft descriptor limit to its hard limit for these (it holds 1,100 sockets).
#include "benchprogram.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

const QByteArray kVolumeRequest = QByteArrayLiteral(
    "{\"event\":\"getDeviceVolume\",\"payload\":{\"deviceType\":\"outputDevice\",\"deviceName\":\"Speakers "
    "(Realtek(R) Audio)\",\"deviceID\":\"{0.0.0.00000000}.{962794af-82d8-4408-9c9c-31f9a89343ba}\"}}");
const QString kHeartbeat = QStringLiteral("{\"event\":\"heartbeat\"}");

// One masked client frame, a text frame unless another opcode is given.
QByteArray clientFrame(const QByteArray &payload, char opcode = 0x1)
{
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    QByteArray frame;
    frame.append(char(0x80 | opcode));
    if (payload.size() < 126) {
        frame.append(char(0x80 | payload.size()));
    } else if (payload.size() <= 0xffff) {
        frame.append(char(0x80 | 126));
        frame.append(char((payload.size() >> 8) & 0xff));
        frame.append(char(payload.size() & 0xff));
    } else {
        frame.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((quint64(payload.size()) >> shift) & 0xff));
    }
    frame.append(reinterpret_cast<const char *>(mask), 4);
    for (int i = 0; i < payload.size(); ++i)
        frame.append(char(payload.at(i) ^ char(mask[i % 4])));
    return frame;
}

// The program's resident memory in MB, 0 when it cannot be read.
double residentMb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB")).match(QString::fromLatin1(f.readAll()));
    return m.hasMatch() ? m.captured(1).toDouble() / 1024.0 : 0;
}

// A plain socket connected to the program and upgraded: the descriptor, non-blocking, or -1. The bytes
// that came after the handshake's answer are added to `received`.
int openRaw(quint16 port, std::atomic<qint64> &received)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const QByteArray handshake = QByteArrayLiteral(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QByteArray reply;
    if (::send(fd, handshake.constData(), size_t(handshake.size()), MSG_NOSIGNAL) != handshake.size()) {
        ::close(fd);
        return -1;
    }
    char buffer[4096];
    while (!reply.contains("\r\n\r\n")) {
        pollfd p{fd, POLLIN, 0};
        const ssize_t n = ::poll(&p, 1, 30000) > 0 ? ::recv(fd, buffer, sizeof(buffer), 0) : -1;
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        reply.append(buffer, int(n));
    }
    if (!reply.startsWith("HTTP/1.1 101")) {
        ::close(fd);
        return -1;
    }
    received += reply.size() - (reply.indexOf("\r\n\r\n") + 4);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// A client that floods on a plain socket of its own thread: handshake, then the same request again and
// again for as long as `sending` holds (or the burst once, without `repeat`), reading and dropping whatever
// comes back unless `reads` is false; it stays connected until `stop`.
struct Flooder {
    std::atomic<qint64> sentBytes{0};
    std::atomic<qint64> receivedBytes{0};
    // The whole frames among what came back: one for each answer.
    std::atomic<qint64> receivedFrames{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> failed{false};
    std::thread thread;

    void run(quint16 port, const QByteArray &burst, const std::atomic<bool> &sending, const std::atomic<bool> &stop,
             bool repeat = true, bool reads = true)
    {
        const int fd = openRaw(port, receivedBytes);
        if (fd < 0) {
            failed = true;
            return;
        }
        connected = true;
        char buffer[65536];
        qsizetype offset = 0;
        bool sentOnce = false;
        // How much of the frame being received is still to come, its header included once it is known.
        QByteArray header;
        qint64 payloadLeft = 0;
        const auto countFrames = [&](const char *data, qint64 n) {
            while (n > 0) {
                if (payloadLeft > 0) {
                    const qint64 take = std::min(n, payloadLeft);
                    payloadLeft -= take;
                    data += take;
                    n -= take;
                    if (payloadLeft == 0)
                        ++receivedFrames;
                    continue;
                }
                header.append(*data++);
                --n;
                if (header.size() < 2)
                    continue;
                const int length = uchar(header.at(1)) & 0x7f;
                const int size = length == 127 ? 10 : length == 126 ? 4 : 2;
                if (header.size() < size)
                    continue;
                qint64 payload = length;
                if (length >= 126) {
                    payload = 0;
                    for (int i = 2; i < size; ++i)
                        payload = (payload << 8) | uchar(header.at(i));
                }
                header.clear();
                payloadLeft = payload;
                if (payload == 0)
                    ++receivedFrames;
            }
        };
        while (!stop.load()) {
            const bool send = sending.load() && !sentOnce;
            pollfd p{fd, short((reads ? POLLIN : 0) | (send ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 20) < 0)
                break;
            if (p.revents & (POLLERR | POLLHUP))
                break;
            if (p.revents & POLLIN) {
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                if (n == 0)
                    break;
                if (n > 0) {
                    receivedBytes += n;
                    countFrames(buffer, n);
                }
            }
            if (send && (p.revents & POLLOUT)) {
                const ssize_t n = ::send(fd, burst.constData() + offset, size_t(burst.size() - offset), MSG_NOSIGNAL);
                if (n > 0) {
                    sentBytes += n;
                    offset = (offset + n) % burst.size();
                    sentOnce = !repeat && offset == 0;
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    break;
                }
            }
        }
        ::close(fd);
    }
};

// Connects a new Qt client and measures, from `since`, the time to the answer of its first heartbeat
// (seconds; negative when there was none within 30 s). While heartbeats flood, whose answers this client
// gets too, it asks for the system's id instead.
double heartbeatAnswered(quint16 port, const QElapsedTimer &since, bool heartbeats = false)
{
    QWebSocket client;
    if (!connectClient(client, port))
        return -1;
    QEventLoop loop;
    bool answered = false;
    QObject::connect(&client, &QWebSocket::textMessageReceived, &loop, [&](const QString &m) {
        if (heartbeats ? m.startsWith(QLatin1String("{\"event\":\"didReceiveSystemUUID\"")) : m == kHeartbeat) {
            answered = true;
            loop.quit();
        }
    });
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    client.sendTextMessage(heartbeats ? QStringLiteral("{\"event\":\"getSystemUUID\"}") : kHeartbeat);
    loop.exec();
    const double seconds = double(since.nsecsElapsed()) / 1e9;
    client.abort();
    return answered ? seconds : -1;
}

// Starts the program for a measured run: listening, a heartbeat answered, then a second at rest, after
// which its resident memory is the run's idle figure. False (said on standard error) when it did not serve.
bool launchIdle(BenchProgram &program, double *idle)
{
    program.launch(BenchProgram::Output::Forwarded);
    if (!program.waitForListening(true)) {
        std::fprintf(stderr, "the program did not start listening\n");
        return false;
    }
    if (heartbeatAnswered(program.port(), QElapsedTimer()) == -1) {
        std::fprintf(stderr, "no heartbeat answer before the run\n");
        return false;
    }
    pause(1000);
    *idle = residentMb(program.pid());
    return true;
}

// What a client that never reads sends: heartbeats (their answers wait for it as the current client),
// or pings (their pongs wait for it, as the current client or as an older connection).
enum class UnreadSends { Heartbeats, Pings, PingsFromOlder };

// What one run of a client that never reads gave.
struct UnreadFigures {
    double idle = 0;
    double peak = 0;       // during the run
    double end = 0;        // at its end
    double peakAfter = 0;  // from the new client's connect to 5 s after its answer
    double closed = 0;     // every client gone for 2 s
    double answer = -1;    // the new client's wait, from its connect
    double seconds = 0;    // how long the run lasted
    qint64 sent = 0;       // bytes the client that does not read got into its connection
    bool stoppedEarly = false;
    int flooders = 0;
};

UnreadFigures unreadRun(double seconds, int flooders, UnreadSends sends = UnreadSends::Heartbeats)
{
    UnreadFigures f;
    f.flooders = flooders;
    BenchProgram program;
    if (!launchIdle(program, &f.idle))
        return f;
    const quint16 port = program.port();
    const qint64 pid = program.pid();

    std::atomic<bool> sending{true};
    std::atomic<bool> stop{false};
    QByteArray volumes;
    while (volumes.size() < 64 * 1024)
        volumes += clientFrame(kVolumeRequest);
    const QByteArray unreadFrame = sends == UnreadSends::Heartbeats ? clientFrame(kHeartbeat.toUtf8())
                                                                     : clientFrame(QByteArray(125, 'p'), 0x9);
    QByteArray heartbeats;
    while (heartbeats.size() < 64 * 1024)
        heartbeats += unreadFrame;
    std::vector<Flooder> flood(static_cast<size_t>(flooders));
    for (Flooder &c : flood)
        c.thread = std::thread([&c, port, &volumes, &sending, &stop] { c.run(port, volumes, sending, stop); });
    const auto waitConnected = [](const Flooder &c) {
        QElapsedTimer t;
        t.start();
        while (!c.connected && !c.failed && t.elapsed() < 30000)
            pause(10);
        return c.connected.load();
    };
    for (const Flooder &c : flood) {
        if (!waitConnected(c))
            std::fprintf(stderr, "a flooding client did not connect\n");
    }
    // The newest connection, so the current client: it sends heartbeats or pings and reads nothing. An
    // older connection has a client after it, which reads and sends nothing.
    Flooder unread;
    unread.thread =
        std::thread([&unread, port, &heartbeats, &sending, &stop] { unread.run(port, heartbeats, sending, stop, true, false); });
    if (!waitConnected(unread))
        std::fprintf(stderr, "the client that does not read did not connect\n");
    const std::atomic<bool> silent{false};
    Flooder current;
    if (sends == UnreadSends::PingsFromOlder) {
        current.thread = std::thread([&current, port, &heartbeats, &silent, &stop] {
            current.run(port, heartbeats, silent, stop);
        });
        if (!waitConnected(current))
            std::fprintf(stderr, "the client after it did not connect\n");
    }

    bool after = false;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const double rss = residentMb(pid);
        double &peak = after ? f.peakAfter : f.peak;
        peak = std::max(peak, rss);
        if (!after && rss > f.idle + 3000)
            f.stoppedEarly = true;
    });
    sampler.start(100);
    QElapsedTimer run;
    run.start();
    while (run.elapsed() < qint64(seconds * 1000) && !f.stoppedEarly)
        pause(100);
    f.seconds = double(run.elapsed()) / 1000.0;
    f.end = residentMb(pid);
    f.sent = unread.sentBytes;
    if (f.stoppedEarly)
        sending = false;

    after = true;
    QElapsedTimer probe;
    probe.start();
    f.answer = heartbeatAnswered(port, probe, sends == UnreadSends::Heartbeats);
    pause(5000);
    sampler.stop();
    stop = true;
    for (Flooder &c : flood)
        c.thread.join();
    unread.thread.join();
    if (current.thread.joinable())
        current.thread.join();
    pause(2000);
    f.closed = residentMb(pid);
    program.process().kill();
    program.process().waitForFinished(10000);
    return f;
}

int runUnread(double seconds, bool pings)
{
    std::vector<UnreadFigures> runs;
    std::vector<QString> names;
    if (pings) {
        runs.push_back(unreadRun(seconds, 0, UnreadSends::Pings));
        names.push_back(QStringLiteral("as the current client"));
        runs.push_back(unreadRun(seconds, 0, UnreadSends::PingsFromOlder));
        names.push_back(QStringLiteral("as an older connection"));
    } else {
        for (int flooders : {0, 10}) {
            runs.push_back(unreadRun(seconds, flooders));
            names.push_back(flooders ? QStringLiteral("beside %1 flooding clients").arg(flooders)
                                     : QStringLiteral("alone"));
        }
    }
    std::printf("a client that sends %s and never reads, %.0f s; resident memory in MB\n",
                pings ? "pings of 125 bytes" : "heartbeats", seconds);
    std::printf("  %-34s %10s %10s %10s %12s %10s %14s %12s\n", "", "idle", "peak", "at end", "peak after", "all gone",
                "new client", "its sending");
    for (size_t i = 0; i < runs.size(); ++i) {
        const UnreadFigures &f = runs[i];
        const QString &who = names[i];
        const QString answer =
            f.answer < 0 ? QStringLiteral("none in 30 s") : QStringLiteral("%1 s").arg(f.answer, 0, 'f', 2);
        std::printf("  %-34s %10.1f %10.1f %10.1f %12.1f %10.1f %14s %9lld MB\n", qPrintable(who), f.idle, f.peak,
                    f.end, f.peakAfter, f.closed, qPrintable(answer), static_cast<long long>(f.sent >> 20));
        std::printf("  %-34s %10s %+10.1f %+10.1f %+12.1f %+10.1f%s\n", "", "", f.peak - f.idle, f.end - f.idle,
                    f.peakAfter - f.idle, f.closed - f.idle,
                    f.stoppedEarly ? qPrintable(QStringLiteral("   (stopped after %1 s: over +3 GB)").arg(f.seconds, 0, 'f', 1))
                                   : "");
    }
    return 0;
}

// One run of the large frame: how many volume answers came between the heartbeat's sending and its
// answer, and how long it took (seconds; negative when it did not come within 60 s).
struct LargeFrameFigures {
    int servedMeanwhile = -1;
    double seconds = -1;
};

LargeFrameFigures largeFrameRun(bool largeFrame)
{
    LargeFrameFigures f;
    BenchProgram program;
    program.launch(BenchProgram::Output::Forwarded);
    if (!program.waitForListening(true)) {
        std::fprintf(stderr, "the program did not start listening\n");
        return f;
    }
    const quint16 port = program.port();
    QByteArray burst;
    if (largeFrame) {
        QByteArray text = "{\"event\":\"heartbeat\",\"payload\":{\"pad\":\"\"}}";
        text.insert(text.size() - 3, QByteArray(3 * 1000 * 1000 - text.size(), 'x'));
        burst += clientFrame(text);
    }
    const QByteArray volume = clientFrame(kVolumeRequest);
    burst.reserve(burst.size() + volume.size() * 300000);
    for (int i = 0; i < 300000; ++i)
        burst += volume;

    std::atomic<bool> sending{false};
    std::atomic<bool> stop{false};
    Flooder flooder;
    flooder.thread = std::thread([&] { flooder.run(port, burst, sending, stop, false); });
    while (!flooder.connected && !flooder.failed)
        pause(10);
    // The client, newer than the flooder: every answer comes to it.
    QWebSocket client;
    int heartbeats = 0;
    int volumes = 0;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString &m) {
        if (m == kHeartbeat)
            ++heartbeats;
        else if (m.startsWith(QLatin1String("{\"event\":\"didReceiveDeviceVolume\"")))
            ++volumes;
    });
    if (flooder.connected && connectClient(client, port)) {
        sending = true;
        const auto waitFor = [](const std::function<bool()> &done) {
            QElapsedTimer t;
            t.start();
            while (!done() && t.elapsed() < 60000)
                pause(1);
            return done();
        };
        // The large frame has been taken once its answer has come; the flood has begun once one of its has.
        if (waitFor([&] { return largeFrame ? heartbeats > 0 : volumes > 0; })) {
            const int before = volumes;
            const int heartbeatsBefore = heartbeats;
            QElapsedTimer asked;
            asked.start();
            client.sendTextMessage(kHeartbeat);
            if (waitFor([&] { return heartbeats > heartbeatsBefore; })) {
                f.seconds = double(asked.nsecsElapsed()) / 1e9;
                f.servedMeanwhile = volumes - before;
            }
        }
    }
    client.abort();
    program.process().kill();
    program.process().waitForFinished(10000);
    stop = true;
    flooder.thread.join();
    return f;
}

int runLargeFrame()
{
    std::printf("300,000 \"getDeviceVolume\" in one write; a heartbeat sent once they have begun to be answered\n");
    std::printf("  %-28s %22s %16s\n", "", "answered before it", "its answer");
    for (bool large : {false, true}) {
        const LargeFrameFigures f = largeFrameRun(large);
        std::printf("  %-28s %22d %14.2f s\n", large ? "after a 3 MB frame" : "without a large frame",
                    f.servedMeanwhile, f.seconds);
    }
    return 0;
}

// What many connections hold: pings never read, all but the last byte of a large frame, or nothing at all
// (no handshake either).
enum class Holds { Pings, LargeFrame, NoHandshake };

// Keeps `count` connections of one kind open on a thread of its own until `stop`, and counts those that
// the program closed; one that sends no handshake is opened again at once. It never reads. (A WebSocket
// connection is not opened again: the newest connection is the current client, which the answers go to,
// and the new clients that measure the waits have to be the newest.)
struct Holders {
    std::atomic<qint64> closed{0};
    std::atomic<int> open{0};
    // Every connection has been opened once (the WebSocket ones have had their handshake answered).
    std::atomic<bool> ready{false};
    std::thread thread;

    static int connectPlain(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 &&
            errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void run(quint16 port, Holds holds, int count, const std::atomic<bool> &stop)
    {
        QByteArray burst;
        if (holds == Holds::Pings) {
            const QByteArray ping = clientFrame(QByteArray(125, 'p'), 0x9);
            while (burst.size() < 64 * 1024)
                burst += ping;
        } else if (holds == Holds::LargeFrame) {
            burst = clientFrame(QByteArray(4000000, ' '));
            burst.chop(1);
        }
        struct Slot {
            int fd = -1;
            qsizetype offset = 0;
        };
        std::vector<Slot> entries(static_cast<size_t>(count));
        std::atomic<qint64> ignored{0};
        const auto openSlot = [&](Slot &entry) {
            entry.offset = 0;
            entry.fd = holds == Holds::NoHandshake ? connectPlain(port) : openRaw(port, ignored);
        };
        // Paced, so that the program's listen backlog has room for each as it comes: a connection it has
        // no room for may seem open to this end and never reach the program.
        for (Slot &entry : entries) {
            if (stop)
                break;
            openSlot(entry);
            if (holds == Holds::NoHandshake)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ready = true;
        std::vector<pollfd> polls(entries.size());
        while (!stop.load()) {
            int openNow = 0;
            for (size_t i = 0; i < entries.size(); ++i) {
                Slot &entry = entries[i];
                if (entry.fd < 0 && holds == Holds::NoHandshake)
                    openSlot(entry);
                openNow += entry.fd >= 0;
                const bool sends = holds == Holds::Pings || (holds == Holds::LargeFrame && entry.offset < burst.size());
                polls[i] = pollfd{entry.fd, short(POLLRDHUP | (sends ? POLLOUT : 0)), 0};
            }
            open = openNow;
            if (::poll(polls.data(), nfds_t(polls.size()), 20) < 0)
                break;
            for (size_t i = 0; i < entries.size(); ++i) {
                Slot &entry = entries[i];
                if (entry.fd < 0)
                    continue;
                if (polls[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                    ::close(entry.fd);
                    entry.fd = -1;
                    ++closed;
                    continue;
                }
                if (polls[i].revents & POLLOUT) {
                    const qsizetype from = holds == Holds::Pings ? entry.offset % burst.size() : entry.offset;
                    const ssize_t n = ::send(entry.fd, burst.constData() + from, size_t(burst.size() - from), MSG_NOSIGNAL);
                    if (n > 0)
                        entry.offset = holds == Holds::Pings ? (from + n) % burst.size() : entry.offset + n;
                }
            }
        }
        for (Slot &entry : entries) {
            if (entry.fd >= 0)
                ::close(entry.fd);
        }
    }
};

// The program's CPU time so far, in seconds (user and system), or -1.
double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

struct HoldFigures {
    double idle = 0;
    double peak = 0;
    double gone = 0;  // every connection gone for 3 s
    double longestAnswer = -1;  // the longest of the new clients' waits; -1 when one had none within 30 s
    int answered = 0;
    int probes = 0;
    qint64 closed = 0;  // connections the program closed
    double cpuPercent = -1;
    int descriptors = 0;      // the program's, when the measuring began
    double atLimitAfter = 0;  // seconds from the first connection to then
};

HoldFigures holdRun(Holds holds, int count, double seconds, int descriptorLimit = 0)
{
    HoldFigures f;
    BenchProgram program;
    if (descriptorLimit > 0) {
        program.process().setChildProcessModifier([descriptorLimit] {
            const rlimit limit{rlim_t(descriptorLimit), rlim_t(descriptorLimit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        });
    }
    if (!launchIdle(program, &f.idle))
        return f;
    const quint16 port = program.port();
    const qint64 pid = program.pid();

    std::atomic<bool> stop{false};
    Holders holders;
    holders.thread = std::thread([&] { holders.run(port, holds, count, stop); });
    // The new clients come after them all, so that each is the newest connection while it waits.
    QElapsedTimer opening;
    opening.start();
    while (!holders.ready && opening.elapsed() < 60000)
        pause(10);
    // At a descriptor limit, the measuring begins once the program holds all it may: the connections its
    // listen backlog had no room for come as their systems try again, ever more slowly.
    const auto descriptors = [pid] {
        return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
    };
    while (descriptorLimit > 0 && descriptors() < descriptorLimit && opening.elapsed() < 60000)
        pause(10);
    f.descriptors = descriptorLimit > 0 ? descriptors() : 0;
    f.atLimitAfter = double(opening.elapsed()) / 1000.0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { f.peak = std::max(f.peak, residentMb(pid)); });
    sampler.start(100);
    const double cpuBefore = cpuSeconds(pid);
    QElapsedTimer run;
    run.start();
    bool none = false;
    while (run.elapsed() < qint64(seconds * 1000)) {
        QElapsedTimer probe;
        probe.start();
        const double answer = heartbeatAnswered(port, probe);
        ++f.probes;
        if (answer < 0) {
            none = true;
        } else {
            ++f.answered;
            f.longestAnswer = std::max(f.longestAnswer, answer);
        }
        pause(int(std::max<qint64>(0, 1000 - probe.elapsed())));
    }
    const double cpuAfter = cpuSeconds(pid);
    f.cpuPercent = cpuBefore < 0 || cpuAfter < 0 ? -1 : 100.0 * (cpuAfter - cpuBefore) / (double(run.elapsed()) / 1000.0);
    if (none)
        f.longestAnswer = -1;
    stop = true;
    holders.thread.join();
    f.closed = holders.closed;
    pause(3000);
    sampler.stop();
    f.gone = residentMb(pid);
    program.process().kill();
    program.process().waitForFinished(10000);
    return f;
}

QString longest(const HoldFigures &f)
{
    if (f.probes == 0)
        return QStringLiteral("-");
    return f.longestAnswer < 0 ? QStringLiteral("%1 of %2 in 30 s").arg(f.answered).arg(f.probes)
                               : QStringLiteral("%1 s").arg(f.longestAnswer, 0, 'f', 2);
}

int runConnections(double seconds)
{
    std::printf("many connections that hold what they can, %.0f s; resident memory in MB\n", seconds);
    std::printf("  %-44s %8s %8s %8s %9s %9s %18s %9s\n", "", "idle", "peak", "all gone", "peak +", "gone +",
                "new client, worst", "closed");
    for (Holds holds : {Holds::Pings, Holds::LargeFrame}) {
        for (int count : {120, 500}) {
            const HoldFigures f = holdRun(holds, count, seconds);
            const QString who = QStringLiteral("%1 %2").arg(count).arg(
                holds == Holds::Pings ? QStringLiteral("sending pings, never reading")
                                      : QStringLiteral("with all but 1 byte of a 4 MB frame"));
            std::printf("  %-44s %8.1f %8.1f %8.1f %+9.1f %+9.1f %18s %9lld\n", qPrintable(who), f.idle, f.peak,
                        f.gone, f.peak - f.idle, f.gone - f.idle, qPrintable(longest(f)),
                        static_cast<long long>(f.closed));
        }
    }
    return 0;
}

int runDescriptorLimit(double seconds)
{
    const HoldFigures f = holdRun(Holds::NoHandshake, 1100, seconds, 1024);
    std::printf("1100 connections that send no handshake, the program at 1024 descriptors, %.0f s\n", seconds);
    std::printf("  the program's descriptors          %d, %.1f s after the first connection\n", f.descriptors,
                f.atLimitAfter);
    std::printf("  the program's CPU                  %6.1f %% of a core\n", f.cpuPercent);
    std::printf("  a new client's heartbeat answered  %d of %d, the longest wait %s\n", f.answered, f.probes,
                qPrintable(longest(f)));
    std::printf("  connections the program closed     %lld\n", static_cast<long long>(f.closed));
    return 0;
}

// The bench holds more sockets than a soft limit of 1024 allows.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (argc > 1 && (qstrcmp(argv[1], "unread") == 0 || qstrcmp(argv[1], "pings") == 0))
        return runUnread(argc > 2 ? std::clamp(QString::fromLocal8Bit(argv[2]).toDouble(), 1.0, 600.0) : 60.0,
                         qstrcmp(argv[1], "pings") == 0);
    if (argc > 1 && qstrcmp(argv[1], "largeframe") == 0)
        return runLargeFrame();
    if (argc > 1 && (qstrcmp(argv[1], "connections") == 0 || qstrcmp(argv[1], "fdlimit") == 0)) {
        raiseDescriptorLimit();
        const double seconds = argc > 2 ? std::clamp(QString::fromLocal8Bit(argv[2]).toDouble(), 1.0, 600.0) : 15.0;
        return qstrcmp(argv[1], "connections") == 0 ? runConnections(seconds) : runDescriptorLimit(seconds);
    }
    const double seconds = argc > 1 ? std::clamp(QString::fromLocal8Bit(argv[1]).toDouble(), 1.0, 60.0) : 10.0;
    const int clients = argc > 2 ? std::clamp(QString::fromLocal8Bit(argv[2]).toInt(), 1, 200) : 50;
    const bool heartbeats = argc > 3 && qstrcmp(argv[3], "heartbeat") == 0;
    const QByteArray request = heartbeats ? kHeartbeat.toUtf8() : kVolumeRequest;

    // The program, in a folder of its own.
    BenchProgram program;
    program.launch(BenchProgram::Output::Forwarded);
    if (!program.waitForListening(false)) {
        std::fprintf(stderr, "the program did not start listening\n");
        return 1;
    }
    const quint16 port = program.port();
    const qint64 pid = program.pid();
    const auto finish = [&program](int code) {
        program.process().kill();
        program.process().waitForFinished(10000);
        return code;
    };

    // Idle: connected once and answered, then left alone for a second.
    if (heartbeatAnswered(port, QElapsedTimer()) == -1) {
        std::fprintf(stderr, "no heartbeat answer before the flood\n");
        return finish(1);
    }
    pause(1000);
    const double idle = residentMb(pid);

    QByteArray burst;
    const QByteArray frame = clientFrame(request);
    while (burst.size() < 64 * 1024)
        burst += frame;
    std::atomic<bool> sending{true};
    std::atomic<bool> stop{false};
    std::vector<Flooder> flooders(static_cast<size_t>(clients));
    for (Flooder &f : flooders)
        f.thread = std::thread([&f, port, &burst, &sending, &stop] { f.run(port, burst, sending, stop); });
    QElapsedTimer connecting;
    connecting.start();
    while (connecting.elapsed() < 30000 &&
           std::any_of(flooders.begin(), flooders.end(), [](const Flooder &f) { return !f.connected && !f.failed; }))
        pause(10);
    const int connectedCount =
        int(std::count_if(flooders.begin(), flooders.end(), [](const Flooder &f) { return f.connected.load(); }));

    // The memory, every 100 ms from here to the end.
    double peakDuring = 0;
    double peakAfter = 0;
    bool flooding = true;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const double rss = residentMb(pid);
        (flooding ? peakDuring : peakAfter) = std::max(flooding ? peakDuring : peakAfter, rss);
    });
    sampler.start(100);

    QElapsedTimer flood;
    flood.start();
    pause(int(seconds * 500));
    QElapsedTimer midProbe;
    midProbe.start();
    const double during = heartbeatAnswered(port, midProbe, heartbeats);
    pause(int(std::max<qint64>(0, qint64(seconds * 1000) - flood.elapsed())));
    sending = false;
    flooding = false;
    QElapsedTimer end;
    end.start();
    const double after = heartbeatAnswered(port, end, heartbeats);
    pause(5000);
    const double settled = residentMb(pid);
    stop = true;
    for (Flooder &f : flooders)
        f.thread.join();
    pause(2000);
    const double closed = residentMb(pid);
    sampler.stop();

    qint64 sent = 0, received = 0, answers = 0;
    for (const Flooder &f : flooders) {
        sent += f.sentBytes;
        received += f.receivedBytes;
        answers += f.receivedFrames;
    }
    const auto show = [](double s) {
        return s < 0 ? QStringLiteral("none within 30 s") : QStringLiteral("%1 s").arg(s, 0, 'f', 2);
    };
    std::printf("flood: %d of %d clients connected, %.1f s of %s (%lld bytes a frame)\n", connectedCount, clients,
                seconds, heartbeats ? "heartbeat" : "getDeviceVolume", static_cast<long long>(frame.size()));
    // What the sockets took is not what was served: the rest waited in the system's buffers and the
    // program's when the flood stopped. Answers go to the current client only: the newest flooder until
    // the mid-flood client connects, and after that one has gone, to no one.
    std::printf("  requests the sockets took       %12lld   (%.0f/s)\n", static_cast<long long>(sent / frame.size()),
                double(sent / frame.size()) / seconds);
    std::printf("  answers the flooders got        %12lld   (%.0f/s)\n", static_cast<long long>(answers),
                double(answers) / seconds);
    std::printf("  bytes back to the flooders      %12lld\n", static_cast<long long>(received));
    std::printf("resident memory, MB\n");
    std::printf("  idle                            %10.1f\n", idle);
    std::printf("  peak during the flood           %10.1f   (+%.1f)\n", peakDuring, peakDuring - idle);
    std::printf("  peak after it                   %10.1f   (+%.1f)\n", peakAfter, peakAfter - idle);
    std::printf("  5 s after the new client        %10.1f\n", settled);
    std::printf("  flooders gone 2 s               %10.1f\n", closed);
    std::printf("new client's first %s answered\n", heartbeats ? "getSystemUUID" : "heartbeat");
    std::printf("  mid-flood, from its connect     %s\n", qPrintable(show(during)));
    std::printf("  from the flood's end            %s\n", qPrintable(show(after)));
    return finish(0);
}
