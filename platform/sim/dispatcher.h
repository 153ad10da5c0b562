// The machine's notification threads: everything Windows would call back on a thread of its own is
// posted here and delivered in order per lane, never on the caller's thread. Each kind of sink has a
// lane with its own thread (device notifications, volume callbacks, session sinks), so that, as on
// Windows, sinks of different kinds can be called at the same time.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace sim {

class Dispatcher {
public:
    enum Lane { General, Devices, Volumes, Sessions, LaneCount };

    Dispatcher();
    ~Dispatcher();
    Dispatcher(const Dispatcher &) = delete;
    Dispatcher &operator=(const Dispatcher &) = delete;

    void post(std::function<void()> work) { post(General, std::move(work)); }
    void post(Lane lane, std::function<void()> work);
    // Returns once everything posted so far on every lane (and whatever that posted) has run; false on
    // time-out. On a lane's own thread it does not wait, and tells whether nothing else is pending.
    bool drain(int timeoutMs);
    // Whether the caller is one of the lanes' threads.
    bool isDispatcherThread() const;
    std::thread::id threadId(Lane lane = General) const { return m_lanes[lane].thread.get_id(); }

private:
    struct LaneState {
        std::condition_variable wake;
        std::deque<std::function<void()>> queue;
        bool busy = false;
        std::thread thread;
    };
    void run(Lane lane);
    bool idleLocked() const;

    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::array<LaneState, LaneCount> m_lanes;
    bool m_stop = false;
};

} // namespace sim
