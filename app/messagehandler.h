// The Qt message handler that turns every message of the program into a log line, and the
// settings cache it writes once per run.
#pragma once

#include <QString>
#include <QtGlobal>

class QMutex;

// Installed by main with qInstallMessageHandler. Drops everything until logging is switched on, with
// one exception: a fatal message, which ends the program, is also written to standard error, logged or
// not. When it reaches no log file (before logging is on, in a second instance), the last few warnings
// and criticals of its thread that reached none either come before it there, since they usually say why
// (Qt's reason for a platform it cannot use comes as a warning before its fatal message).
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// How many of the warnings and criticals that reached no log file are kept for a fatal message, and
// how much of each.
constexpr int kKeptUnloggedMessages = 8;
constexpr qsizetype kKeptUnloggedMessageLength = 2048;

// How many lines, and how much of them, may wait for the logger's thread to write them. A thread that
// logs while the queue is full waits for room (the logger's own thread, the crash path and the audio
// threads excepted), so that a writer that falls behind slows the logging down instead of holding ever
// more lines; none is dropped for want of room in the queue.
constexpr int kMaxQueuedLogLines = 10000;
constexpr qint64 kMaxQueuedLogBytes = 64 * 1024 * 1024;

// The crash path logs through the handler too, and the thread that crashed may hold the handler's
// lock. While a thread has crash logging on, its messages wait for that lock only briefly and are
// dropped when it stays taken, so that the crash ends the process instead of hanging it.
void setCrashLogging(bool on);

// The handler's lock, held for the whole of each message.
QMutex &messageHandlerMutex();

// The program-wide logging switch; main turns it on once the single-instance check has passed.
void setLoggingEnabled(bool enabled);
bool loggingEnabled();

// The global logger is being destroyed: later messages are dropped instead of reaching it.
void detachLogger();

// The program has begun to end (the quit request, the application's about-to-quit): from now on its
// lines may go into the reserve that the log file keeps past its cap, as the crash path's and a fatal
// message's always may.
void markEndOfRun();

// One line of the log's format, "[<local time>] <level word> <text>" and CR LF, for the logger's own lines.
QString formatLogLine(QtMsgType type, const QString &text);

// Writes the value under "Logo/index" into "cache.ini" in the data folder. When the file cannot be
// written, standard error says so once, with the reason.
void saveLogoIndex(int index);

// Creates the folder with its missing parents: empty when it is there then, else the system's reason.
QString createFolder(const QString &path);

// One line on standard error, after the program's name, for what the one who started the program must
// know although the log may not show it (a log file, dump folder or settings cache it cannot create).
void tellOnStandardError(const QString &text);

// "<application data>/logs/" and "<application data>/data/", with native separators.
QString logFolderPath();
QString dataFolderPath();
