// The working-set trim as the controller uses it: a list of processes whose working sets are
// trimmed every ten minutes. The work is done by a MemoryCheckWorker on its own thread.
#pragma once

#include <QObject>

class QTimer;
class MemoryCheckWorker;

class MemoryCheck : public QObject {
    Q_OBJECT
public:
    static constexpr int intervalMs = 600000;

    explicit MemoryCheck(QObject *parent = nullptr);
    ~MemoryCheck() override;

    void addMonitorProcess(uint processId);
    // Starts the period; starting again restarts it, so the first trim comes a full period later.
    void start();
    void stop();

private:
    QTimer *m_timer = nullptr;
    MemoryCheckWorker *m_worker = nullptr;
};
