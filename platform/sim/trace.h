// A record of the simulated calls: which function, with what, what it returned, on which thread.
#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QVector>
#include <cstdint>

namespace sim {

struct TraceRecord {
    QString function;
    QString args;
    int64_t result = 0;
    uint32_t threadId = 0;
    int64_t timeMs = 0;  // since the machine started
};

class Trace {
public:
    // `function` is a string literal, or text that lives and stays the same as long as the trace:
    // its address is what the record goes by.
    void record(const char *function, const QString &args, int64_t result);
    QVector<TraceRecord> calls(const QString &function = {}) const;
    int count(const QString &function) const;
    void clear();
    // Records kept; older ones are dropped, a block of them at a time (counts are kept for every
    // call).
    void setCapacity(int records);

private:
    // Callers name their function by a string literal: its text is made once per literal and then
    // shared by every record, and its count kept beside it.
    struct Name {
        QString text;
        int count = 0;
    };
    // Every call of every thread records under the one lock, so a record never waits on more than
    // an append: the records are kept in blocks of a fixed size, each reserved whole when it starts,
    // and the oldest block is dropped whole, outside the lock, when there are too many.
    int blockSize() const { return qBound(1, m_capacity / 2, 4096); }
    mutable QMutex m_mutex;
    QVector<QVector<TraceRecord>> m_blocks;
    int m_size = 0;
    QHash<const char *, Name> m_names;
    int m_capacity = 200000;
};

} // namespace sim
