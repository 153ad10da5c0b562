// What the simulated machine keeps of one kind of event for tests to read (packets written to a
// filter, policy calls, volume changes, registry writes ...): the newest records, at most a capacity
// of them, and the count of every record ever added, so that a running program's memory stays the
// same however long it runs while a test that counts still counts them all.
//
// Records are kept in blocks of a fixed size, each reserved whole when it starts; when there are more
// than the capacity the oldest block goes whole, so an append never moves the records already kept.
// A log is not locked: its owner holds its own lock around every call.
#pragma once

#include <QVector>
#include <QtGlobal>
#include <cstdint>
#include <utility>

namespace sim {

template <typename T>
class RecordLog {
public:
    // Records kept by every log unless it is given another capacity.
    static constexpr int kDefaultCapacity = 10000;

    explicit RecordLog(int capacity = kDefaultCapacity) { setCapacity(capacity); }

    void append(T record)
    {
        if (m_blocks.isEmpty() || m_blocks.last().size() >= blockSize()) {
            m_blocks.append(QVector<T>());
            m_blocks.last().reserve(blockSize());
        }
        m_blocks.last().append(std::move(record));
        ++m_size;
        ++m_total;
        while (m_size > m_capacity && m_blocks.size() > 1) {
            m_size -= int(m_blocks.first().size());
            m_blocks.removeFirst();
        }
    }

    // The records kept, oldest first, in a list of their own.
    QVector<T> records() const
    {
        QVector<T> out;
        out.reserve(m_size);
        for (const QVector<T> &block : m_blocks) {
            for (const T &r : block)
                out.append(r);
        }
        return out;
    }
    // Records kept now, and records added since the log began or was last cleared.
    int size() const { return m_size; }
    int64_t total() const { return m_total; }
    bool isEmpty() const { return m_size == 0; }
    int capacity() const { return m_capacity; }

    void clear()
    {
        m_blocks.clear();
        m_size = 0;
        m_total = 0;
    }
    // Older records beyond the new capacity go at the next append.
    void setCapacity(int records) { m_capacity = qMax(2, records); }

private:
    int blockSize() const { return qBound(1, m_capacity / 8, 1024); }

    QVector<QVector<T>> m_blocks;
    int m_size = 0;
    int64_t m_total = 0;
    int m_capacity = kDefaultCapacity;
};

} // namespace sim
