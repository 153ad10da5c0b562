// HID requests against the running program: the program built with the scripted stand-in of hidapi
// (lumekoMixwarden_hidstub, from the tests), as a process of its own on its built-in machine, and one
// WebSocket client. Measured:
//   - slow: a device whose writes take `ms` each (100 and 20 when not given); the client opens it,
//     sends 300 "writeDataToHidDevice" and then a heartbeat: how long the heartbeat's answer takes,
//     how many writes were answered before it (done, and refused with -1), and how long "quitApp"
//     then takes to end the process;
//   - hung: a device whose write never returns; one write, then "quitApp": how long the process
//     takes to end (at most 30 s are waited for, then it is killed);
//   - hungclose: a device whose hid_close never returns; it is opened, then "quitApp" (without a
//     close first): how long the process takes to end (at most 30 s, then it is killed), and its exit code;
//   - readers: `n` devices (1, 4 and 8 when not given) opened with their read threads, each read
//     waiting its whole 1500 ms time-out as a device that sends nothing does; then "quitApp": how
//     long the process takes to end;
//   - memory: 100 "openHidDevice" whose "device" object carries 3.9 MiB; the resident memory
//     (VmRSS) before, once all 100 are answered (or after 60 s), and 2 s after the client has left;
//     and the size of the log;
//   - order: `count` (5000) "openHidDevice" numbered by "SerialNumber", never more than 200 of them
//     unanswered: how many answers, and how many of the log's "onOpenHidDevice() :" lines, come
//     after one with a higher number.
//
//   bench_hid [slow [ms]|hung|hungclose|readers [n]|memory|order [count]]   (all of them when no argument
//   is given)
#include "benchprogram.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QWebSocket>

#include <cstdio>
#include <functional>

namespace {

const QString kProgram = QStringLiteral(LUMEKO_HIDSTUB_PROGRAM);

QJsonObject deckDevice(int pid = 1)
{
    return {{QStringLiteral("path"), QStringLiteral("/dev/hidraw%1").arg(pid - 1)}, {QStringLiteral("VID"), 4617},
            {QStringLiteral("PID"), pid}, {QStringLiteral("serialNumber"), QStringLiteral("DECK-%1").arg(pid)},
            {QStringLiteral("usagePage"), 65280}, {QStringLiteral("usage"), 1},
            {QStringLiteral("input"), 65}, {QStringLiteral("output"), 65}, {QStringLiteral("feature"), 65}};
}

QJsonObject deckRecord(int pid = 1, bool readThread = false)
{
    return {{QStringLiteral("VID"), 4617}, {QStringLiteral("PID"), pid},
            {QStringLiteral("enableReadThread"), readThread}};
}

QString frame(const QString &event, const QJsonObject &payload = {})
{
    QJsonObject f{{QStringLiteral("event"), event}};
    if (!payload.isEmpty())
        f.insert(QStringLiteral("payload"), payload);
    return QString::fromUtf8(QJsonDocument(f).toJson(QJsonDocument::Compact));
}

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB")).match(QString::fromLatin1(status.readAll()));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// The program with its script, started and listening, and a client connected to it.
struct Run {
    BenchProgram program;
    QWebSocket client;
    QVector<QJsonObject> events; // {"event", "payload"} as received
    QElapsedTimer clock;
    QVector<qint64> receivedAt;   // clock's ms at each event
    std::function<void(const QJsonObject &)> onEvent;

    bool start(const QJsonObject &script)
    {
        const QString path = program.folder() + QStringLiteral("/hidscript.json");
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(script).toJson()) < 0)
            return false;
        f.close();
        program.setProgram(kProgram);
        program.setVariable(QStringLiteral("LUMEKO_HIDSTUB_SCRIPT"), path);
        program.launch(BenchProgram::Output::Files);
        if (!program.waitForListening(true))
            return false;
        clock.start();
        QObject::connect(&client, &QWebSocket::textMessageReceived, [this](const QString &text) {
            const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
            events << o;
            receivedAt << clock.elapsed();
            if (onEvent)
                onEvent(o);
        });
        return connectClient(client, program.port());
    }
    void send(const QString &event, const QJsonObject &payload = {}) { client.sendTextMessage(frame(event, payload)); }
    int count(const QString &event) const
    {
        int n = 0;
        for (const QJsonObject &e : events)
            n += e.value(QStringLiteral("event")).toString() == event;
        return n;
    }
    // "quitApp" and the wait for the end, at most 30 s; the milliseconds taken, or -1.
    qint64 quit()
    {
        QElapsedTimer t;
        t.start();
        send(QStringLiteral("quitApp"));
        if (!program.waitFor([this] { return program.process().state() == QProcess::NotRunning; }, 30000))
            return -1;
        return t.elapsed();
    }
};

