#include "event.h"

#include <chrono>

namespace sim {

Event::Event(bool manualReset, bool initialState)
    : KernelObject(Kind::Event), m_manual(manualReset), m_signalled(initialState)
{
}

QString Event::describe() const
{
    return QStringLiteral("event (%1)").arg(m_manual ? QStringLiteral("manual") : QStringLiteral("auto"));
}

std::mutex &Event::lock()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

// A waiting thread, listed on every event it waits for while it waits (under lock()).
class Event::Registration {
public:
    Registration(const std::vector<Event *> &events, Waiter &waiter) : m_events(events), m_waiter(waiter)
    {
        for (Event *e : m_events)
            e->m_waiters.push_back(&m_waiter);
    }
    ~Registration()
    {
        for (Event *e : m_events) {
            auto &list = e->m_waiters;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (*it == &m_waiter) {
                    list.erase(it);
                    break;
                }
            }
        }
    }
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;

private:
    const std::vector<Event *> &m_events;
    Waiter &m_waiter;
};

void Event::set()
{
    std::lock_guard<std::mutex> g(lock());
    m_signalled = true;
    for (Waiter *w : m_waiters)
        w->wake.notify_one();
}

void Event::reset()
{
    std::lock_guard<std::mutex> g(lock());
    m_signalled = false;
}

bool Event::isSet() const
{
    std::lock_guard<std::mutex> g(lock());
    return m_signalled;
}

int Event::waitAny(const std::vector<Event *> &events, int timeoutMs)
{
    std::unique_lock<std::mutex> g(lock());
    Waiter waiter;
    Registration registration(events, waiter);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i]->m_signalled) {
                if (!events[i]->m_manual)
                    events[i]->m_signalled = false;
                return static_cast<int>(i);
            }
        }
        if (timeoutMs < 0) {
            waiter.wake.wait(g);
        } else if (waiter.wake.wait_until(g, deadline) == std::cv_status::timeout) {
            // one last look before giving up
            for (size_t i = 0; i < events.size(); ++i) {
                if (events[i]->m_signalled) {
                    if (!events[i]->m_manual)
                        events[i]->m_signalled = false;
                    return static_cast<int>(i);
                }
            }
            return -1;
        }
    }
}

int Event::waitAll(const std::vector<Event *> &events, int timeoutMs)
{
    std::unique_lock<std::mutex> g(lock());
    Waiter waiter;
    Registration registration(events, waiter);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    auto allSet = [&] {
        for (Event *e : events) {
            if (!e->m_signalled)
                return false;
        }
        return true;
    };
    for (;;) {
        if (allSet()) {
            for (Event *e : events) {
                if (!e->m_manual)
                    e->m_signalled = false;
            }
            return 0;
        }
        if (timeoutMs < 0) {
            waiter.wake.wait(g);
        } else if (waiter.wake.wait_until(g, deadline) == std::cv_status::timeout && !allSet()) {
            return -1;
        }
    }
}

} // namespace sim
