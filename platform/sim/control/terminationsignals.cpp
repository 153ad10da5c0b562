#include "terminationsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace sim::control {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The pipe's write end, for the handler; -1 while no object holds the signals.
volatile sig_atomic_t writeEnd = -1;
int readEnd = -1;

void onSignal(int signal)
{
    const int savedErrno = errno;
    const int fd = writeEnd;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

void setAction(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

void setAction(void (*handler)(int))
{
    for (const int signal : kSignals)
        setAction(signal, handler);
}

// Once the program quits: a second Ctrl+C or kill ends a shutdown that hangs. A closed terminal
// sends SIGHUP more than once (its shell passes it on to its jobs, and the terminal's hang-up
// reaches them too), so SIGHUP is ignored from then on rather than cutting the quit short.
void setQuittingActions()
{
    setAction(SIG_DFL);
    setAction(SIGHUP, SIG_IGN);
}

const char *signalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "SIGTERM";
    }
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent) {}

TerminationSignals::~TerminationSignals()
{
    if (!m_notifier)
        return;
    setQuittingActions();
    const int fd = writeEnd;
    writeEnd = -1;
    ::close(fd);
    delete m_notifier;
    ::close(readEnd);
    readEnd = -1;
}

bool TerminationSignals::install()
{
    if (m_notifier || writeEnd >= 0)
        return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    readEnd = fds[0];
    writeEnd = fds[1];
    m_notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::onActivated);
    setAction(onSignal);
    return true;
}

void TerminationSignals::onActivated()
{
    unsigned char byte = 0;
    int signal = 0;
    while (::read(readEnd, &byte, 1) == 1)
        signal = byte;
    if (signal == 0)
        return;
    setQuittingActions();
    std::fprintf(stderr, "simulated machine: %s, the program quits\n", signalName(signal));
    QCoreApplication::exit(0);
}

} // namespace sim::control
