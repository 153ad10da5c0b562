// The machine's processes, as OpenProcess and friends see them.
#pragma once

#include <QMap>
#include <QMutex>
#include <QString>
#include <QVector>
#include <cstdint>
#include <optional>

namespace sim {

struct Process {
    uint32_t pid = 0;
    QString imagePath;            // Win32 path, "C:\\Program Files\\App\\app.exe"
    bool alive = true;
    uint32_t deniedAccess = 0;    // OpenProcess fails with ERROR_ACCESS_DENIED when it asks for any of these bits
};

struct TrimRecord {
    uint32_t pid = 0;
    uint64_t minimum = 0;
    uint64_t maximum = 0;
    uint32_t threadId = 0;
};

class ProcessTable {
public:
    void add(const Process &process);
    void remove(uint32_t pid);
    // The process ends: its table entry stays (handles to it stay valid), calls on it fail.
    void exit(uint32_t pid);
    std::optional<Process> find(uint32_t pid) const;
    QVector<Process> all() const;
    void clear();

    void recordTrim(const TrimRecord &trim);
    QVector<TrimRecord> trims() const;
    void clearTrims();

private:
    mutable QMutex m_mutex;
    QMap<uint32_t, Process> m_processes;
    QVector<TrimRecord> m_trims;
};

} // namespace sim
