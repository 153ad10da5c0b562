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

HidTasks::HidTasks(std::function<void()> afterLastTask)
    : m_state(std::make_shared<State>()), m_afterLastTask(std::move(afterLastTask))
{
}

HidTasks::~HidTasks()
{
    {
        QMutexLocker lock(&m_state->mutex);
        m_state->stopped = true;
        while (m_state->running > 0)
            m_state->idle.wait(&m_state->mutex);
    }
    if (m_afterLastTask)
        m_afterLastTask();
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
