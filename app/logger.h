// The log writer: one plain-text file per run, written on the logger's own thread.
#pragma once

#include <QFile>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

class QThread;

class Logger : public QObject {
    Q_OBJECT
public:
    explicit Logger(QObject *parent = nullptr);
    ~Logger() override;

    // Opens (and truncates) the log file. 0 on success or when that file is already the open one,
    // -2 when it cannot be opened, -1 once the logger is closing.
    int openLogFile(const QString &fileName);
    bool isOpen();

public slots:
    // Writes one finished line and flushes it; dropped while no file is open or once closing.
    void logMessage(QString message);

private:
    QThread *m_thread = nullptr;
    bool m_closing = false;
    QMutex m_mutex;
    QFile m_file;
    // Whether m_file is open, changed only under m_mutex; read without it, so that asking never
    // waits for a line being written.
    std::atomic<bool> m_open{false};
};

// The program's one logger, built before main runs.
extern Logger logger;
