// The HID requests' tasks on the global thread pool, one per request, tracked so that their owner can
// end safely. Once the tracker is stopped (at the latest when it is destroyed), a task that has not
// started yet never runs its work, and a running one has been waited for.
#pragma once

#include <functional>
#include <memory>

class HidTasks {
public:
    HidTasks();
    ~HidTasks();
    HidTasks(const HidTasks &) = delete;
    HidTasks &operator=(const HidTasks &) = delete;

    // Starts work as a task of the global thread pool; nobody waits for it.
    void run(std::function<void()> work);
    // No task runs its work from now on: waits for the running ones, and those that start later end
    // at once. Work handed to run afterwards never runs.
    void stop();

private:
    struct State;
    std::shared_ptr<State> m_state;
};
