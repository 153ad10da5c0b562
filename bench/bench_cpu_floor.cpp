// The floor of bench_cpu: the least that idle channels can cost on this machine. On the same
// built-in simulated machine as the program, it opens the channels' driver filters as the program
// does (CreateFileW on the driver instance's filter path, then the one-byte open packet), and runs
// one thread per filter doing only what a channel's reader does when nothing is waiting: zero the
// 19200-byte buffer and pre-fill its first three bytes, a ReadFile that returns 0 bytes, a 1 ms
// sleep, over again; the threads start at time-critical priority, as the readers do.
//
//   bench_cpu_floor <filter>:<type> [...]     e.g. lumeko.Aux.WaveSpeaker:1 lumeko.Chat.WaveSpeaker:5
//
// Prints "ready <tid> ..." (the readers' thread IDs) once every thread runs, and ends when its
// standard input closes.
#include "winplatform.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <QThread>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr DWORD kBlockBytes = 19200;

class FloorReader : public QThread {
public:
    FloorReader(HANDLE handle, int type) : m_handle(handle), m_type(type) { setObjectName(QStringLiteral("floorReader")); }
    void stop() { m_stop = true; }
    long tid() const { return m_tid.load(); }

protected:
    void run() override
    {
        m_tid = long(::syscall(SYS_gettid));
        std::vector<char> buffer(kBlockBytes);
        while (!m_stop) {
            std::memset(buffer.data(), 0, kBlockBytes);
            buffer[0] = static_cast<char>(m_type);
            buffer[1] = 0;
            buffer[2] = 1;
            DWORD read = 0;
            if (!ReadFile(m_handle, buffer.data(), kBlockBytes, &read, nullptr))
                read = 0;
            if (read == 0)
                Sleep(1);
        }
    }

private:
    HANDLE m_handle;
    int m_type;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_tid{0};
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList filters = app.arguments().mid(1);
    if (filters.isEmpty()) {
        std::fprintf(stderr, "usage: bench_cpu_floor <filter>:<device type> [...]\n");
        return 2;
    }
    std::vector<HANDLE> handles;
    std::vector<std::unique_ptr<FloorReader>> readers;
    std::vector<int> types;
    for (const QString &argument : filters) {
        const QString filter = argument.section(QLatin1Char(':'), 0, 0);
        const int type = argument.section(QLatin1Char(':'), 1).toInt();
        const std::wstring path =
            QStringLiteral("\\??\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\%1").arg(filter).toStdWString();
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "bench_cpu_floor: cannot open %s: %lu\n", qPrintable(filter),
                         static_cast<unsigned long>(GetLastError()));
            return 1;
        }
        char open[1024] = {static_cast<char>(type)};
        DWORD written = 0;
        WriteFile(h, open, 1, &written, nullptr);
        handles.push_back(h);
        types.push_back(type);
        readers.push_back(std::make_unique<FloorReader>(h, type));
    }
    for (auto &r : readers)
        r->start(QThread::TimeCriticalPriority);
    QString ready = QStringLiteral("ready");
    for (auto &r : readers) {
        while (r->tid() == 0)
            QThread::usleep(100);
        ready += QLatin1Char(' ') + QString::number(r->tid());
    }
    std::printf("%s\n", qPrintable(ready));
    std::fflush(stdout);

    // Ends when the bench closes the pipe.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char c = 0;
        if (::read(STDIN_FILENO, &c, 1) <= 0)
            app.quit();
    });
    app.exec();
    for (auto &r : readers) {
        r->stop();
        r->wait();
    }
    for (size_t i = 0; i < handles.size(); ++i) {
        char close[1024] = {static_cast<char>(types[i]), 1};
        DWORD written = 0;
        WriteFile(handles[i], close, 2, &written, nullptr);
        CloseHandle(handles[i]);
    }
    return 0;
}
