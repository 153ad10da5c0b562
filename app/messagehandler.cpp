#include "messagehandler.h"

#include "logger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace {

std::atomic<bool> s_loggingEnabled{false};
std::atomic<bool> s_loggerGone{false};  // set under the handler mutex
std::atomic<bool> s_endOfRun{false};
thread_local bool t_crashLogging = false;
// How long a crash-path message waits for the handler's lock before it is dropped.
constexpr std::chrono::milliseconds kCrashLockWait{200};

// The lines queued for the logger's thread and not yet written, counted (and their size) so that a
// writer that falls behind makes the threads that log wait instead of letting the queue grow. Never
// destroyed, like the handler's lock. The counts change under the mutex, except on the crash path.
struct LineQueue {
    std::mutex mutex;
    std::condition_variable room;
    std::atomic<int> lines{0};
    std::atomic<qint64> bytes{0};

    bool full() const { return lines >= kMaxQueuedLogLines || bytes >= kMaxQueuedLogBytes; }
};

LineQueue &lineQueue()
{
    static LineQueue &queue = *new LineQueue;
    return queue;
}

// Whether this thread waits for room in a full queue. The logger's own thread never does (it makes the
// room), nor does the crash path (it must end the process), nor do the audio threads, which run at
// time-critical priority and log a line now and then: held up, they would break the sound.
bool waitsForRoom()
{
    if (t_crashLogging || s_loggerGone)
        return false;
    QThread *thread = QThread::currentThread();
    return thread != logger.thread() && thread->priority() != QThread::TimeCriticalPriority;
}

// One line's place in the logger's queue, taken before the handler's lock (a thread that waits for room
// holds no lock), and given back unless the line was queued; threads that do not wait go in beyond the
// bound.
class QueuedLine {
public:
    QueuedLine()
    {
        LineQueue &queue = lineQueue();
        if (t_crashLogging) {
            ++queue.lines;
            return;
        }
        if (queue.full() && waitsForRoom()) {
            std::unique_lock<std::mutex> lock(queue.mutex);
            queue.room.wait(lock, [&queue] { return !queue.full() || s_loggerGone; });
        }
        std::lock_guard<std::mutex> lock(queue.mutex);
        ++queue.lines;
    }
    ~QueuedLine()
    {
        if (!m_queued)
            lineDone(0);
    }
    QueuedLine(const QueuedLine &) = delete;
    QueuedLine &operator=(const QueuedLine &) = delete;

    // The line goes to the writer, with its size: the writer gives the place back.
    void setQueued(qint64 bytes)
    {
        m_queued = true;
        if (t_crashLogging) {
            lineQueue().bytes += bytes;
            return;
        }
        LineQueue &queue = lineQueue();
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.bytes += bytes;
    }

    // A line was written (or dropped): room for the next.
    static void lineDone(qint64 bytes)
    {
        LineQueue &queue = lineQueue();
        if (t_crashLogging) {
            --queue.lines;
            queue.bytes -= bytes;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            --queue.lines;
            queue.bytes -= bytes;
        }
        queue.room.notify_all();
    }

private:
    bool m_queued = false;
};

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

// The warnings and criticals that reached no log file, the newest last, as Qt's own output would have
// shown them, with the thread that issued each. Under the handler mutex; never destroyed.
struct UnloggedMessage {
    std::thread::id thread;
    QString text;
};

QList<UnloggedMessage> &unloggedMessages()
{
    static QList<UnloggedMessage> &messages = *new QList<UnloggedMessage>;
    return messages;
}

void writeToStandardError(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// A message that reaches no log file. A fatal one is written to standard error after the messages kept
// from its own thread (those of other threads seldom explain it: the logger's thread warns about its
// event loop on every start); a warning or a critical is kept. Not on the crash path, whose lock may be
// the one that Qt's formatting takes. Called under the handler mutex.
void reachedNoLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (t_crashLogging)
        return;
    QList<UnloggedMessage> &kept = unloggedMessages();
    const std::thread::id thread = std::this_thread::get_id();
    if (type == QtFatalMsg) {
        for (const UnloggedMessage &earlier : qAsConst(kept)) {
            if (earlier.thread == thread)
                writeToStandardError(earlier.text);
        }
        kept.clear();
        writeToStandardError(qFormatLogMessage(type, context, message));
    } else if (type == QtWarningMsg || type == QtCriticalMsg) {
        if (kept.size() == kKeptUnloggedMessages)
            kept.removeFirst();
        kept.append({thread, qFormatLogMessage(type, context, message.left(kKeptUnloggedMessageLength))});
    }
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
    // A thread waiting for room in the queue goes on, and its line is dropped.
    LineQueue &queue = lineQueue();
    {
        std::lock_guard<std::mutex> queueLock(queue.mutex);
    }
    queue.room.notify_all();
}

