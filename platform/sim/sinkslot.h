// One registration of a program's sink (an endpoint notification client or a volume callback): the
// machine's reference to the sink, and what the dispatcher and an unregistering thread agree on, so
// that no call reaches the sink once its unregistration has returned.
#pragma once

#include "../winplatform.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

class SinkSlot {
public:
    // Takes a reference to the sink (AddRef); retire() gives it back.
    explicit SinkSlot(IUnknown *sink);
    ~SinkSlot();
    SinkSlot(const SinkSlot &) = delete;
    SinkSlot &operator=(const SinkSlot &) = delete;

    IUnknown *sink() const { return m_sink; }

    // Calls `call` with the sink as Interface, unless the slot was retired. Used on the dispatcher
    // thread only, with no lock of the machine held.
    template <class Interface, class Call>
    void deliver(Call &&call)
    {
        if (!enter())
            return;
        call(static_cast<Interface *>(m_sink));
        leave();
    }

    // No call starts after this. With `waitForCall`, waits until a call in flight has returned
    // (never pass it on the dispatcher thread: the call in flight is then the caller's own). Then
    // releases the sink. Only the first retire does anything.
    void retire(bool waitForCall);
    bool retired() const;

private:
    bool enter();
    void leave();

    IUnknown *m_sink;
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_active = true;
    bool m_released = false;
    int m_inFlight = 0;
};

// The sinks a delivery calls: a plain copy, so that the delivering thread shares no list buffer with
// the threads that register and unregister sinks.
using SinkList = std::vector<std::shared_ptr<SinkSlot>>;

} // namespace sim
