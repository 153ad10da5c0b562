// The installer tool: one command from the setup package, carried out once the event loop runs.
#include "rigwright.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList argvs;
    for (int i = 1; i < argc; ++i)
        argvs << QString::fromLocal8Bit(argv[i]);
    qDebug() << argvs;

    Rigwright rigwright;
#ifndef _WIN32
    // On the simulated machine only, tests shorten the bound of the waits for endpoints; the
    // Windows build keeps its timings as compiled.
    bool ok = false;
    const int waitMs = qEnvironmentVariableIntValue("LUMEKO_RIGWRIGHT_WAIT_MS", &ok);
    if (ok && waitMs >= 0)
        rigwright.setArrivalWaitMs(waitMs);
#endif
    QMetaObject::invokeMethod(&rigwright, "handleArgvs", Qt::QueuedConnection, Q_ARG(QStringList, argvs));
    return app.exec();
}
