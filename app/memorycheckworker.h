// The thread side of the working-set trim: holds an open handle for every listed process and trims
// them all on each tick.
#pragma once

#include "../platform/winplatform.h"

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
    QThread *m_thread = nullptr;
    QMap<uint, HANDLE> m_processes;
    QMutex m_mutex;
};
