// The HID requests' queue: requests run one at a time in the order they came; at most so many wait,
// and one more is refused at once; a close of a device that may be open is taken all the same, once;
// the stop drops what waits and waits only so long for a request that does not end; the closes at
// the end run together and are waited for only so long, all of them.
#include "hidtasks.h"
#include "testsupport.h"

#include <QElapsedTimer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Holds every request that passes it until it is opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int waiting = 0;
    // Requests that went through; counted last, when the gate is no longer touched.
    std::atomic<int> passed{0};

    void pass()
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            ++waiting;
            opened.notify_all();
            opened.wait(lock, [this] { return open; });
        }
        ++passed;
    }
    void openIt()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    // A request is held at the gate.
    bool holdsOne()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return opened.wait_for(lock, std::chrono::seconds(30), [this] { return waiting > 0; });
    }
};

// What ran, in order, and whether two ever ran at once.
struct Record {
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};

    void add(int n)
    {
        if (++running > 1)
            overlapped = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(n);
        }
        --running;
    }
    std::vector<int> list()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ran;
    }
};

constexpr HidTasks::Key kDeck = 1;
constexpr HidTasks::Key kOther = 2;

} // namespace

class tst_HidTasks : public QObject {
    Q_OBJECT

    // Holds the worker at a gate and fills the queue to its bound with requests of kOther.
    static void fill(HidTasks &tasks, Gate &gate, Record &record)
    {
        QVERIFY(tasks.run(kOther, [&] { gate.pass(); }));
        QVERIFY(gate.holdsOne());
        for (int i = 1; i < HidTasks::kMaxWaiting; ++i)
            QVERIFY(tasks.run(kOther, [&record, i] { record.add(i); }));
        QCOMPARE(tasks.waiting(), HidTasks::kMaxWaiting);
    }

private slots:
    // Requests handed over from one thread run in that order, never two at once, and one beyond
    // the bound is refused at once while the others go on.
    void requestsRunInOrderOneAtATime()
    {
        Gate gate;
        Record record;
        HidTasks tasks;
        fill(tasks, gate, record);
        bool refusedRan = false;
        QVERIFY(!tasks.run(kOther, [&] { refusedRan = true; }));
        QVERIFY(!tasks.runOpen(kDeck, [&] { return refusedRan = true; }));
        gate.openIt();
        QTRY_COMPARE_WITH_TIMEOUT(tasks.waiting(), 0, 30000);
        // Room again: more in batches as large as the bound, handed over while the worker drains.
        int next = HidTasks::kMaxWaiting;
        for (int batch = 0; batch < 8; ++batch) {
            for (int i = 0; i < HidTasks::kMaxWaiting; ++i, ++next)
                QVERIFY(tasks.run(kOther, [&record, next] { record.add(next); }));
            QTRY_COMPARE_WITH_TIMEOUT(tasks.waiting(), 0, 30000);
        }
        QCOMPARE(int(record.list().size()), next - 1);
        const std::vector<int> ran = record.list();
        for (int i = 0; i < int(ran.size()); ++i)
            QCOMPARE(ran[size_t(i)], i + 1);
        QVERIFY(!record.overlapped);
        QVERIFY(!refusedRan);
    }

    // While the queue is full, a close is taken when its device may be open when it runs, and only
    // once while nothing else of that device waits behind it.
    void closeOfADeviceThatMayBeOpenIsTaken_data()
    {
        QTest::addColumn<int>("before");  // 0 nothing; 1 an open that opened; 2 one that failed; 3 an open waits
        QTest::addColumn<bool>("taken");
        QTest::newRow("device never opened") << 0 << false;
        QTest::newRow("device open") << 1 << true;
        QTest::newRow("open failed") << 2 << false;
        QTest::newRow("open waits") << 3 << true;
    }
    void closeOfADeviceThatMayBeOpenIsTaken()
    {
        QFETCH(int, before);
        QFETCH(bool, taken);
        Gate gate;
        Record record;
        HidTasks tasks;
        if (before == 1 || before == 2) {
            QVERIFY(tasks.runOpen(kDeck, [before] { return before == 1; }));
            QTRY_COMPARE_WITH_TIMEOUT(tasks.waiting(), 0, 30000);
        }
        QVERIFY(tasks.run(kOther, [&] { gate.pass(); }));
        QVERIFY(gate.holdsOne());
        if (before == 3)
            QVERIFY(tasks.runOpen(kDeck, [&record] {
                record.add(-1);
                return true;
            }));
        while (tasks.waiting() < HidTasks::kMaxWaiting)
            QVERIFY(tasks.run(kOther, [] {}));

        std::atomic<int> closes{0};
        QCOMPARE(tasks.runClose(kDeck, [&] { ++closes; }), taken);
        const int waiting = tasks.waiting();
        QCOMPARE(waiting, HidTasks::kMaxWaiting + (taken ? 1 : 0));
        // A second close adds nothing, nor does one after a refused open.
        QCOMPARE(tasks.runClose(kDeck, [&] { ++closes; }), taken);
        QVERIFY(!tasks.runOpen(kDeck, [] { return true; }));
        QCOMPARE(tasks.runClose(kDeck, [&] { ++closes; }), taken);
        QCOMPARE(tasks.waiting(), waiting);

        gate.openIt();
        QTRY_COMPARE_WITH_TIMEOUT(tasks.waiting(), 0, 30000);
        QCOMPARE(closes.load(), taken ? 1 : 0);
        // The close closed it: with the queue full again, a close is refused.
        Gate again;
        fill(tasks, again, record);
        QVERIFY(!tasks.runClose(kDeck, [] {}));
        again.openIt();
    }

