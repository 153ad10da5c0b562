#include "sinkslot.h"

namespace sim {

SinkSlot::SinkSlot(IUnknown *sink) : m_sink(sink)
{
    m_sink->AddRef();
}

SinkSlot::~SinkSlot()
{
    // A slot is always retired before its owner drops it; this keeps a forgotten one balanced.
    retire(false);
}

bool SinkSlot::enter()
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (!m_active)
        return false;
    ++m_inFlight;
    return true;
}

void SinkSlot::leave()
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (--m_inFlight == 0)
        m_idle.notify_all();
}

void SinkSlot::retire(bool waitForCall)
{
    {
        std::unique_lock<std::mutex> g(m_mutex);
        m_active = false;
        if (waitForCall)
            m_idle.wait(g, [this] { return m_inFlight == 0; });
        if (m_released)
            return;
        m_released = true;
    }
    m_sink->Release();
}

bool SinkSlot::retired() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return !m_active;
}

} // namespace sim
