/*
 * Runs posted work on LaneCount lanes, each with its own thread and FIFO queue. Items on one lane
 * therefore run one at a time in posting order, while different lanes run side by side. One mutex
 * guards every queue, busy flag and the stop flag. Each lane waits on its own condition variable,
 * and m_idle is signalled when no lane has work queued or running, which drain waits for.
 */
#include "dispatcher.h"

#include "threadname.h"

#include <chrono>

namespace sim {

Dispatcher::Dispatcher()
{
    for (int lane = 0; lane < LaneCount; ++lane)
        m_lanes[lane].thread = std::thread([this, lane] { run(Lane(lane)); });
}

Dispatcher::~Dispatcher()
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        // After stop is set, each thread returns at its next wake and queued items never run; an
        // item already running finishes before join returns.
        m_stop = true;
    }
    for (LaneState &lane : m_lanes)
        lane.wake.notify_all();
    for (LaneState &lane : m_lanes) {
        if (lane.thread.joinable())
            lane.thread.join();
    }
}

void Dispatcher::post(Lane lane, std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_lanes[lane].queue.push_back(std::move(work));
    }
    m_lanes[lane].wake.notify_one();
}

bool Dispatcher::idleLocked() const
{
    for (const LaneState &lane : m_lanes) {
        if (!lane.queue.empty() || lane.busy)
            return false;
    }
    return true;
}

bool Dispatcher::drain(int timeoutMs)
{
    std::unique_lock<std::mutex> g(m_mutex);
    for (const LaneState &lane : m_lanes) {
        // On a lane thread, waiting would never end while the caller's own item counts as busy, so
        // the answer is given at once instead.
        if (std::this_thread::get_id() != lane.thread.get_id())
            continue;
        // The caller's own item is running: idle when nothing else is queued or running.
        for (const LaneState &other : m_lanes) {
            if (!other.queue.empty() || (&other != &lane && other.busy))
                return false;
        }
        return true;
    }
    return m_idle.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return idleLocked(); });
}

bool Dispatcher::isDispatcherThread() const
{
    for (const LaneState &lane : m_lanes) {
        if (std::this_thread::get_id() == lane.thread.get_id())
            return true;
    }
    return false;
}

void Dispatcher::run(Lane laneId)
{
    static const char *const names[LaneCount] = {"sim-general", "sim-devices", "sim-volumes", "sim-sessions"};
    nameThisThread(names[laneId]);
    LaneState &lane = m_lanes[laneId];
    std::unique_lock<std::mutex> g(m_mutex);
    for (;;) {
        lane.wake.wait(g, [&] { return m_stop || !lane.queue.empty(); });
        if (m_stop)
            return;
        std::function<void()> work = std::move(lane.queue.front());
        lane.queue.pop_front();
        lane.busy = true;
        g.unlock();
        work();
        // Destroys the callable and its captures before the mutex is taken again.
        work = nullptr;
        g.lock();
        lane.busy = false;
        // Checked across all lanes, so drain wakes only once every lane is empty and not busy.
        if (idleLocked())
            m_idle.notify_all();
    }
}

} // namespace sim
