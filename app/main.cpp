// lumekoMixwarden: the background controller of the lumeko virtual audio devices.
#include "mixwardenwidget.h"
#include "winplatform.h"
#include "logger.h"
#include "messagehandler.h"
#include "orvapplication.h"
#include "qbreakpadhandler.h"

#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QStandardPaths>
#include <QSysInfo>

namespace {
const char *const programVersion = "1.0.2511.13096";
}

int main(int argc, char *argv[])
{
    // COM is initialized apartment-threaded before anything else; when that fails, the HRESULT
    // itself becomes the exit code, and every later return calls CoUninitialize to balance it.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr))
        return hr;

    QCoreApplication::setOrganizationName(QStringLiteral("lumeko"));
    QCoreApplication::setApplicationName(QStringLiteral("Mixwarden"));
    QCoreApplication::setAttribute(Qt::AA_UseDesktopOpenGL);
    // The handler that the global logger's constructor installed; until setLoggingEnabled below,
    // it drops every message except a fatal one.
    qInstallMessageHandler(messageHandler);

    const QString dumpPath =
        QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                                 QDir::separator() + QStringLiteral("dumps") + QDir::separator());
    // Empty when the folder exists afterwards, else the system's reason, which is only reported
    // once this process is known to be the first instance.
    const QString dumpFolderError = createFolder(dumpPath);

    QBreakpadHandler *breakpad = QBreakpadHandler::instance();
    breakpad->setDumpPath(dumpPath);
    QObject::connect(breakpad, &QBreakpadHandler::sigDumpCallBack, breakpad, dumpCallback, Qt::DirectConnection);

    auto *app = new OrvApplication(argc, argv);
    // A nonzero result ends this process with that value as its exit code, before logging is
    // switched on, so a second instance never creates a log file.
    const int instance = app->initLocalServer(QString::fromLatin1(OrvApplication::localServerName));
    if (instance != 0) {
        CoUninitialize();
        delete app;
        return instance;
    }
    // Said by the first instance only, which is the one whose crashes would go there.
    if (breakpad->dumpPath().isEmpty())
        tellOnStandardError(QStringLiteral("the dump folder %1 cannot be created: %2; a crash leaves no dump")
                                .arg(dumpPath, dumpFolderError));

#ifndef _WIN32
    // On the simulated machine only, tests make the log file's cap small enough to reach; the Windows
    // build keeps its cap as compiled.
    bool capGiven = false;
    // An unset or non-numeric variable leaves capGiven false, and zero or less is ignored; "4096",
    // for example, gives a 4096-byte cap with the usual reserve.
    const qint64 cap = qEnvironmentVariable("LUMEKO_SIM_LOG_CAP").toLongLong(&capGiven);
    if (capGiven && cap > 0)
        logger.setFileLimits(cap, kLogFileReserveBytes);
#endif
    // The first message after this makes the handler create and open the run's log file, so the
    // version lines below open it.
    setLoggingEnabled(true);
    qInfo() << QString::fromLatin1(qVersion());
    qInfo() << QStringLiteral("%1 %2").arg(QSysInfo::productType(), QSysInfo::productVersion());
    qInfo() << QSysInfo::kernelVersion();
    qInfo() << QLocale::languageToString(QLocale::system().language());
    qInfo() << QString::fromLatin1(programVersion);

    QGuiApplication::setQuitOnLastWindowClosed(false);

    auto *widget = new MixwardenWidget;
    widget->hide();
    QObject::connect(app, &OrvApplication::receivedMessage, widget,
                     [widget](const QByteArray &message) { widget->restoreWindow(QString::fromUtf8(message)); });

    // The widget is deleted before the application object that its connection depends on.
    const int result = app->exec();
    CoUninitialize();
    delete widget;
    delete app;
    return result;
}