    // A close that waits, then an open of the same device behind it: a close after that open is a
    // request of its own, and both closes run.
    void closeAfterAReopenIsTaken()
    {
        Gate gate;
        Record record;
        HidTasks tasks;
        QVERIFY(tasks.runOpen(kDeck, [] { return true; }));
        QVERIFY(tasks.run(kOther, [&] { gate.pass(); }));
        QVERIFY(gate.holdsOne());
        QVERIFY(tasks.runClose(kDeck, [&record] { record.add(1); }));
        QVERIFY(tasks.runOpen(kDeck, [&record] {
            record.add(2);
            return true;
        }));
        while (tasks.waiting() < HidTasks::kMaxWaiting)
            QVERIFY(tasks.run(kOther, [] {}));
        QVERIFY(tasks.runClose(kDeck, [&record] { record.add(3); }));
        QVERIFY(tasks.runClose(kDeck, [&record] { record.add(4); }));
        gate.openIt();
        QTRY_COMPARE_WITH_TIMEOUT(tasks.waiting(), 0, 30000);
        QCOMPARE(record.list(), (std::vector<int>{1, 2, 3}));
    }

    // The stop drops what waits, waits for the running request as long as it is told, and then
    // leaves it to itself; that request ends later on its own, and nothing is taken any more.
    void stopWaitsOnlySoLong()
    {
        Gate gate;
        Record record;
        std::atomic<bool> lateRan{false};
        auto tasks = std::make_unique<HidTasks>();
        fill(*tasks, gate, record);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!tasks->stop(200));
        QVERIFY(clock.elapsed() >= 200);
        QVERIFY(!tasks->run(kOther, [&] { lateRan = true; }));
        QVERIFY(!tasks->runClose(kDeck, [&] { lateRan = true; }));
        // Answered at once now, and the tracker goes without waiting again.
        QVERIFY(!tasks->stop(60000));
        tasks.reset();
        gate.openIt();
        // The request left to itself ends, and the worker with it; what waited never ran.
        QTRY_COMPARE_WITH_TIMEOUT(gate.passed.load(), 1, 30000);
        QVERIFY(record.list().empty());
        QVERIFY(!lateRan);
    }

    // A request that ends within the stop's wait is waited for.
    void stopWaitsForARequestThatEnds()
    {
        Gate gate;
        std::atomic<bool> ended{false};
        HidTasks tasks;
        QVERIFY(tasks.run(kOther, [&] {
            gate.pass();
            ended = true;
        }));
        QVERIFY(gate.holdsOne());
        std::thread opener([&] { gate.openIt(); });
        QVERIFY(tasks.stop(60000));
        QVERIFY(ended);
        opener.join();
        QVERIFY(tasks.stop(0));
    }

    // Works run together: each waits until all of them have begun, which they can only if none
    // waits for another to return; the call returns once they all have.
    void runTogetherRunsThemAtOnce()
    {
        constexpr int count = 8;
        std::mutex mutex;
        std::condition_variable changed;
        int begun = 0;
        std::atomic<int> sawAll{0};
        std::vector<std::function<void()>> works;
        for (int i = 0; i < count; ++i) {
            works.push_back([&] {
                std::unique_lock<std::mutex> lock(mutex);
                ++begun;
                changed.notify_all();
                if (changed.wait_for(lock, std::chrono::seconds(30), [&] { return begun == count; }))
                    ++sawAll;
            });
        }
        QElapsedTimer clock;
        clock.start();
        const std::vector<bool> returned = HidTasks::runTogether(std::move(works), 120000);
        QVERIFY(clock.elapsed() < 60000);
        QCOMPARE(returned, std::vector<bool>(count, true));
        QCOMPARE(sawAll.load(), count);
        QCOMPARE(HidTasks::runTogether({}, 120000), std::vector<bool>());
    }

    // A work that does not return is waited for only so long, one bound for all; it is left to
    // itself and ends later on its own.
    void runTogetherWaitsOnlySoLong()
    {
        Gate first;
        Gate second;
        QElapsedTimer clock;
        clock.start();
        const std::vector<bool> returned =
            HidTasks::runTogether({[&] { first.pass(); }, [&] { second.pass(); }}, 300);
        const qint64 waited = clock.elapsed();
        QCOMPARE(returned, (std::vector<bool>{false, false}));
        QVERIFY2(waited >= 300 && waited < 30000, qPrintable(QString::number(waited)));
        QVERIFY(first.holdsOne());
        QVERIFY(second.holdsOne());
        first.openIt();
        second.openIt();
        QTRY_COMPARE_WITH_TIMEOUT(first.passed.load() + second.passed.load(), 2, 30000);
    }
};

LUMEKO_TEST_MAIN(tst_HidTasks)
#include "tst_hidtasks.moc"
