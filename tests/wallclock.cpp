/*
 * Replaces gettimeofday so the wall clock reads a stopped time set by freeze and moved by advance,
 * until release returns it to CLOCK_REALTIME.
 */
#include "wallclock.h"

#include <atomic>
#include <ctime>
#include <sys/time.h>

namespace {

std::atomic<bool> g_frozen{false};
std::atomic<qint64> g_frozenMsecs{0};

} // namespace

void WallClock::freeze(qint64 msecsSinceEpoch)
{
    g_frozenMsecs = msecsSinceEpoch;
    // The time is stored before the flag is set, so a reader that sees the clock frozen also sees
    // the new time.
    g_frozen = true;
}

void WallClock::advance(qint64 msecs)
{
    g_frozenMsecs += msecs;
}

void WallClock::release()
{
    g_frozen = false;
}

// Qt reads the wall clock through gettimeofday; the program's own definition comes first.
extern "C" int gettimeofday(struct timeval *tv, void *)
{
    if (g_frozen) {
        const qint64 msecs = g_frozenMsecs;
        tv->tv_sec = static_cast<time_t>(msecs / 1000);
        // For example, 1500 ms gives 1 s and 500000 µs.
        tv->tv_usec = static_cast<suseconds_t>((msecs % 1000) * 1000);
        return 0;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    return 0;
}
