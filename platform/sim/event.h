// A Win32 event object. All events share one lock, so a wait on several events sees them atomically
// (lowest signalled index wins, an auto-reset event releases one waiter). Setting an event wakes only
// the threads that wait on it.
#pragma once

#include "kernelobject.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace sim {

class Event : public KernelObject {
public:
    Event(bool manualReset, bool initialState);
    QString describe() const override;

    void set();
    void reset();
    bool isSet() const;
    bool isManualReset() const { return m_manual; }

    // Waits until one of the events is set; returns its index, or -1 on time-out.
    // timeoutMs < 0 waits forever. Clears the auto-reset event that released the wait.
    static int waitAny(const std::vector<Event *> &events, int timeoutMs);
    // Waits until all are set at once; returns 0, or -1 on time-out.
    static int waitAll(const std::vector<Event *> &events, int timeoutMs);

private:
    struct Waiter {
        std::condition_variable wake;
    };
    class Registration;

    static std::mutex &lock();

    const bool m_manual;
    bool m_signalled;
    std::vector<Waiter *> m_waiters;  // under lock()
};

} // namespace sim
