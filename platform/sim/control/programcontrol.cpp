// Opens the control socket in every program that links this file: once the program's event loop
// runs, that is after its single-instance check has let it through. A program that stops at the
// check (a second start) never opens it.
#include "controlserver.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

namespace {

void openControlSocket()
{
    QCoreApplication *app = QCoreApplication::instance();
    QTimer::singleShot(0, app, [app] {
        auto *server = new sim::control::ControlServer(app);
        const QString name = sim::control::ControlServer::socketName(QCoreApplication::organizationName(),
                                                                      QCoreApplication::applicationName());
        if (!server->listen(name)) {
            std::fprintf(stderr, "simulated machine: cannot open the control socket %s\n", qPrintable(name));
            delete server;
        }
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(openControlSocket)
