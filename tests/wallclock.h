// The wall clock of a test program (what QDateTime::currentDateTime reads), which a test can stop
// and move by exact steps, so that time windows measured with QDateTime test at their edges.
// Monotonic clocks (timers, QElapsedTimer, waits) keep running.
#pragma once

#include <QtGlobal>

class WallClock {
public:
    // Stops the clock at the given time (milliseconds since the epoch).
    static void freeze(qint64 msecsSinceEpoch);
    // Moves the stopped clock on.
    static void advance(qint64 msecs);
    // Lets the clock run again with the real time.
    static void release();
};
