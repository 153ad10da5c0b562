#include "hidtasks.h"

#include <QThreadPool>
#include <QtConcurrent>

#include <condition_variable>
#include <mutex>

struct HidTasks::State {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    bool stopped = false;
};

HidTasks::HidTasks() : m_state(std::make_shared<State>()) {}

HidTasks::~HidTasks()
{
    stop();
}

void HidTasks::stop()
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->stopped = true;
    m_state->idle.wait(lock, [this] { return m_state->running == 0; });
}

void HidTasks::run(std::function<void()> work)
{
    std::shared_ptr<State> state = m_state;
    // Nobody looks at the future.
    (void)QtConcurrent::run(QThreadPool::globalInstance(), [state, work = std::move(work)] {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->stopped)
                return;
            ++state->running;
        }
        work();
        std::lock_guard<std::mutex> lock(state->mutex);
        if (--state->running == 0)
            state->idle.notify_all();
    });
}
