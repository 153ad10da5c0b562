#include "hidtasks.h"

#include <QMutex>
#include <QThreadPool>
#include <QWaitCondition>
#include <QtConcurrent>

struct HidTasks::State {
    QMutex mutex;
    QWaitCondition idle;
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
    QMutexLocker lock(&m_state->mutex);
    m_state->stopped = true;
    while (m_state->running > 0)
        m_state->idle.wait(&m_state->mutex);
}

void HidTasks::run(std::function<void()> work)
{
    std::shared_ptr<State> state = m_state;
    // Nobody looks at the future.
    (void)QtConcurrent::run(QThreadPool::globalInstance(), [state, work = std::move(work)] {
        {
            QMutexLocker lock(&state->mutex);
            if (state->stopped)
                return;
            ++state->running;
        }
        work();
        QMutexLocker lock(&state->mutex);
        if (--state->running == 0)
            state->idle.wakeAll();
    });
}
