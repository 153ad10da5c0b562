#include "messagehandler.h"

#include "logger.h"

#include <QDateTime>
#include <QDir>
#include <QMetaObject>
#include <QMutex>
#include <QSettings>
#include <QStandardPaths>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

namespace {

std::atomic<bool> s_loggingEnabled{false};
bool s_loggerGone = false;  // guarded by the handler mutex
thread_local bool t_crashLogging = false;
// How long a crash-path message waits for the handler's lock before it is dropped.
constexpr std::chrono::milliseconds kCrashLockWait{200};

QString appDataFolder(const char *name)
{
    return QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                                    QDir::separator() + QLatin1String(name) + QDir::separator());
}

const char *levelWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug:";
    case QtWarningMsg:
        return "Warning:";
    case QtCriticalMsg:
        return "Critical:";
    case QtFatalMsg:
        return "Fatal:";
    case QtInfoMsg:
        return "Info:";
    }
    return "Debug:";
}

bool isDroppedText(const QString &text)
{
    static const char *const dropped[] = {
        "libpng warning: iCCP: known incorrect sRGB profile",
        "libpng warning: profile matches sRGB but writing iCCP instead",
        "libpng warning: known incorrect sRGB profile",
        "Critical: WebSocket is already in CLOSING or CLOSED state.",
    };
    for (const char *d : dropped) {
        if (text == QLatin1String(d))
            return true;
    }
    return false;
}

// The local time of a line, to the second. Reading the local time zone costs more than the rest of a
// line, so the text is built once a second and reused for every line within it. Called under the
// handler mutex.
const QString &lineTime()
{
    static qint64 &second = *new qint64(-1);
    static QString &text = *new QString;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 thisSecond = now >= 0 ? now / 1000 : (now - 999) / 1000;
    if (thisSecond != second) {
        second = thisSecond;
        text = QDateTime::fromSecsSinceEpoch(thisSecond).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    }
    return text;
}

} // namespace

// Never destroyed: messages may still arrive while the program's statics are torn down.
QMutex &messageHandlerMutex()
{
    static QMutex &mutex = *new QMutex;
    return mutex;
}

void setCrashLogging(bool on)
{
    t_crashLogging = on;
}

QString logFolderPath()
{
    return appDataFolder("logs");
}

QString dataFolderPath()
{
    return appDataFolder("data");
}

void setLoggingEnabled(bool enabled)
{
    s_loggingEnabled = enabled;
}

bool loggingEnabled()
{
    return s_loggingEnabled;
}

void detachLogger()
{
    QMutexLocker lock(&messageHandlerMutex());
    s_loggerGone = true;
}

void saveLogoIndex(int index)
{
    const QString folder = dataFolderPath();
    QDir().mkpath(folder);
    QSettings settings(folder + QStringLiteral("cache.ini"), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Logo/index"), index);
}

void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    static QString &fileName = *new QString;

    std::unique_lock<QMutex> lock(messageHandlerMutex(), std::defer_lock);
    if (!t_crashLogging)
        lock.lock();
    else if (!lock.try_lock_for(kCrashLockWait))
        return;
    if (!s_loggingEnabled || s_loggerGone)
        return;
    if (fileName.isEmpty()) {
        const QString folder = logFolderPath();
        if (!QDir(folder).exists())
            QDir().mkpath(folder);
        fileName = folder + QStringLiteral("log-") +
                   QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-hh-mm-ss")) +
                   QStringLiteral(".txt");
        if (!logger.isOpen()) {
            logger.openLogFile(fileName);
            saveLogoIndex(2);
        }
    }
    if (!logger.isOpen())
        return;
    if (isDroppedText(message))
        return;
    QString line = QLatin1Char('[') + lineTime() + QStringLiteral("] ") + QLatin1String(levelWord(type)) +
                   QLatin1Char(' ') + message + QStringLiteral("\r\n");
    QMetaObject::invokeMethod(
        &logger, [line = std::move(line)] { logger.logMessage(line); }, Qt::QueuedConnection);
}