bool openDeck(Run &run)
{
    run.send(QStringLiteral("openHidDevice"), {{QStringLiteral("device"), deckRecord()}});
    return run.program.waitFor([&] { return run.count(QStringLiteral("deviceDidConnect")) == 1; });
}

void slow(int ms)
{
    Run run;
    QJsonObject script{{QStringLiteral("devices"), QJsonArray{deckDevice()}},
                       {QStringLiteral("delays"), QJsonObject{{QStringLiteral("write"), ms}}}};
    if (!run.start(script) || !openDeck(run)) {
        std::printf("slow %d ms: the program did not start or open the device\n", ms);
        return;
    }
    const QJsonObject write{{QStringLiteral("device"), deckRecord()}, {QStringLiteral("data"), QJsonArray{1, 2, 3}}};
    int done = 0;
    int refused = 0;
    bool answered = false;
    qint64 answeredAt = 0;
    run.onEvent = [&](const QJsonObject &e) {
        const QString name = e.value(QStringLiteral("event")).toString();
        if (name == QLatin1String("heartbeat") && !answered) {
            answered = true;
            answeredAt = run.clock.elapsed();
        } else if (name == QLatin1String("hidWriteResult") && !answered) {
            if (e.value(QStringLiteral("payload")).toObject().value(QStringLiteral("writeResult")).toInt() < 0)
                ++refused;
            else
                ++done;
        }
    };
    for (int i = 0; i < 300; ++i)
        run.send(QStringLiteral("writeDataToHidDevice"), write);
    run.send(QStringLiteral("heartbeat"));
    run.client.flush();
    const qint64 sentAt = run.clock.elapsed();
    run.program.waitFor([&] { return answered; }, 60000);
    if (answered)
        std::printf("slow %d ms: heartbeat answered after %lld ms; before it %d writes done, %d refused\n", ms,
                    answeredAt - sentAt, done, refused);
    else
        std::printf("slow %d ms: heartbeat not answered in 60 s\n", ms);
    const qint64 quitMs = run.quit();
    std::printf("slow %d ms: quitApp ended the process after %lld ms\n", ms, quitMs);
}

void hung()
{
    Run run;
    QJsonObject script{{QStringLiteral("devices"), QJsonArray{deckDevice()}},
                       {QStringLiteral("hold"), QJsonArray{QStringLiteral("write")}}};
    if (!run.start(script) || !openDeck(run)) {
        std::printf("hung: the program did not start or open the device\n");
        return;
    }
    run.send(QStringLiteral("writeDataToHidDevice"),
             {{QStringLiteral("device"), deckRecord()}, {QStringLiteral("data"), QJsonArray{1}}});
    // The stand-in announces the held write in the program's standard error.
    const QString errors = run.program.folder() + QStringLiteral("/stderr.txt");
    run.program.waitFor([&] {
        QFile f(errors);
        return f.open(QIODevice::ReadOnly) && f.readAll().contains("hidstub: hid_write held");
    });
    const qint64 quitMs = run.quit();
    if (quitMs < 0)
        std::printf("hung: quitApp did not end the process in 30 s\n");
    else
        std::printf("hung: quitApp ended the process after %lld ms\n", quitMs);
}

void hungClose()
{
    Run run;
    QJsonObject script{{QStringLiteral("devices"), QJsonArray{deckDevice()}},
                       {QStringLiteral("hold"), QJsonArray{QStringLiteral("close")}}};
    if (!run.start(script) || !openDeck(run)) {
        std::printf("hungclose: the program did not start or open the device\n");
        return;
    }
    const qint64 quitMs = run.quit();
    if (quitMs < 0)
        std::printf("hungclose: quitApp did not end the process in 30 s\n");
    else
        std::printf("hungclose: quitApp ended the process after %lld ms, exit code %d\n", quitMs,
                    run.program.process().exitCode());
}

void readers(int n)
{
    Run run;
    QJsonArray devices;
    for (int pid = 1; pid <= n; ++pid)
        devices.append(deckDevice(pid));
    if (!run.start({{QStringLiteral("devices"), devices}, {QStringLiteral("idleReadWait"), 1500}})) {
        std::printf("readers %d: the program did not start\n", n);
        return;
    }
    for (int pid = 1; pid <= n; ++pid)
        run.send(QStringLiteral("openHidDevice"), {{QStringLiteral("device"), deckRecord(pid, true)}});
    if (!run.program.waitFor([&] { return run.count(QStringLiteral("deviceDidConnect")) == n; })) {
        std::printf("readers %d: the devices did not open\n", n);
        return;
    }
    // Every read thread well into its reads.
    run.program.waitFor([] { return false; }, 2000);
    const qint64 quitMs = run.quit();
    if (quitMs < 0)
        std::printf("readers %d: quitApp did not end the process in 30 s\n", n);
    else
        std::printf("readers %d: %d devices with read threads open; quitApp ended the process after %lld ms\n", n,
                    n, quitMs);
}