void markEndOfRun()
{
    s_endOfRun = true;
}

QString formatLogLine(QtMsgType type, const QString &text)
{
    return QLatin1Char('[') + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) +
           QStringLiteral("] ") + QLatin1String(levelWord(type)) + QLatin1Char(' ') + text + QStringLiteral("\r\n");
}

void saveLogoIndex(int index)
{
    const QString folder = dataFolderPath();
    const QString file = folder + QStringLiteral("cache.ini");
    QString error = createFolder(folder);
    if (error.isEmpty()) {
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue(QStringLiteral("Logo/index"), index);
        settings.sync();
        if (settings.status() != QSettings::AccessError)
            return;
        // QSettings gives no reason of its own; the file's open gives the system's.
        QFile probe(file);
        error = probe.open(QIODevice::ReadWrite) ? QStringLiteral("the settings could not be saved in it")
                                                 : probe.errorString();
    }
    tellOnStandardError(QStringLiteral("the settings cache %1 cannot be written: %2").arg(file, error));
}

QString createFolder(const QString &path)
{
    // Without a trailing separator, a plain file in the folder's place reads "Not a directory".
    const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
#ifdef _WIN32
    const std::filesystem::path folder(clean.toStdWString());
#else
    const std::filesystem::path folder(QFile::encodeName(clean).toStdString());
#endif
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error) {
        if (std::filesystem::is_directory(folder, error))
            return {};
        if (!error)
            error = std::make_error_code(std::errc::not_a_directory);
    }
    return QString::fromLocal8Bit(error.message().c_str());
}

void tellOnStandardError(const QString &text)
{
    // Asked for without an application object, Qt would warn, from inside the message handler.
    const QString program = QCoreApplication::instance()
                                ? QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName()
                                : QStringLiteral("lumekoMixwarden");
    std::fprintf(stderr, "%s: %s\n", qPrintable(program), qPrintable(text));
    std::fflush(stderr);
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    static QString &fileName = *new QString;
    const bool fatal = type == QtFatalMsg;

    QueuedLine place;
    std::unique_lock<QMutex> lock(messageHandlerMutex(), std::defer_lock);
    if (!t_crashLogging) {
        lock.lock();
    } else if (!lock.try_lock_for(kCrashLockWait)) {
        if (fatal)
            writeToStandardError(message);
        return;
    }
    if (!s_loggingEnabled || s_loggerGone) {
        reachedNoLog(type, context, message);
        return;
    }
    if (fileName.isEmpty()) {
        const QString folder = logFolderPath();
        const QString folderError = createFolder(folder);
        fileName = folder + QStringLiteral("log-") +
                   QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-hh-mm-ss")) +
                   QStringLiteral(".txt");
        if (!logger.isOpen()) {
            // The open is not tried again: said once, the program goes on without a log.
            if (logger.openLogFile(fileName) == -2)
                tellOnStandardError(QStringLiteral("the log file %1 cannot be created: %2; the program runs without a log")
                                        .arg(fileName, folderError.isEmpty() ? logger.openError() : folderError));
            saveLogoIndex(2);
        }
    }
    if (!logger.isOpen()) {
        reachedNoLog(type, context, message);
        return;
    }
    if (fatal)
        writeToStandardError(qFormatLogMessage(type, context, message));
    if (isDroppedText(message))
        return;
    QString line = QLatin1Char('[') + lineTime() + QStringLiteral("] ") + QLatin1String(levelWord(type)) +
                   QLatin1Char(' ') + message + QStringLiteral("\r\n");
    const qint64 bytes = qint64(line.size()) * qint64(sizeof(QChar));
    const bool endOfRun = s_endOfRun || t_crashLogging || fatal;
    place.setQueued(bytes);
    QMetaObject::invokeMethod(
        &logger,
        [line = std::move(line), bytes, endOfRun] {
            logger.logMessage(line, endOfRun);
            QueuedLine::lineDone(bytes);
        },
        Qt::QueuedConnection);
}
