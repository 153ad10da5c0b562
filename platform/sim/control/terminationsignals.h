// Ctrl+C, kill and a closed terminal on the simulated machine: SIGINT, SIGTERM and SIGHUP end the
// program's event loop with exit code 0, as a client's quit request does, so that its about-to-quit
// handling and destructors run and its sockets and temporary files go with them. Never part of a
// Windows build, which has no such signals.
//
// The handler only writes the signal's number into a pipe (async-signal-safe); the main thread
// reads it through a socket notifier and quits there. After the first signal the default action of
// SIGINT and SIGTERM is back, so a second Ctrl+C ends a shutdown that hangs; SIGHUP is ignored from
// then on (and once this object is gone) to the end of the process. The crash signals are left to
// the crash handler.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace sim::control {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // Takes SIGINT, SIGTERM and SIGHUP for this object; false (nothing changed) when that is not possible.
    bool install();

private:
    void onActivated();

    QSocketNotifier *m_notifier = nullptr;
};

} // namespace sim::control
