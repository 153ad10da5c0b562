#include "qbreakpadhandler.h"

#include "messagehandler.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QPointer>
#include <QThread>

#ifdef _WIN32
#include "client/windows/handler/exception_handler.h"
#else
#include "client/linux/handler/exception_handler.h"
#endif

struct QBreakpadHandlerPrivate {
    google_breakpad::ExceptionHandler *exceptionHandler = nullptr;
    QString dumpPath;
};

namespace {

// Set when the handler is installed, so that the crash path only reads it. Never destroyed: a crash
// may come while the program's statics are torn down.
QPointer<QBreakpadHandler> &installedHandler()
{
    static QPointer<QBreakpadHandler> *handler = new QPointer<QBreakpadHandler>;
    return *handler;
}

#ifdef _WIN32
bool minidumpCallback(const wchar_t *dumpPath, const wchar_t *minidumpId, void *context, EXCEPTION_POINTERS *,
                      MDRawAssertionInfo *, bool succeeded)
{
    const QString text = QString::fromWCharArray(dumpPath) + QLatin1Char('/') + QString::fromWCharArray(minidumpId);
#else
// Breakpad's Linux client hands over the dump's descriptor; its path is "<folder>/<identifier>.dmp".
bool minidumpCallback(const google_breakpad::MinidumpDescriptor &descriptor, void *context, bool succeeded)
{
    const QString file = QString::fromLocal8Bit(descriptor.path());
    QString id = file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
    if (id.endsWith(QLatin1String(".dmp")))
        id.chop(4);
    const QString text = QString::fromLocal8Bit(descriptor.directory().c_str()) + QLatin1Char('/') + id;
#endif
    const QPointer<QBreakpadHandler> &handler = installedHandler();
    if (handler && handler.data() == context)
        emit handler->sigDumpCallBack(text);
    return succeeded;
}

} // namespace

QBreakpadHandler *QBreakpadHandler::instance()
{
    enum { None, Creating, Ready };
    static QAtomicInt state(None);
    static QBreakpadHandler *handler = nullptr;
    if (state.testAndSetOrdered(None, Creating)) {
        handler = new QBreakpadHandler;
        state.storeRelease(Ready);
    } else {
        while (state.loadAcquire() != Ready)
            QThread::yieldCurrentThread();
    }
    return handler;
}

QBreakpadHandler::QBreakpadHandler() : d(new QBreakpadHandlerPrivate) {}

QBreakpadHandler::~QBreakpadHandler()
{
    delete d;
}

void QBreakpadHandler::setDumpPath(const QString &path)
{
    QString folder = path;
    if (QDir::isRelativePath(folder))
        folder = QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') + folder);
    QDir().mkpath(folder);
    if (!QDir(folder).exists())
        return;
    d->dumpPath = folder;
    installedHandler() = this;
#ifdef _WIN32
    d->exceptionHandler = new google_breakpad::ExceptionHandler(
        folder.toStdWString(), nullptr, minidumpCallback, this, google_breakpad::ExceptionHandler::HANDLER_ALL,
        MiniDumpNormal, static_cast<const wchar_t *>(nullptr), nullptr);
#else
    d->exceptionHandler = new google_breakpad::ExceptionHandler(
        google_breakpad::MinidumpDescriptor(QDir::toNativeSeparators(folder).toLocal8Bit().toStdString()), nullptr,
        minidumpCallback, this, true, -1);
#endif
}

QString QBreakpadHandler::dumpPath() const
{
    return d->dumpPath;
}

bool QBreakpadHandler::writeMinidump()
{
    return d->exceptionHandler && d->exceptionHandler->WriteMinidump();
}

void dumpCallback(const QString &dumpFileName)
{
    const QString path = QDir::toNativeSeparators(dumpFileName + QStringLiteral(".dmp"));
    // The crashed thread may be the one holding the log's lock: never wait long for it here.
    setCrashLogging(true);
    qCritical() << "Software dump callback!!!" << path;
    qInfo() << "Freeing application resources...";
    setCrashLogging(false);
}
