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
    // The bound of the waits for endpoints, which tests shorten.
    bool ok = false;
    const int waitMs = qEnvironmentVariableIntValue("LUMEKO_RIGWRIGHT_WAIT_MS", &ok);
    if (ok && waitMs >= 0)
        rigwright.setArrivalWaitMs(waitMs);
    QMetaObject::invokeMethod(&rigwright, "handleArgvs", Qt::QueuedConnection, Q_ARG(QStringList, argvs));
    return app.exec();
}
