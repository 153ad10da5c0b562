// Opens the control socket in every program that links this file: once the program's event loop
// runs, that is after its single-instance check has let it through. A program that stops at the
// check (a second start) never opens it. SIGINT, SIGTERM and SIGHUP are taken as soon as the
// application object exists: from then on they end the event loop as a quit request does.
//
// A running program's machine keeps no render records: only a test in the same process can read
// them, and a program that plays for minutes would spend memory and time on them (two minutes of
// every stream and every endpoint). What the control socket offers (recordings into WAV files, the
// driver's packets, the trace) does not depend on them.
//
// A temporary folder too deep for the program's local sockets is said at once, with the reason:
// the control socket's (the program runs without it) and the single-instance socket's. For the
// latter the program ends there, with the exit code of a single-instance socket that cannot be
// listened on (2): its own listen would fail next, and Qt's reason for it ("QLocalServer::listen:
// Unknown error 22") is only the errno that resolving the temporary folder's path left behind, as
// Qt checks the path's length without a call that could fail. Nothing of the program has run yet.
#include "controlserver.h"
#include "localsocketpath.h"
#include "terminationsignals.h"

#include "../machine.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

namespace {

// The program's exit code when its single-instance socket cannot be listened on.
constexpr int kSingleInstanceSocketFailed = 2;

void openControlSocket()
{
    QCoreApplication *app = QCoreApplication::instance();
    const QString instanceProblem = sim::control::localSocketPathProblem(sim::control::singleInstanceSocketName(
        QCoreApplication::organizationName(), QCoreApplication::applicationName()));
    if (!instanceProblem.isEmpty()) {
        std::fprintf(stderr, "simulated machine: the single-instance socket cannot be listened on: %s\n",
                     qPrintable(instanceProblem));
        std::fflush(stderr);
        // Inside the application object's constructor: no destructor of the program's may run.
        ::_exit(kSingleInstanceSocketFailed);
    }
    auto *termination = new sim::control::TerminationSignals(app);
    if (!termination->install()) {
        std::fprintf(stderr, "simulated machine: cannot take SIGINT, SIGTERM and SIGHUP\n");
        delete termination;
    }
    QTimer::singleShot(0, app, [app] {
        sim::Machine::instance().audio().setRecordLimitSeconds(0);
        auto *server = new sim::control::ControlServer(app);
        const QString name = sim::control::ControlServer::socketName(QCoreApplication::organizationName(),
                                                                      QCoreApplication::applicationName());
        const QString problem = sim::control::localSocketPathProblem(name);
        if (!problem.isEmpty()) {
            std::fprintf(stderr, "simulated machine: cannot open the control socket: %s\n", qPrintable(problem));
            delete server;
        } else if (!server->listen(name)) {
            std::fprintf(stderr, "simulated machine: cannot open the control socket %s\n", qPrintable(name));
            delete server;
        }
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(openControlSocket)
