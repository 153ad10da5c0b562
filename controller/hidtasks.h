// The HID requests' queue: one worker thread of its own carries the requests out one at a time, in
// the order they were handed over, so that an open followed by a close of the same device is always
// an open, then a close.
//
// The main thread hands requests over and never waits for the worker. At most kMaxWaiting requests
// wait (the one being carried out included); one more is refused at once, and its caller answers it
// with its failure. A close is the exception: it is taken whatever waits as long as its device may
// be open when it runs (open now, or an open of it waits), so that a client can always close what
// it opened, and a close of a device whose close already waits, with no other request of that
// device behind it, adds nothing. Those closes stay bounded too: one for each device that is open
// or has an open waiting.
//
// The worker is a thread of its own rather than a pool thread: a HID call that does not return
// would hold the pool, and the application waits for its global pool when it ends. stop() waits
// only so long for the request being carried out; one that goes on longer is left to itself, and
// whatever it uses must then be left in place by the tracker's owner.
//
// At the end, the devices still open are closed with runTogether: each close on a thread of its own,
// all of them at once, waited for together within one bound (kCloseWaitMs), so that the quit takes
// about that much however many devices are open, and a close that does not return is left to itself.
#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

class HidTasks {
public:
    // A device as the requests name it: its VID and PID.
    using Key = quint64;
    static Key keyOf(int vid, int pid) { return (Key(quint32(vid)) << 32) | quint32(pid); }

    static constexpr int kMaxWaiting = 256;
    // How long stop() waits for the request being carried out: the longest wait of the HID library
    // that the program asks for (the read thread's 1500 ms; a write's chunk is given up after 1 s).
    // A request that goes on longer has a device that does not answer; leaving it is safe, so that
    // the quit stays within about this much.
    static constexpr int kStopWaitMs = 1500;
    // How long the closes at the end are waited for, all of them together: a close first stops the
    // device's read thread, whose read returns within its 1500 ms time-out, then closes the handle.
    static constexpr int kCloseWaitMs = 2000;

    HidTasks();
    // Stops, waiting at most kStopWaitMs.
    ~HidTasks();
    HidTasks(const HidTasks &) = delete;
    HidTasks &operator=(const HidTasks &) = delete;

    // Queues work for the device; false, and work never runs, when kMaxWaiting requests wait or the
    // tracker has stopped.
    bool run(Key device, std::function<void()> work);
    // The same for an open, whose work answers whether the device is open once it has run.
    bool runOpen(Key device, std::function<bool()> work);
    // A close, taken as the header says; false when it was not (the device cannot be open and
    // kMaxWaiting requests wait, or the tracker has stopped).
    bool runClose(Key device, std::function<void()> work);

    // Requests handed over and not ended yet, the one being carried out included.
    int waiting() const;

    // From now on nothing more is taken and what waits is dropped without running. Waits up to
    // timeoutMs for the request being carried out: true once none is, false when one still runs
    // (it is left to itself, and the worker ends after it). Later calls answer the same at once,
    // true once that request has ended.
    bool stop(int timeoutMs);

    // Runs each work on a thread of its own, all at once, and waits until every one has returned or
    // timeoutMs have passed since the call. Answers, for each work in order, whether it returned in
    // time. One that did not is left running and ends on its own (or with the process): what it uses
    // must be left in place by the caller. A work whose thread cannot be started is not run, and
    // counts as not returned.
    static std::vector<bool> runTogether(std::vector<std::function<void()>> works, int timeoutMs);

private:
    enum class Kind { Open, Close, Other };
    struct Item;
    struct State;
    static void drain(const std::shared_ptr<State> &state);
    bool take(Kind kind, Key device, std::function<bool()> work);

    std::shared_ptr<State> m_state;
    std::thread m_worker;
};