void memory()
{
    Run run;
    if (!run.start(QJsonObject())) {
        std::printf("memory: the program did not start\n");
        return;
    }
    const qint64 pid = run.program.pid();
    run.program.waitFor([] { return false; }, 1000);
    const qint64 before = residentKiB(pid);
    QJsonObject device = deckRecord();
    device.insert(QStringLiteral("padding"), QString(3900 * 1024, QLatin1Char('x')));
    const QString request = frame(QStringLiteral("openHidDevice"), {{QStringLiteral("device"), device}});
    qint64 peak = before;
    for (int i = 0; i < 100; ++i) {
        run.client.sendTextMessage(request);
        run.client.flush();
        peak = std::max(peak, residentKiB(pid));
    }
    run.program.waitFor(
        [&] {
            peak = std::max(peak, residentKiB(pid));
            return run.count(QStringLiteral("unableToOpenDevice")) >= 100;
        },
        60000);
    const qint64 answeredMs = run.clock.elapsed();
    const qint64 after = residentKiB(pid);
    const int answers = run.count(QStringLiteral("unableToOpenDevice"));
    run.client.close();
    run.program.waitFor([] { return false; }, 2000);
    const qint64 left = residentKiB(pid);
    qint64 logBytes = 0;
    for (const QFileInfo &f : QDir(run.program.folder() + QStringLiteral("/data/lumeko/Mixwarden/logs"))
                                  .entryInfoList({QStringLiteral("log-*.txt")}))
        logBytes += f.size();
    std::printf("memory: %d of 100 opens of %lld bytes answered after %lld ms; VmRSS %lld MB before, peak %lld MB, "
                "%lld MB after, %lld MB 2 s after the client left; log %lld MB\n",
                answers, qint64(request.size()), answeredMs, before / 1024, peak / 1024, after / 1024, left / 1024,
                logBytes / (1024 * 1024));
}

void order(int count)
{
    Run run;
    if (!run.start(QJsonObject{{QStringLiteral("devices"), QJsonArray{deckDevice()}}})) {
        std::printf("order: the program did not start\n");
        return;
    }
    QVector<int> answered;
    run.onEvent = [&](const QJsonObject &e) {
        if (e.value(QStringLiteral("event")).toString() == QLatin1String("unableToOpenDevice"))
            answered << e.value(QStringLiteral("payload"))
                            .toObject()
                            .value(QStringLiteral("device"))
                            .toObject()
                            .value(QStringLiteral("SerialNumber"))
                            .toString()
                            .toInt();
    };
    int sent = 0;
    QElapsedTimer t;
    t.start();
    while (answered.size() < count && t.elapsed() < 120000) {
        while (sent < count && sent - answered.size() < 200) {
            QJsonObject device = deckRecord();
            device.insert(QStringLiteral("SerialNumber"), QString::number(sent + 1));
            run.send(QStringLiteral("openHidDevice"), {{QStringLiteral("device"), device}});
            ++sent;
        }
        run.client.flush();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    auto outOfOrder = [](const QVector<int> &numbers) {
        int late = 0;
        int highest = 0;
        for (int n : numbers) {
            if (n < highest)
                ++late;
            highest = std::max(highest, n);
        }
        return late;
    };
    run.quit();
    QVector<int> logged;
    const QRegularExpression line(QStringLiteral("onOpenHidDevice\\(\\) : QJsonObject\\(.*\"SerialNumber\":\"(\\d+)\""));
    for (const QString &l : run.program.log().split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = line.match(l);
        if (m.hasMatch())
            logged << m.captured(1).toInt();
    }
    std::printf("order: %d opens, %lld answered in %lld ms, %d answered after a higher number; %lld logged, %d "
                "logged after a higher number\n",
                count, qint64(answered.size()), t.elapsed(), outOfOrder(answered), qint64(logged.size()),
                outOfOrder(logged));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString what = args.value(0);
    if (what.isEmpty() || what == QLatin1String("slow")) {
        if (args.size() > 1) {
            slow(args.at(1).toInt());
        } else {
            slow(100);
            slow(20);
        }
    }
    if (what.isEmpty() || what == QLatin1String("hung"))
        hung();
    if (what.isEmpty() || what == QLatin1String("hungclose"))
        hungClose();
    if (what.isEmpty() || what == QLatin1String("readers")) {
        if (args.size() > 1 && what == QLatin1String("readers")) {
            readers(args.at(1).toInt());
        } else {
            for (int n : {1, 4, 8})
                readers(n);
        }
    }
    if (what.isEmpty() || what == QLatin1String("memory"))
        memory();
    if (what.isEmpty() || what == QLatin1String("order"))
        order(args.size() > 1 && what == QLatin1String("order") ? args.at(1).toInt() : 5000);
    return 0;
}
