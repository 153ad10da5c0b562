// The log writer: one plain-text file per run, written on the logger's own thread.
//
// A run's file stops growing at a cap. The line that would take it past the cap is not written; a line
// saying that the cap is reached takes its place, and every later line is left out and counted, except
// the lines of the program's end (its quit sequence, a crash), for which a small reserve is kept beyond
// the cap. Before the first such line, one line says how many lines were left out. Once a line of the
// end finds no room in the reserve either, nothing more is written. There is no rotation and no
// clean-up: the next run starts a file of its own.
//
// A line that the disk refuses (a full disk) is counted; the first line written after such lines is
// preceded by one that says how many could not be written. A line of the logger's own that the disk
// refuses is not counted but written again before the next line, and the line it held back counts as
// refused, or as left out once the cap is reached. A line that the disk took only in part is taken
// back, so that the file holds whole lines only.
#pragma once

#include <QFile>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

class QThread;

constexpr qint64 kLogFileCapBytes = qint64(256) * 1024 * 1024;
// Beyond the cap, for the lines of the program's end. The quit sequence writes about a hundred lines,
// some 7 KB with the program's own device names; under 500 KB were every player named by a client
// (some 80 of its lines name one, and ClientText cuts each name to 1024 characters).
constexpr qint64 kLogFileReserveBytes = 1024 * 1024;

class Logger : public QObject {
    Q_OBJECT
public:
    explicit Logger(QObject *parent = nullptr);
    ~Logger() override;

    // Opens (and truncates) the log file. 0 on success or when that file is already the open one,
    // -2 when it cannot be opened, -1 once the logger is closing.
    int openLogFile(const QString &fileName);
    bool isOpen();
    // Why the last open failed: the file's error text.
    QString openError();

    // The cap and the reserve beyond it, in bytes of the file; kLogFileCapBytes and kLogFileReserveBytes
    // unless changed (the simulated machine's tests change them).
    void setFileLimits(qint64 capBytes, qint64 reserveBytes);

public slots:
    // Writes one finished line; it is in the file when this returns. Dropped while no file is open or
    // once closing. `endOfRun`: a line of the program's end, which may go into the reserve past the cap.
    void logMessage(QString message, bool endOfRun = false);

private:
    enum class Outcome { Written, Refused, NoRoom };
    // Writes the bytes unless the file would grow past `limit`. Called under m_mutex.
    Outcome write(const QByteArray &bytes, qint64 limit);
    // Writes a line of the logger's own, into the reserve if need be, before the line being logged;
    // false when it was not written, and that line is then counted with it as unwritten. Called
    // under m_mutex.
    bool tellFirst(const QString &ownLine, bool endOfRun);
    // Counts the line being logged by what became of it. Called under m_mutex.
    void countUnwritten(Outcome outcome, bool endOfRun);

    QThread *m_thread = nullptr;
    bool m_closing = false;
    QMutex m_mutex;
    QFile m_file;
    // Whether m_file is open, changed only under m_mutex; read without it, so that asking never
    // waits for a line being written.
    std::atomic<bool> m_open{false};
    // The rest under m_mutex. The file's size as written, and what was not written since the last
    // line that said so.
    qint64 m_capBytes = kLogFileCapBytes;
    qint64 m_reserveBytes = kLogFileReserveBytes;
    qint64 m_size = 0;
    bool m_capReached = false;
    // The line saying that the cap is reached is still to be written (the disk refused it).
    bool m_capToldPending = false;
    bool m_reserveSpent = false;
    qint64 m_leftOut = 0;
    qint64 m_refused = 0;
};

// The program's one logger, built before main runs.
extern Logger logger;
