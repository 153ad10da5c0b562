// The HID requests' tasks on the global thread pool, one per request, tracked so that their owner can
// end safely. When the tracker is destroyed, a task that has not started yet never runs its work and
// a running one is waited for; then the tracker's closing work runs.
#pragma once

#include <functional>
#include <memory>

class HidTasks {
public:
    explicit HidTasks(std::function<void()> afterLastTask = {});
    ~HidTasks();
    HidTasks(const HidTasks &) = delete;
    HidTasks &operator=(const HidTasks &) = delete;

    // Starts work as a task of the global thread pool; nobody waits for it.
    void run(std::function<void()> work);

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::function<void()> m_afterLastTask;
};
