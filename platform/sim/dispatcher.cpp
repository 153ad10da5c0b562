#include "dispatcher.h"

#include <chrono>

namespace sim {

Dispatcher::Dispatcher() : m_thread([this] { run(); }) {}

Dispatcher::~Dispatcher()
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void Dispatcher::post(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_queue.push_back(std::move(work));
    }
    m_wake.notify_one();
}

bool Dispatcher::drain(int timeoutMs)
{
    std::unique_lock<std::mutex> g(m_mutex);
    if (std::this_thread::get_id() == m_thread.get_id())
        return m_queue.empty();
    return m_idle.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return m_queue.empty() && !m_busy; });
}

bool Dispatcher::isDispatcherThread() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void Dispatcher::run()
{
    std::unique_lock<std::mutex> g(m_mutex);
    for (;;) {
        m_wake.wait(g, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        std::function<void()> work = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
        g.unlock();
        work();
        work = nullptr;
        g.lock();
        m_busy = false;
        if (m_queue.empty())
            m_idle.notify_all();
    }
}

} // namespace sim
