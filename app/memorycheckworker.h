// The thread side of the working-set trim: holds an open handle for every listed process and trims
// them all on each tick; a process that has ended is dropped then.
#pragma once

#include "winplatform.h"

#include <QMap>
#include <QMutex>
#include <QObject>

class QThread;

class MemoryCheckWorker : public QObject {
    Q_OBJECT
public:
    explicit MemoryCheckWorker(QObject *parent = nullptr);
    ~MemoryCheckWorker() override;

    void addMonitorProcess(uint processId);
    void removeMonitorProcess(uint processId);

public slots:
    void handleMemoryCheck();

private:
    static bool hasEnded(HANDLE process);

    QThread *m_thread = nullptr;
    QMap<uint, HANDLE> m_processes;
    QMutex m_mutex;
};
