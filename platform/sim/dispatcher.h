// The machine's notification thread: everything Windows would call back on a thread of its own
// (device, volume and session sinks) is posted here and delivered in order, never on the caller's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace sim {

class Dispatcher {
public:
    Dispatcher();
    ~Dispatcher();
    Dispatcher(const Dispatcher &) = delete;
    Dispatcher &operator=(const Dispatcher &) = delete;

    void post(std::function<void()> work);
    // Returns once everything posted so far (and whatever that posted) has run; false on time-out.
    bool drain(int timeoutMs);
    bool isDispatcherThread() const;
    std::thread::id threadId() const { return m_thread.get_id(); }

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_queue;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace sim
