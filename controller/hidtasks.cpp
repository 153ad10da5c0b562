#include "hidtasks.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_set>

struct HidTasks::Item {
    Kind kind = Kind::Other;
    Key device = 0;
    std::function<bool()> work;
};

struct HidTasks::State {
    std::mutex mutex;
    std::condition_variable changed; // something to do, or stopped
    std::condition_variable ended;   // a request ended, or the worker did
    std::deque<Item> queue;          // waiting, not started
    bool busy = false;               // a request is being carried out
    Kind runningKind = Kind::Other;
    Key runningDevice = 0;
    // Devices that the worker's opens left open and no close has closed since.
    std::unordered_set<Key> openDevices;
    bool stopped = false;
    bool workerEnded = false;

    int waiting() const { return int(queue.size()) + (busy ? 1 : 0); }

    // Whether the device may be open when a close queued now runs.
    bool mayBeOpen(Key device) const
    {
        if (openDevices.count(device) || (busy && runningKind == Kind::Open && runningDevice == device))
            return true;
        for (const Item &item : queue) {
            if (item.kind == Kind::Open && item.device == device)
                return true;
        }
        return false;
    }

    // Whether the last request of the device that waits is a close.
    bool closeWaits(Key device) const
    {
        for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
            if (it->device == device)
                return it->kind == Kind::Close;
        }
        return false;
    }
};

HidTasks::HidTasks() : m_state(std::make_shared<State>())
{
    m_worker = std::thread(&HidTasks::drain, m_state);
}

HidTasks::~HidTasks()
{
    stop(kStopWaitMs);
}

void HidTasks::drain(const std::shared_ptr<State> &state)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&state] { return state->stopped || !state->queue.empty(); });
        if (state->stopped)
            break;
        Item item = std::move(state->queue.front());
        state->queue.pop_front();
        state->busy = true;
        state->runningKind = item.kind;
        state->runningDevice = item.device;
        lock.unlock();
        const bool open = item.work();
        // What the work holds goes before the lock is taken again.
        item.work = nullptr;
        lock.lock();
        state->busy = false;
        if (item.kind == Kind::Close || (item.kind == Kind::Open && !open))
            state->openDevices.erase(item.device);
        else if (item.kind == Kind::Open)
            state->openDevices.insert(item.device);
        state->ended.notify_all();
    }
    state->workerEnded = true;
    state->ended.notify_all();
}

bool HidTasks::take(Kind kind, Key device, std::function<bool()> work)
{
    State &state = *m_state;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.stopped)
        return false;
    if (kind == Kind::Close && state.mayBeOpen(device)) {
        if (state.closeWaits(device))
            return true;
    } else if (state.waiting() >= kMaxWaiting) {
        return false;
    }
    state.queue.push_back({kind, device, std::move(work)});
    state.changed.notify_one();
    return true;
}

bool HidTasks::run(Key device, std::function<void()> work)
{
    return take(Kind::Other, device, [work = std::move(work)] {
        work();
        return false;
    });
}

bool HidTasks::runOpen(Key device, std::function<bool()> work)
{
    return take(Kind::Open, device, std::move(work));
}

bool HidTasks::runClose(Key device, std::function<void()> work)
{
    return take(Kind::Close, device, [work = std::move(work)] {
        work();
        return false;
    });
}

int HidTasks::waiting() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->waiting();
}

bool HidTasks::stop(int timeoutMs)
{
    std::deque<Item> dropped;
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        // An earlier stop has joined the worker or left it to its request.
        if (!m_worker.joinable())
            return m_state->workerEnded;
        m_state->stopped = true;
        dropped.swap(m_state->queue);
        m_state->changed.notify_all();
        ended = m_state->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                        [this] { return m_state->workerEnded; });
    }
    if (ended)
        m_worker.join();
    else
        m_worker.detach(); // it holds the state, and ends after its request
    return ended;
}

std::vector<bool> HidTasks::runTogether(std::vector<std::function<void()>> works, int timeoutMs)
{
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
        std::vector<bool> returned;
        size_t running = 0;
    };
    auto shared = std::make_shared<Shared>();
    shared->returned.assign(works.size(), false);
    // One deadline for all of them, whatever starting the threads takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (size_t i = 0; i < works.size(); ++i) {
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            ++shared->running;
        }
        try {
            std::thread([shared, i, work = std::move(works[i])]() mutable {
                work();
                // What the work holds goes before its end is told.
                work = nullptr;
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->returned[i] = true;
                --shared->running;
                shared->ended.notify_all();
            }).detach();
        } catch (const std::system_error &) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            --shared->running;
        }
    }
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->ended.wait_until(lock, deadline, [&shared] { return shared->running == 0; });
    return shared->returned;
}
