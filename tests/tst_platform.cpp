// The Windows layer off Windows: the project's declarations of the Windows API acting on the simulated
// machine. System code calls these functions by their Windows names; the tests call them the same way
// and use the sim:: control API only to set the machine up and to look inside it.
#include "nativesettings.h"
#include "sim/machine.h"
#include "winplatform.h"

#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every call below acts on this one simulated machine; init() resets it before each test, so state
// a test builds never carries into the next.
sim::Machine &machine()
{
    return sim::Machine::instance();
}

// Converts to the wide string the W functions take. Callers keep the result in a named local so
// that its c_str() stays valid for the whole Windows call.
std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

// A thread that is always joined. When it was not joined by the test (a failed check returned
// early), the destructor first calls `release` so that the thread cannot stay blocked, since a
// joinable std::thread at destruction would terminate the program.
class ScopedThread {
public:
    // Members are built in declaration order, so m_release is in place before m_thread starts
    // running `body`. The destructor can therefore always call it, even if the body is already
    // running.
    explicit ScopedThread(std::function<void()> body, std::function<void()> release = {})
        : m_release(std::move(release)), m_thread(std::move(body))
    {
    }
    // Runs on every exit from the scope, including the early return that a failed QCOMPARE makes
    // inside the test.
    ~ScopedThread()
    {
        // A thread that the test already joined needs neither release nor join. Calling join()
        // again would throw std::system_error.
        if (!m_thread.joinable())
            return;
        // Wakes a body that is still blocked, for example on an INFINITE wait. Without this, the
        // join below would never return.
        if (m_release)
            m_release();
        m_thread.join();
    }
    // An explicit join lets the test read the results the thread wrote before it checks them.
    // Afterwards the destructor has nothing left to do.
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    // Optional. It is empty for bodies that cannot block, and the destructor checks for that
    // before calling it.
    std::function<void()> m_release;
    // Declared last so that it starts only after m_release exists.
    std::thread m_thread;
};

// A one-shot gate that work items or device calls block on until the test opens it.
class Gate {
public:
    // Once opened, the gate stays open for good; no call closes it again.
    void open()
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_open = true;
        }
        // Notifying after the lock is released means woken waiters do not block again at once on
        // the mutex.
        m_cv.notify_all();
    }
    // Returns at once if the gate is already open. The predicate form also absorbs spurious
    // wakeups.
    void wait()
    {
        std::unique_lock<std::mutex> g(m_mutex);
        m_cv.wait(g, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Never reset, which is what makes the gate one-shot.
    bool m_open = false;
};

// ---- a small COM class for the class table ----

const CLSID CLSID_TestWidget = {0x5d1c8a52, 0x7e43, 0x4b19, {0x9a, 0x6f, 0x21, 0xc4, 0x0e, 0x8b, 0x33, 0x7d}};
// Registered in one test with the same factory as the widget. Elsewhere it stands for a class that
// was never registered.
const CLSID CLSID_TestGadget = {0x0c7f3e91, 0x24ab, 0x4d6e, {0x8b, 0x15, 0x6e, 0x90, 0xa2, 0x4f, 0xd1, 0x08}};
// Besides IID_IUnknown, this is the only interface TestWidget::QueryInterface answers to.
const IID IID_ITestWidget = {0xa3e5f210, 0x6b8c, 0x4f27, {0xb9, 0x41, 0x0d, 0x73, 0x5c, 0xe2, 0x18, 0x96}};
// No object here returns anything for this IID, so asking for it drives the E_NOINTERFACE paths of
// CoCreateInstance and QueryInterface.
const IID IID_INotImplemented = {0x71b04d6a, 0x93c2, 0x4e85, {0xa0, 0x3d, 0xf4, 0x1b, 0x67, 0x29, 0xc5, 0x5e}};

// The one method gives tests a call that only succeeds on a real TestWidget behind the returned
// pointer.
struct ITestWidget : public IUnknown {
    virtual int STDMETHODCALLTYPE Value() = 0;
};

// A reference-counted COM object that also counts how many instances are alive. init() and
// cleanup() compare that count, so any leaked or doubly freed widget fails the test that caused
// it.
class TestWidget final : public ITestWidget {
public:
    // The counter is a function-local static, so it exists before the first widget is built. It is
    // atomic because widgets are created and released from worker threads as well.
    static std::atomic<int> &live()
    {
        static std::atomic<int> count{0};
        return count;
    }
    // Each construction adds one to the live count; the private destructor takes it away again.
    TestWidget() { ++live(); }

    // A null out-pointer is refused before anything else. On success the pointer handed out
    // carries its own reference, which the caller must Release.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        // Both IIDs yield the same pointer. ITestWidget derives from IUnknown, so one cast serves
        // both.
        if (riid == IID_IUnknown || riid == IID_ITestWidget) {
            *ppv = static_cast<ITestWidget *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        // The failure path also clears *ppv, so callers can rely on a null pointer after
        // E_NOINTERFACE.
        return E_NOINTERFACE;
    }
    // Returns the new count. For example, a freshly created widget held only by its caller answers
    // 2 here.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // The last Release deletes the object. That is the only way a widget can end, because the
    // destructor is private.
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count is taken from the decrement itself, not read from m_refs afterwards, because
        // after `delete this` the member is gone.
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    // Tests compare this result with 42 to prove the pointer really reaches a TestWidget.
    int STDMETHODCALLTYPE Value() override { return 42; }

private:
    // Private, so stack objects and direct delete are impossible; lifetime is managed only through
    // reference counting.
    ~TestWidget() { --live(); }
    // Starts at 1: the reference belongs to whoever called new.
    std::atomic<ULONG> m_refs{1};
};

// Factory used by the class table. The new widget starts at a count of 1, QueryInterface adds one
// on success, and the Release drops the creator's reference. On success the caller is left as the
// sole owner at 1. On failure the count goes from 1 to 0, the widget is deleted and *ppv is null.
// So an E_NOINTERFACE request leaves the live count where it was.
HRESULT createTestWidget(REFIID riid, void **ppv)
{
    TestWidget *w = new TestWidget;
    const HRESULT hr = w->QueryInterface(riid, ppv);
    w->Release();
    return hr;
}

// ---- a device that CreateFileW can open ----

class TestDevice : public sim::FileDevice {
public:
    // Logs "open <id>" and returns the configured error. Zero lets the open succeed; anything else
    // is refused with that code.
    uint32_t open(uint64_t openId, uint32_t, uint32_t) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_log << QStringLiteral("open %1").arg(openId);
        return m_openError;
    }
    // Blocks while m_blocking is set. It hands out and consumes up to `length` bytes of the queued
    // data and logs "read" on entry and "read done" on return.
    uint32_t read(uint64_t openId, void *buffer, uint32_t length, uint32_t *bytesRead) override
    {
        std::unique_lock<std::mutex> g(m_mutex);
        m_log << QStringLiteral("read %1").arg(openId);
        // The entry is counted and announced before blocking, so that waitForReadEntered can tell
        // the read is inside the device even while it stays blocked.
        ++m_readsEntered;
        m_cv.notify_all();
        // The wait releases m_mutex, so close, setBlocking and the log getters still work while a
        // read is blocked.
        m_cv.wait(g, [this] { return !m_blocking; });
        // For example, with data "0123456789" and a 6-byte buffer, successive reads return 6 bytes
        // ("012345"), then 4 ("6789"), then 0 once nothing is left.
        const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(m_data.size()));
        std::memcpy(buffer, m_data.constData(), n);
        // Consumed bytes are removed, so the next read continues where this one stopped.
        m_data.remove(0, static_cast<int>(n));
        *bytesRead = n;
        // Logged only after unblocking. Tests compare its position with "close" to see whether a
        // close waited for this read.
        m_log << QStringLiteral("read done %1").arg(openId);
        return 0;
    }
    // Appends the whole buffer and always reports every byte written with success. Tests read the
    // result back through written().
    uint32_t write(uint64_t openId, const void *buffer, uint32_t length, uint32_t *bytesWritten) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_log << QStringLiteral("write %1 %2").arg(openId).arg(length);
        m_written += QByteArray(static_cast<const char *>(buffer), static_cast<int>(length));
        *bytesWritten = length;
        return 0;
    }
    // Only logs. Tests use the position of "close <id>" in the log to check when and for which
    // open the close happened.
    void close(uint64_t openId) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_log << QStringLiteral("close %1").arg(openId);
    }

    // A nonzero code makes every later open fail with that error, and the failure becomes the
    // caller's last error.
    void setOpenError(uint32_t error)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_openError = error;
    }
    void setData(const QByteArray &data)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_data = data;
    }
    // Clearing the flag wakes any blocked read. The notify comes after the lock is released, like
    // in Gate::open.
    void setBlocking(bool blocking)
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_blocking = blocking;
        }
        m_cv.notify_all();
    }
    // Waits (bounded only as a fail-safe) until a read call is inside the device.
    bool waitForReadEntered(int count)
    {
        // The 30-second bound only keeps a broken test from hanging. On timeout this returns false
        // and the caller's QVERIFY fails.
        std::unique_lock<std::mutex> g(m_mutex);
        return m_cv.wait_for(g, std::chrono::seconds(30), [&] { return m_readsEntered >= count; });
    }
    // Returns a copy taken under the lock, so callers can inspect it while device threads keep
    // logging.
    QStringList log() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_log;
    }
    QByteArray written() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_written;
    }

private:
    // Mutable so that the const getters can lock it too.
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    QStringList m_log;
    QByteArray m_data;
    QByteArray m_written;
    // Zero means opens succeed.
    uint32_t m_openError = 0;
    // When true, reads wait inside the device until setBlocking(false) is called.
    bool m_blocking = false;
    // Never decreases, so waitForReadEntered(n) means "at least n reads have entered in total".
    int m_readsEntered = 0;
};

// The device path the file tests register. The tests expect lookups to ignore case in both
// directions.
const QString kFilterPath =
    QStringLiteral("\\\\?\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\lumeko.Aux.WaveSpeaker");
// Differs from kFilterPath only in its last segment. It is either left unregistered, to get
// ERROR_FILE_NOT_FOUND, or given its own second device.
const QString kOtherFilterPath =
    QStringLiteral("\\\\?\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\lumeko.Chat.WaveSpeaker");

// Opens for reading and writing, with no sharing and OPEN_EXISTING. Failure comes back as
// INVALID_HANDLE_VALUE, not as null, which is what the tests compare against.
HANDLE openFile(const QString &path)
{
    const std::wstring w = wide(path);
    return CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// ---- registry helpers ----

const QString kTestKeyPath = QStringLiteral("HKEY_CURRENT_USER\\Software\\LumekoTests\\Platform");
// The same key as kTestKeyPath, but relative to HKEY_CURRENT_USER. The Win32 calls take this form,
// while the sim::Registry calls take the full path.
const QString kTestSubKey = QStringLiteral("Software\\LumekoTests\\Platform");
// Full path of the key that holds MachineGuid in the default machine.
const QString kCryptography = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography");

// The value's bytes in host memory order. This is exactly what RegSetValueExW receives when given
// the address of a DWORD variable.
QByteArray dwordBytes(uint32_t v)
{
    return QByteArray(reinterpret_cast<const char *>(&v), sizeof(v));
}

// The 8-byte counterpart, used for REG_QWORD data.
QByteArray qwordBytes(uint64_t v)
{
    return QByteArray(reinterpret_cast<const char *>(&v), sizeof(v));
}

// Joins the strings' wide bytes and then appends one extra zero WCHAR that ends the list. With no
// items, the data is that single zero, which the settings tests expect to read back as an empty
// list.
QByteArray multiSz(const QStringList &items)
{
    QByteArray data;
    for (const QString &s : items)
        data += sim::Registry::wideBytes(s);
    // A WCHAR-sized zero rather than a single byte, so the list end is a full UTF-16 code unit.
    const WCHAR zero = 0;
    data += QByteArray(reinterpret_cast<const char *>(&zero), sizeof(zero));
    return data;
}

// Compiled once. The anchors require the whole string to match, and only lower-case hex in the
// 8-4-4-4-12 layout without braces passes. For example, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
// matches.
const QRegularExpression &machineGuidForm()
{
    static const QRegularExpression re(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return re;
}

} // namespace

// Needed so that Apartment can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(sim::ComRuntime::Apartment)

class TstPlatform : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls init() before every test function and each of its data rows, and cleanup()
    // after it.
    void init();
    void cleanup();

    // Types and result codes
    void resultCodesHaveWindowsWidths_data();
    // Each function with a _data partner runs once per row added there, with the row's values
    // fetched by column name.
    void resultCodesHaveWindowsWidths();
    void typeWidthsAreLlp64();

    // COM
    void apartmentPerThread_data();
    void apartmentPerThread();
    void uninitializeBalancesEveryCall();
    void otherThreadStartsWithoutApartment();
    void injectedCoInitializeFailureAddsNoApartment();
    void createInstanceThroughClassTable_data();
    void createInstanceThroughClassTable();
    void createInstanceUnknownInterface();
    void createInstanceRefusesAggregation();
    void unregisteredClassIsNotRegistered();
    void injectedCreateInstanceFailure();
    void createInstanceIsTraced();
    void taskMemoryIsTracked();
    void taskMemoryBadFreesAreReported();
    void injectedTaskMemAllocFailure();
    void createGuidHandsOutQueuedGuidsInOrder();
    void injectedCreateGuidFailure();

    // Events, waits, handles, last error
    void eventReleasesWaits_data();
    void eventReleasesWaits();
    void waitForMultipleLowestSignalledWins_data();
    void waitForMultipleLowestSignalledWins();
    void waitForAll();
    void waitOnBadHandleFails_data();
    void waitOnBadHandleFails();
    void waitBadArgumentsFail_data();
    void waitBadArgumentsFail();
    void setEventFromOtherThreadWakesInfiniteWait();
    void autoResetEventReleasesOneWaiterPerSet();
    void setEventWakesItsWaiterAmongOthers();
    void closeHandleTwice();
    void handleValuesAreNotReused();
    void lastErrorIsPerThread();

    // Files
    void createFileOpensDeviceCaseInsensitively_data();
    void createFileOpensDeviceCaseInsensitively();
    void readAndWriteReachTheDevice();
    void createFileUnknownPath();
    void createFileDeviceRefusesOpen();
    void injectedCreateFileFailure();
    void injectedReadFileFailsOnceThenSucceeds();
    void eachOpenIsClosedSeparately();
    void fileCallsOnBadHandles_data();
    void fileCallsOnBadHandles();
    void closeDuringBlockingReadDefersDeviceClose();

    // Processes
    void openProcess_data();
    void openProcess();
    void workingSetTrimIsRecorded();
    void workingSetTrimFailures_data();
    void workingSetTrimFailures();
    void defaultMachineListsThisProgram();

    // Registry
    void openMissingKey();
    void createKeyDisposition();
    void keyNamesAreCaseInsensitive();
    void valueRoundTrip_data();
    void valueRoundTrip();
    void queryTooSmallBuffer();
    void queryMissingValue();
    void valueNamesAreCaseInsensitive();
    void injectedRegistryFailures_data();
    void injectedRegistryFailures();
    void closeKeyTwice();
    void deleteValue();
    void defaultMachineHasMachineGuid();

    // Native settings
    void settingsChildGroupsAreSorted_data();
    void settingsChildGroupsAreSorted();
    void settingsDefaultValueIsDot();
    void settingsValueTypes_data();
    void settingsValueTypes();
    void settingsPathForms_data();
    void settingsPathForms();
    void settingsSeeRegistryChanges();
    void settingsSurviveSync();
    void settingsMissingKeyIsEmpty();
    void settingsReadMachineGuid();

    // Dispatcher
    void dispatcherRunsWorkOnItsThreadInOrder();
    void waitIdleWaitsForRunningAndPostedWork();
    void waitIdleOnDispatcherThreadDoesNotBlock();

    // Injector
    void injectorSkipAndTimes_data();
    void injectorSkipAndTimes();
    void injectorSubjectMatcher();
    void injectorRemove();
    void injectorExhaustedRuleFallsThrough();
    void injectorDelayOnlyRunsCall();

    // Machine
    void resetRestoresDefaultMachine();
    void recordsKeepTheNewestAndCountAll_data();
    void recordsKeepTheNewestAndCountAll();

private:
    // Baselines taken right after the reset in init(). The default machine may hold handles,
    // allocations or widgets of its own, so cleanup compares against these values rather than
    // against zero.
    int m_handlesAtStart = 0;
    int m_allocationsAtStart = 0;
    int m_widgetsAtStart = 0;
};

void TstPlatform::init()
{
    // Reset comes first so that the baselines below describe the default machine, not whatever the
    // previous test left behind.
    machine().reset();
    // Counts every open kernel object of every kind.
    m_handlesAtStart = machine().handles().openCount();
    m_allocationsAtStart = machine().com().liveAllocations();
    m_widgetsAtStart = TestWidget::live();
    // Clears this thread's last error, so a test that reads it sees only the effects of its own
    // calls.
    SetLastError(0);
}

void TstPlatform::cleanup()
{
    // Leave the main thread without an apartment, whatever a failed test left behind.
    while (sim::ComRuntime::currentInitCount() > 0)
        CoUninitialize();
    // Rules are removed before waiting, so dispatcher work still queued cannot run into a rule the
    // finished test installed.
    machine().injector().clear();
    // Work a test posted must finish before handles and allocations are counted. Otherwise an item
    // still running could hold one of them.
    QCOMPARE(machine().waitIdle(), true);
    // Every test closes what it opened and frees what it allocated.
    const QStringList openHandles = machine().handles().describeOpen();
    // describeOpen names each open object, and the names go into the failure message so a leak
    // points to its source.
    QVERIFY2(openHandles.size() == m_handlesAtStart, qPrintable(openHandles.join(QStringLiteral("; "))));
    // Catches CoTaskMemAlloc blocks that a test never freed.
    QCOMPARE(machine().com().liveAllocations(), m_allocationsAtStart);
    // Catches widgets left alive by an unbalanced AddRef/Release.
    QCOMPARE(TestWidget::live().load(), m_widgetsAtStart);
}

// ============================================================================================
// Types and result codes
// ============================================================================================

void TstPlatform::resultCodesHaveWindowsWidths_data()
{
    // HRESULT must be registered as a metatype for a QTest column; the comparisons below rely on
    // it being a signed 32-bit type.
    QTest::addColumn<HRESULT>("code");
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("decimal");
    QTest::addColumn<bool>("failed");

    // Worked example: E_ACCESSDENIED is 0x80070005. As a signed 32-bit value, base-16 formatting
    // prints a minus sign and the magnitude 0x100000000 - 0x80070005 = 0x7ff8fffb. The decimal
    // form is 2147942405 - 4294967296 = -2147024891.
    QTest::newRow("E_ACCESSDENIED") << E_ACCESSDENIED << "-7ff8fffb" << "-2147024891" << true;
    QTest::newRow("E_NOTFOUND") << E_NOTFOUND << "-7ff8fb70" << "-2147023728" << true;
    QTest::newRow("RPC_E_CHANGED_MODE") << RPC_E_CHANGED_MODE << "-7ffefefa" << "-2147417850" << true;
    QTest::newRow("REGDB_E_CLASSNOTREG") << REGDB_E_CLASSNOTREG << "-7ffbfeac" << "-2147221164" << true;
    QTest::newRow("E_FAIL") << E_FAIL << "-7fffbffb" << "-2147467259" << true;
    // S_FALSE is a success code even though it is not zero, so SUCCEEDED has to test the sign, not
    // equality with S_OK.
    QTest::newRow("S_FALSE") << S_FALSE << "1" << "1" << false;
    QTest::newRow("S_OK") << S_OK << "0" << "0" << false;
}

void TstPlatform::resultCodesHaveWindowsWidths()
{
    QFETCH(HRESULT, code);
    QFETCH(QString, hex);
    QFETCH(QString, decimal);
    QFETCH(bool, failed);

    // Only a signed 32-bit type prints this way. An unsigned or 64-bit HRESULT would print the
    // positive form "80070005".
    QCOMPARE(QString::number(code, 16), hex);
    QCOMPARE(QString::number(code), decimal);
    // FAILED and SUCCEEDED test the sign bit. Rows with positive or zero codes therefore must come
    // out as not failed.
    QCOMPARE(FAILED(code), failed);
    QCOMPARE(SUCCEEDED(code), !failed);
}

void TstPlatform::typeWidthsAreLlp64()
{
    // LLP64: these types keep Windows widths even where the host's long is 8 bytes.
    QCOMPARE(sizeof(HRESULT), size_t(4));
    QCOMPARE(sizeof(LONG), size_t(4));
    QCOMPARE(sizeof(LSTATUS), size_t(4));
    QCOMPARE(sizeof(BOOL), size_t(4));
    QCOMPARE(sizeof(DWORD), size_t(4));
    QCOMPARE(sizeof(ULONG), size_t(4));
    QCOMPARE(sizeof(GUID), size_t(16));
    QVERIFY(std::is_signed<HRESULT>::value);
    QVERIFY(std::is_signed<LONG>::value);
    QVERIFY(std::is_unsigned<DWORD>::value);
    // Pointer-sized types follow the platform pointer, unlike the fixed 32-bit types above.
    QCOMPARE(sizeof(SIZE_T), sizeof(void *));
    QCOMPARE(sizeof(ULONG_PTR), sizeof(void *));

    // DWORD returns print unsigned, Win32 errors map into HRESULTs of facility 7.
    QCOMPARE(QString::number(WAIT_FAILED), QStringLiteral("4294967295"));
    QCOMPARE(DWORD(WAIT_TIMEOUT), DWORD(258));
    // HRESULT_FROM_WIN32 puts a positive Win32 code into the low 16 bits under 0x8007.
    // ERROR_NOT_FOUND is 1168 (0x490), which becomes 0x80070490, the value E_NOTFOUND shows in the
    // table above.
    QCOMPARE(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), E_NOTFOUND);
    QCOMPARE(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
    // Zero stays zero, so ERROR_SUCCESS maps to S_OK, not to a failure code.
    QCOMPARE(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
    QCOMPARE(HRESULT_FROM_WIN32(static_cast<ULONG>(E_FAIL)), E_FAIL);  // an HRESULT passes through
    // The same bits in a 64-bit integer are positive; FAILED() looks at them as a 32-bit HRESULT.
    const int64_t wide64 = static_cast<int64_t>(static_cast<uint32_t>(E_ACCESSDENIED));
    // In 64 bits, 0x80070005 is the positive number 2147942405, so a plain sign test on it would
    // call it a success.
    QVERIFY(wide64 > 0);
    // FAILED has to narrow its argument to a 32-bit HRESULT first, or this check would see a
    // positive number.
    QVERIFY(FAILED(wide64));
}

// ============================================================================================
// COM
// ============================================================================================

namespace {

// Results are written on the worker thread and read after the join. Each default differs from what
// a passing row expects, so any step that never ran shows up as a mismatch.
struct ApartmentRun {
    QList<int> results;
    int count = 0;
    sim::ComRuntime::Apartment apartment = sim::ComRuntime::Apartment::None;
    int countAfterUninit = -1;
    sim::ComRuntime::Apartment apartmentAfterUninit = sim::ComRuntime::Apartment::SingleThreaded;
    HRESULT otherModelAfterUninit = E_UNEXPECTED;
};

const int kCoInitialize = -1;  // in a call list: CoInitialize(nullptr) instead of CoInitializeEx

} // namespace

// Each row lists CoInitialize(Ex) calls made in order on one fresh thread. It gives each call's
// result, the init count afterwards and the apartment type the thread ends up in.
void TstPlatform::apartmentPerThread_data()
{
    using A = sim::ComRuntime::Apartment;
    QTest::addColumn<QList<int>>("calls");
    QTest::addColumn<QList<int>>("expected");
    QTest::addColumn<int>("count");
    QTest::addColumn<A>("apartment");

    // The flags are stored as int because the call list mixes them with the kCoInitialize marker.
    const int sta = COINIT_APARTMENTTHREADED;
    const int mta = COINIT_MULTITHREADED;
    // COINIT_DISABLE_OLE1DDE is an extra flag that does not choose a model, so a plain STA call
    // afterwards still counts as the same model.
    const int staFlags = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE;

    // A repeated call with the same model returns S_FALSE but still counts. Two calls need two
    // CoUninitialize calls.
    QTest::newRow("sta again") << QList<int>{sta, sta} << QList<int>{S_OK, S_FALSE} << 2 << A::SingleThreaded;
    QTest::newRow("mta again") << QList<int>{mta, mta, mta} << QList<int>{S_OK, S_FALSE, S_FALSE} << 3
                               << A::MultiThreaded;
    // A call with the other model is refused with RPC_E_CHANGED_MODE and does not count, so one
    // call is still open and the thread stays STA.
    QTest::newRow("mta on sta") << QList<int>{sta, mta} << QList<int>{S_OK, RPC_E_CHANGED_MODE} << 1
                                << A::SingleThreaded;
    // Trace: MTA gives S_OK (count 1), STA is refused (still 1), MTA again gives S_FALSE (count
    // 2).
    QTest::newRow("sta on mta") << QList<int>{mta, sta, mta}
                                << QList<int>{S_OK, RPC_E_CHANGED_MODE, S_FALSE} << 2 << A::MultiThreaded;
    // CoInitialize(nullptr) behaves as an STA call: a following STA call gets S_FALSE and an MTA
    // call is refused.
    QTest::newRow("CoInitialize is sta") << QList<int>{kCoInitialize, sta, mta}
                                         << QList<int>{S_OK, S_FALSE, RPC_E_CHANGED_MODE} << 2 << A::SingleThreaded;
    QTest::newRow("CoInitialize after mta") << QList<int>{mta, kCoInitialize}
                                            << QList<int>{S_OK, RPC_E_CHANGED_MODE} << 1 << A::MultiThreaded;
    QTest::newRow("extra flags keep the model") << QList<int>{staFlags, sta} << QList<int>{S_OK, S_FALSE} << 2
                                                << A::SingleThreaded;
}

void TstPlatform::apartmentPerThread()
{
    QFETCH(QList<int>, calls);
    QFETCH(QList<int>, expected);
    QFETCH(int, count);
    QFETCH(sim::ComRuntime::Apartment, apartment);

    // A fresh thread each row, so no row inherits another's apartment.
    ApartmentRun run;
    // A temporary ScopedThread, joined at once. Capturing locals by reference works because the
    // thread ends before the test reads them.
    ScopedThread([&] {
        for (int c : calls)
            run.results << (c == kCoInitialize ? CoInitialize(nullptr) : CoInitializeEx(nullptr, static_cast<DWORD>(c)));
        run.count = sim::ComRuntime::currentInitCount();
        run.apartment = sim::ComRuntime::currentApartment();
        // Only the successful calls (S_OK and S_FALSE) are balanced.
        for (HRESULT hr : run.results) {
            if (SUCCEEDED(hr))
                CoUninitialize();
        }
        run.countAfterUninit = sim::ComRuntime::currentInitCount();
        run.apartmentAfterUninit = sim::ComRuntime::currentApartment();
        // Fully left: the other model is now accepted.
        const DWORD other = run.apartment == sim::ComRuntime::Apartment::MultiThreaded ? COINIT_APARTMENTTHREADED
                                                                                        : COINIT_MULTITHREADED;
        // Expected S_OK. If any init count remained, this call would come back as
        // RPC_E_CHANGED_MODE instead.
        run.otherModelAfterUninit = CoInitializeEx(nullptr, other);
        if (SUCCEEDED(run.otherModelAfterUninit))
            CoUninitialize();
    }).join();

    QCOMPARE(run.results, expected);
    QCOMPARE(run.count, count);
    QCOMPARE(run.apartment, apartment);
    QCOMPARE(run.countAfterUninit, 0);
    QCOMPARE(run.apartmentAfterUninit, sim::ComRuntime::Apartment::None);
    QCOMPARE(run.otherModelAfterUninit, S_OK);
}

void TstPlatform::uninitializeBalancesEveryCall()
{
    // The main thread starts without an apartment, because cleanup() leaves it that way after
    // every test.
    QCOMPARE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    QCOMPARE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);

    CoUninitialize();
    // One call is still open: the apartment stays, and the model is still fixed.
    QCOMPARE(sim::ComRuntime::currentInitCount(), 1);
    QCOMPARE(sim::ComRuntime::currentApartment(), sim::ComRuntime::Apartment::SingleThreaded);
    // The model stays fixed while any count is open, even after one of the two calls has been
    // balanced.
    QCOMPARE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);

    CoUninitialize();
    QCOMPARE(sim::ComRuntime::currentInitCount(), 0);
    QCOMPARE(sim::ComRuntime::currentApartment(), sim::ComRuntime::Apartment::None);

    // An unbalanced extra call does nothing harmful.
    CoUninitialize();
    QCOMPARE(sim::ComRuntime::currentInitCount(), 0);
    // S_OK, not RPC_E_CHANGED_MODE: after the count reached zero, the earlier STA choice no longer
    // binds the thread.
    QCOMPARE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    QCOMPARE(sim::ComRuntime::currentInitCount(), 1);
    CoUninitialize();

    // The trace counts the calls, so a test can tell whether CoUninitialize ran.
    QCOMPARE(machine().trace().count(QStringLiteral("CoInitializeEx")), 4);
    // Four CoUninitialize calls, including the unbalanced one that did nothing.
    QCOMPARE(machine().trace().count(QStringLiteral("CoUninitialize")), 4);
}

void TstPlatform::otherThreadStartsWithoutApartment()
{
    QCOMPARE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // A process-wide count of MTA members, compared before, during and after the worker's
    // membership.
    const int mtaBefore = machine().com().processMtaCount();

    sim::ComRuntime::Apartment seen = sim::ComRuntime::Apartment::SingleThreaded;
    int seenCount = -1;
    HRESULT mtaThere = E_UNEXPECTED;
    int mtaWhileInside = -1;
    // The worker has its own apartment state, separate from the main thread's STA.
    ScopedThread([&] {
        seen = sim::ComRuntime::currentApartment();
        seenCount = sim::ComRuntime::currentInitCount();
        mtaThere = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        mtaWhileInside = machine().com().processMtaCount();
        CoUninitialize();
    }).join();

    QCOMPARE(seen, sim::ComRuntime::Apartment::None);
    QCOMPARE(seenCount, 0);
    QCOMPARE(mtaThere, S_OK);  // not RPC_E_CHANGED_MODE: the main thread's apartment is its own
    // While inside, the worker adds exactly one to the process's MTA count.
    QCOMPARE(mtaWhileInside, mtaBefore + 1);
    // After its CoUninitialize the count is back to where it was, so no member was leaked.
    QCOMPARE(machine().com().processMtaCount(), mtaBefore);
    // The main thread is untouched by the other thread's calls.
    QCOMPARE(sim::ComRuntime::currentApartment(), sim::ComRuntime::Apartment::SingleThreaded);
    QCOMPARE(sim::ComRuntime::currentInitCount(), 1);
    // Balances the CoInitializeEx at the start of this test. cleanup() would also catch it, but
    // the test is meant to stay balanced on its own.
    CoUninitialize();
}

void TstPlatform::injectedCoInitializeFailureAddsNoApartment()
{
    // failOnce makes the next matching call return the given result without doing its work. After
    // that the rule is used up.
    machine().injector().failOnce(QStringLiteral("CoInitializeEx"), E_OUTOFMEMORY);
    QCOMPARE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), E_OUTOFMEMORY);
    // A failed initialization must not count, or the caller would need a CoUninitialize for a call
    // that never succeeded.
    QCOMPARE(sim::ComRuntime::currentInitCount(), 0);
    QCOMPARE(sim::ComRuntime::currentApartment(), sim::ComRuntime::Apartment::None);
    // The next call is the first real one.
    QCOMPARE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
}

void TstPlatform::createInstanceThroughClassTable_data()
{
    QTest::addColumn<DWORD>("context");
    QTest::addColumn<HRESULT>("expected");

    // CLSCTX_ALL and CLSCTX_SERVER both include the in-process bit, so these rows reach the class
    // table like the plain in-process row.
    QTest::newRow("in-process server") << DWORD(CLSCTX_INPROC_SERVER) << S_OK;
    QTest::newRow("all") << DWORD(CLSCTX_ALL) << S_OK;
    QTest::newRow("server") << DWORD(CLSCTX_SERVER) << S_OK;
    // A context without the in-process bit cannot reach the table's classes; the test expects
    // REGDB_E_CLASSNOTREG for it.
    QTest::newRow("local server only") << DWORD(CLSCTX_LOCAL_SERVER) << REGDB_E_CLASSNOTREG;
}

void TstPlatform::createInstanceThroughClassTable()
{
    QFETCH(DWORD, context);
    QFETCH(HRESULT, expected);

    // The table holds a name and a factory per CLSID. CoCreateInstance is expected to call the
    // factory with the requested IID.
    machine().com().registerClass(CLSID_TestWidget, QStringLiteral("TestWidget"), createTestWidget);
    QVERIFY(machine().com().isRegistered(CLSID_TestWidget));

    // A non-null sentinel, so the failure branch can prove the call wrote null into the
    // out-pointer.
    ITestWidget *widget = reinterpret_cast<ITestWidget *>(uintptr_t(0x1));
    const HRESULT hr = CoCreateInstance(CLSID_TestWidget, nullptr, context, IID_ITestWidget,
                                        reinterpret_cast<void **>(&widget));
    QCOMPARE(hr, expected);
    // On failure, no widget may stay alive and the out-pointer must be cleared.
    if (FAILED(hr)) {
        QVERIFY(widget == nullptr);
        QCOMPARE(TestWidget::live().load(), m_widgetsAtStart);
        return;
    }
    QVERIFY(widget != nullptr);
    QCOMPARE(widget->Value(), 42);
    QCOMPARE(TestWidget::live().load(), m_widgetsAtStart + 1);
    // The caller holds the only reference.
    QCOMPARE(widget->AddRef(), ULONG(2));
    QCOMPARE(widget->Release(), ULONG(1));
    // The last Release deletes the widget, which the live count then confirms.
    QCOMPARE(widget->Release(), ULONG(0));
    QCOMPARE(TestWidget::live().load(), m_widgetsAtStart);
}

void TstPlatform::createInstanceUnknownInterface()
{
    machine().com().registerClass(CLSID_TestWidget, QStringLiteral("TestWidget"), createTestWidget);

    void *p = reinterpret_cast<void *>(uintptr_t(0x1));
    // The factory's QueryInterface fails and its Release deletes the widget, so the live count is
    // unchanged and p is cleared.
    QCOMPARE(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_INotImplemented, &p), E_NOINTERFACE);
    QVERIFY(p == nullptr);
    QCOMPARE(TestWidget::live().load(), m_widgetsAtStart);

    // IUnknown itself is always there, and QueryInterface hands out counted references.
    IUnknown *unknown = nullptr;
    QCOMPARE(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_IUnknown,
                              reinterpret_cast<void **>(&unknown)),
             S_OK);
    QVERIFY(unknown);
    ITestWidget *widget = nullptr;
    // QueryInterface adds a reference, so the widget is now held twice: once as unknown, once as
    // widget.
    QCOMPARE(unknown->QueryInterface(IID_ITestWidget, reinterpret_cast<void **>(&widget)), S_OK);
    QCOMPARE(widget->Value(), 42);
    void *none = reinterpret_cast<void *>(uintptr_t(0x1));
    QCOMPARE(unknown->QueryInterface(IID_INotImplemented, &none), E_NOINTERFACE);
    QVERIFY(none == nullptr);
    // One reference is left, the one held through unknown, so the widget is still alive.
    QCOMPARE(widget->Release(), ULONG(1));
    QCOMPARE(unknown->Release(), ULONG(0));
    // A null out-pointer is refused with E_POINTER. cleanup() later shows that no widget leaked
    // from this call.
    QCOMPARE(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
}

void TstPlatform::createInstanceRefusesAggregation()
{
    machine().com().registerClass(CLSID_TestWidget, QStringLiteral("TestWidget"), createTestWidget);
    // Created directly with the single reference held by this test. It is passed below as the
    // outer object of an aggregate.
    TestWidget *outer = new TestWidget;
    void *p = reinterpret_cast<void *>(uintptr_t(0x1));
    // A non-null outer object asks for aggregation, which the test expects to be refused with
    // CLASS_E_NOAGGREGATION before any inner object is made.
    QCOMPARE(CoCreateInstance(CLSID_TestWidget, outer, CLSCTX_ALL, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
    QVERIFY(p == nullptr);
    QCOMPARE(TestWidget::live().load(), m_widgetsAtStart + 1);  // only the outer object
    // Drops the only reference and deletes the outer widget, so cleanup's live count matches
    // again.
    outer->Release();
}

void TstPlatform::unregisteredClassIsNotRegistered()
{
    machine().com().registerClass(CLSID_TestWidget, QStringLiteral("TestWidget"), createTestWidget);
    IUnknown *unknown = nullptr;
    QCOMPARE(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                              reinterpret_cast<void **>(&unknown)),
             S_OK);
    unknown->Release();

    // After this, new creations must fail. The widget released above is already gone, so nothing
    // outlives the class.
    machine().com().unregisterClass(CLSID_TestWidget);
    QVERIFY(!machine().com().isRegistered(CLSID_TestWidget));
    void *p = reinterpret_cast<void *>(uintptr_t(0x1));
    QCOMPARE(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
             REGDB_E_CLASSNOTREG);
    QVERIFY(p == nullptr);
    QCOMPARE(TestWidget::live().load(), m_widgetsAtStart);

    // Registering again brings it back; a class that never was stays unknown.
    machine().com().registerClass(CLSID_TestWidget, QStringLiteral("TestWidget"), createTestWidget);
    QCOMPARE(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                              reinterpret_cast<void **>(&unknown)),
             S_OK);
    unknown->Release();
    p = reinterpret_cast<void *>(uintptr_t(0x1));
    // CLSID_TestGadget was never registered in this test, so it stays unknown.
    QCOMPARE(CoCreateInstance(CLSID_TestGadget, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
    QVERIFY(p == nullptr);
}

void TstPlatform::injectedCreateInstanceFailure()
{
    machine().com().registerClass(CLSID_TestWidget, QStringLiteral("TestWidget"), createTestWidget);
    // The same factory under a second CLSID, so the two classes differ only in their ID. That lets
    // the test check that the rule's subject picks out one class.
    machine().com().registerClass(CLSID_TestGadget, QStringLiteral("TestGadget"), createTestWidget);
    // The rule names the class in lower case: subjects match case-insensitively.
    const int rule = machine().injector().failAlways(QStringLiteral("CoCreateInstance"), E_ACCESSDENIED, 0,
                                                     sim::guidToString(CLSID_TestWidget).toLower());

    void *p = reinterpret_cast<void *>(uintptr_t(0x1));
    QCOMPARE(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_ITestWidget, &p), E_ACCESSDENIED);
    QVERIFY(p == nullptr);
    QCOMPARE(TestWidget::live().load(), m_widgetsAtStart);  // the factory never ran
    // fired() counts how many calls the rule has hit.
    QCOMPARE(machine().injector().fired(rule), 1);

    // Another class is not hit.
    ITestWidget *gadget = nullptr;
    QCOMPARE(CoCreateInstance(CLSID_TestGadget, nullptr, CLSCTX_ALL, IID_ITestWidget,
                              reinterpret_cast<void **>(&gadget)),
             S_OK);
    gadget->Release();
    // Still 1: the call for the other class did not match the subject.
    QCOMPARE(machine().injector().fired(rule), 1);
}

void TstPlatform::createInstanceIsTraced()
{
    machine().com().registerClass(CLSID_TestWidget, QStringLiteral("TestWidget"), createTestWidget);
    // Clears earlier records, so the two CoCreateInstance calls below are the only ones present.
    machine().trace().clear();

    ITestWidget *widget = nullptr;
    QCOMPARE(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_ITestWidget,
                              reinterpret_cast<void **>(&widget)),
             S_OK);
    widget->Release();
    void *p = nullptr;
    QCOMPARE(CoCreateInstance(CLSID_TestGadget, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);

    const QVector<sim::TraceRecord> calls = machine().trace().calls(QStringLiteral("CoCreateInstance"));
    QCOMPARE(calls.size(), 2);
    // The args carry CLSID_TestWidget in braced, upper-case form.
    QVERIFY2(calls[0].args.contains(QStringLiteral("{5D1C8A52-7E43-4B19-9A6F-21C40E8B337D}")), qPrintable(calls[0].args));
    // The requested IID, IID_ITestWidget, appears in the same form.
    QVERIFY2(calls[0].args.contains(QStringLiteral("{A3E5F210-6B8C-4F27-B941-0D735CE21896}")), qPrintable(calls[0].args));
    // Results are stored as 64-bit values with their sign, so they compare against the HRESULT
    // converted the same way.
    QCOMPARE(calls[0].result, int64_t(S_OK));
    // Each record notes the calling thread, here the main test thread.
    QCOMPARE(calls[0].threadId, GetCurrentThreadId());
    QVERIFY(calls[1].args.contains(sim::guidToString(CLSID_TestGadget)));
    // Failed calls are recorded too, with their failure code.
    QCOMPARE(calls[1].result, int64_t(REGDB_E_CLASSNOTREG));
    QCOMPARE(machine().trace().count(QStringLiteral("CoCreateInstance")), 2);
}

void TstPlatform::taskMemoryIsTracked()
{
    const int before = machine().com().liveAllocations();
    void *a = CoTaskMemAlloc(64);
    // (existing) — the zero-byte block is a live block of its own, so it must be freed like any
    // other.
    void *b = CoTaskMemAlloc(0);  // a zero-byte block is still a distinct live block
    QVERIFY(a);
    QVERIFY(b);
    QVERIFY(a != b);
    // Writes all 64 bytes. Under the sanitizers, a block shorter than requested would fail here.
    std::memset(a, 0xAB, 64);
    QCOMPARE(machine().com().liveAllocations(), before + 2);
    CoTaskMemFree(a);
    QCOMPARE(machine().com().liveAllocations(), before + 1);
    CoTaskMemFree(b);
    QCOMPARE(machine().com().liveAllocations(), before);
    CoTaskMemFree(nullptr);  // allowed, as on Windows
    // Freeing null is not reported, so it adds no entry to problems().
    QVERIFY(machine().com().problems().isEmpty());
}

void TstPlatform::taskMemoryBadFreesAreReported()
{
    void *a = CoTaskMemAlloc(16);
    const int live = machine().com().liveAllocations();
    CoTaskMemFree(a);
    CoTaskMemFree(a);  // double free: reported, and never reaches free() (ASan would see it)
    // The second free is not counted again: the live count dropped by one only.
    QCOMPARE(machine().com().liveAllocations(), live - 1);
    // The double free became one reported problem instead of a crash.
    QCOMPARE(machine().com().problems().size(), 1);

    int onStack = 0;
    CoTaskMemFree(&onStack);  // never came from CoTaskMemAlloc
    const QStringList problems = machine().com().problems();
    QCOMPARE(problems.size(), 2);
    // The report names the function that received the bad pointer.
    QVERIFY(problems[0].contains(QStringLiteral("CoTaskMemFree")));

    // Clears the list, so later checks start from no problems.
    machine().com().clearProblems();
    QVERIFY(machine().com().problems().isEmpty());
}

void TstPlatform::injectedTaskMemAllocFailure()
{
    const int live = machine().com().liveAllocations();
    // For CoTaskMemAlloc the injected result 0 becomes the returned pointer, so the call returns
    // null.
    machine().injector().failOnce(QStringLiteral("CoTaskMemAlloc"), 0);
    QVERIFY(CoTaskMemAlloc(32) == nullptr);
    // A failed allocation adds no live block, so there is nothing to free.
    QCOMPARE(machine().com().liveAllocations(), live);
    void *p = CoTaskMemAlloc(32);
    QVERIFY(p);
    CoTaskMemFree(p);
}

void TstPlatform::createGuidHandsOutQueuedGuidsInOrder()
{
    const GUID first = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    const GUID second = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
    // Queued GUIDs are handed out first, in queue order, and only then fresh ones.
    machine().com().queueGuids({first, second});

    // GUID_NULL as the start value, so the comparison shows the call really wrote a GUID.
    GUID g = GUID_NULL;
    QCOMPARE(CoCreateGuid(&g), S_OK);
    QCOMPARE(sim::guidToString(g), sim::guidToString(first));
    QCOMPARE(CoCreateGuid(&g), S_OK);
    QCOMPARE(sim::guidToString(g), sim::guidToString(second));

    // The queue is used up: fresh, distinct, non-null GUIDs follow.
    GUID r1 = GUID_NULL;
    GUID r2 = GUID_NULL;
    QCOMPARE(CoCreateGuid(&r1), S_OK);
    QCOMPARE(CoCreateGuid(&r2), S_OK);
    QVERIFY(r1 != GUID_NULL);
    QVERIFY(r1 != first && r1 != second);
    QVERIFY(r1 != r2);

    // A null out-pointer is refused with E_INVALIDARG.
    QCOMPARE(CoCreateGuid(nullptr), E_INVALIDARG);
    // The trace shows the GUIDs handed out.
    const QVector<sim::TraceRecord> calls = machine().trace().calls(QStringLiteral("CoCreateGuid"));
    QCOMPARE(calls.size(), 4);
    // Each record's args hold the GUID that call handed out, in guidToString form.
    QCOMPARE(calls[0].args, sim::guidToString(first));
}

void TstPlatform::injectedCreateGuidFailure()
{
    const GUID queued = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    machine().com().queueGuids({queued});
    machine().injector().failOnce(QStringLiteral("CoCreateGuid"), E_OUTOFMEMORY);

    GUID g = GUID_NULL;
    // The injected failure takes effect before the queue is consulted.
    QCOMPARE(CoCreateGuid(&g), E_OUTOFMEMORY);
    QVERIFY(g == GUID_NULL);  // left as it was
    // The failure did not use up the queued GUID.
    QCOMPARE(CoCreateGuid(&g), S_OK);
    // The queued GUID is still first in line, so the failed call consumed nothing.
    QCOMPARE(sim::guidToString(g), sim::guidToString(queued));
}

// ============================================================================================
// Events, waits, handles, last error
// ============================================================================================

void TstPlatform::eventReleasesWaits_data()
{
    // true: manual-reset event; false: auto-reset event.
    QTest::addColumn<bool>("manual");
    QTest::addColumn<bool>("initial");
    QTest::addColumn<QList<DWORD>>("waits");  // three zero-timeout waits in a row

    // An auto-reset event is consumed by the first successful wait, so only the first of the three
    // waits succeeds.
    QTest::newRow("auto, set later") << false << false << QList<DWORD>{WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_TIMEOUT};
    QTest::newRow("auto, initially set") << false << true << QList<DWORD>{WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_TIMEOUT};
    // A manual-reset event stays set until ResetEvent, so every wait succeeds.
    QTest::newRow("manual, set later") << true << false << QList<DWORD>{WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_OBJECT_0};
    QTest::newRow("manual, initially set") << true << true
                                           << QList<DWORD>{WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_OBJECT_0};
}

void TstPlatform::eventReleasesWaits()
{
    QFETCH(bool, manual);
    QFETCH(bool, initial);
    QFETCH(QList<DWORD>, waits);

    HANDLE e = CreateEventW(nullptr, manual, initial, nullptr);
    QVERIFY(e);
    // For rows that start unset, the test first proves the event is not set and then sets it, so
    // both kinds reach the loop in the signalled state.
    if (!initial) {
        QCOMPARE(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        QCOMPARE(SetEvent(e), TRUE);
    }
    QList<DWORD> seen;
    for (int i = 0; i < waits.size(); ++i)
        seen << WaitForSingleObject(e, 0);
    QCOMPARE(seen, waits);

    // A timed wait on an unset event gives WAIT_TIMEOUT (258).
    QCOMPARE(ResetEvent(e), TRUE);
    // A 20 ms wait on an unset event times out. 258 is WAIT_TIMEOUT's numeric value, compared as a
    // DWORD.
    QCOMPARE(WaitForSingleObject(e, 20), DWORD(258));
    // Setting twice is one signal, not two.
    QCOMPARE(SetEvent(e), TRUE);
    QCOMPARE(SetEvent(e), TRUE);
    QCOMPARE(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    // Worked example for the auto row: the first zero wait consumed the single signal, so the
    // second one times out.
    QCOMPARE(WaitForSingleObject(e, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    // Closing the event is part of what the test checks, since cleanup() counts open handles
    // afterwards.
    QCOMPARE(CloseHandle(e), TRUE);
}

void TstPlatform::waitForMultipleLowestSignalledWins_data()
{
    QTest::addColumn<bool>("manual");
    // Indexes of the events to set, listed in the order they are set.
    QTest::addColumn<QList<int>>("signalled");
    QTest::addColumn<QList<DWORD>>("waits");  // results of successive zero-timeout waits on all three

    // Events 2 and 1 are set, in that order. Each wait reports the lowest signalled index and, on
    // auto-reset events, consumes it: first 1, then 2, then a timeout.
    QTest::newRow("auto 1,2") << false << QList<int>{2, 1}
                              << QList<DWORD>{WAIT_OBJECT_0 + 1, WAIT_OBJECT_0 + 2, WAIT_TIMEOUT};
    QTest::newRow("auto 0,1,2") << false << QList<int>{1, 2, 0}
                                << QList<DWORD>{WAIT_OBJECT_0, WAIT_OBJECT_0 + 1, WAIT_OBJECT_0 + 2, WAIT_TIMEOUT};
    QTest::newRow("auto 2") << false << QList<int>{2} << QList<DWORD>{WAIT_OBJECT_0 + 2, WAIT_TIMEOUT};
    QTest::newRow("auto none") << false << QList<int>{} << QList<DWORD>{WAIT_TIMEOUT};
    // Manual events are not consumed, so the lowest one, index 1, wins every time.
    QTest::newRow("manual 1,2") << true << QList<int>{2, 1}
                                << QList<DWORD>{WAIT_OBJECT_0 + 1, WAIT_OBJECT_0 + 1, WAIT_OBJECT_0 + 1};
}

void TstPlatform::waitForMultipleLowestSignalledWins()
{
    QFETCH(bool, manual);
    QFETCH(QList<int>, signalled);
    QFETCH(QList<DWORD>, waits);

    HANDLE events[3];
    for (HANDLE &h : events) {
        h = CreateEventW(nullptr, manual, FALSE, nullptr);
        QVERIFY(h);
    }
    for (int i : signalled)
        QCOMPARE(SetEvent(events[i]), TRUE);

    QList<DWORD> seen;
    for (int i = 0; i < waits.size(); ++i)
        seen << WaitForMultipleObjects(3, events, FALSE, 0);
    QCOMPARE(seen, waits);

    for (HANDLE h : events)
        QCOMPARE(CloseHandle(h), TRUE);
}

void TstPlatform::waitForAll()
{
    // events[0] is auto-reset, events[1] is manual-reset.
    HANDLE events[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    QCOMPARE(SetEvent(events[0]), TRUE);
    // Only one of two is set, so wait-all times out.
    QCOMPARE(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_TIMEOUT);
    // A failed wait-all consumes nothing.
    QCOMPARE(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0);

    QCOMPARE(SetEvent(events[0]), TRUE);
    QCOMPARE(SetEvent(events[1]), TRUE);
    // With both set, wait-all reports WAIT_OBJECT_0, the first index.
    QCOMPARE(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_OBJECT_0);
    // The auto-reset one was reset by the wait, the manual one stays set.
    QCOMPARE(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);
    QCOMPARE(WaitForSingleObject(events[1], 0), WAIT_OBJECT_0);
    for (HANDLE h : events)
        QCOMPARE(CloseHandle(h), TRUE);
}

void TstPlatform::waitOnBadHandleFails_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<DWORD>("timeout");
    // Every row uses a zero timeout, so a failed call cannot be confused with a wait that simply
    // ran out of time.
    QTest::newRow("closed") << "closed" << DWORD(0);
    QTest::newRow("null") << "null" << DWORD(0);
    QTest::newRow("invalid value") << "invalid" << DWORD(0);
    QTest::newRow("never issued") << "bogus" << DWORD(0);
    // A signalled handle next to a closed one: the call must fail as a whole rather than report
    // the good one.
    QTest::newRow("closed beside a signalled one") << "mixed" << DWORD(0);
}

void TstPlatform::waitOnBadHandleFails()
{
    QFETCH(QString, kind);
    QFETCH(DWORD, timeout);

    // Manual-reset and set, so it would satisfy any wait that reached it.
    HANDLE good = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // Created and then closed at once, which leaves a handle value that was really issued but is
    // now stale.
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    QCOMPARE(CloseHandle(closed), TRUE);

    // The "null" row keeps this nullptr.
    HANDLE bad = nullptr;
    if (kind == QLatin1String("closed") || kind == QLatin1String("mixed"))
        bad = closed;
    else if (kind == QLatin1String("invalid"))
        bad = INVALID_HANDLE_VALUE;
    else if (kind == QLatin1String("bogus"))
        bad = reinterpret_cast<HANDLE>(uintptr_t(0x7654320));

    // Cleared first, so the check below sees only the error this call set.
    SetLastError(0);
    if (kind == QLatin1String("mixed")) {
        HANDLE both[2] = {good, bad};
        QCOMPARE(WaitForMultipleObjects(2, both, FALSE, timeout), WAIT_FAILED);
    } else {
        QCOMPARE(WaitForSingleObject(bad, timeout), WAIT_FAILED);
    }
    QCOMPARE(GetLastError(), DWORD(6));  // ERROR_INVALID_HANDLE
    // SetEvent and ResetEvent refuse it the same way.
    SetLastError(0);
    QCOMPARE(SetEvent(bad), FALSE);
    // SetEvent fails with FALSE and the same error, without touching any object.
    QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    SetLastError(0);
    QCOMPARE(ResetEvent(bad), FALSE);
    QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // Only good is still open; the stale handle was closed at the start.
    QCOMPARE(CloseHandle(good), TRUE);
}

void TstPlatform::waitBadArgumentsFail_data()
{
    QTest::addColumn<DWORD>("count");
    QTest::addColumn<bool>("nullArray");
    QTest::newRow("no handles") << DWORD(0) << false;
    // One more than the limit that WaitForMultipleObjects accepts.
    QTest::newRow("too many handles") << DWORD(MAXIMUM_WAIT_OBJECTS + 1) << false;
    // A count of one with no array behind it.
    QTest::newRow("null array") << DWORD(1) << true;
}

void TstPlatform::waitBadArgumentsFail()
{
    QFETCH(DWORD, count);
    QFETCH(bool, nullArray);

    // Creates limit + 1 manual, already-set events, so that both the over-limit call and the
    // at-limit call below have a real array to look at.
    std::vector<HANDLE> events;
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS + 1; ++i)
        events.push_back(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    SetLastError(0);
    // Bad counts and a null array are refused as ERROR_INVALID_PARAMETER, even though every handle
    // is signalled.
    QCOMPARE(WaitForMultipleObjects(count, nullArray ? nullptr : events.data(), FALSE, 0), WAIT_FAILED);
    QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // The limit itself is fine.
    QCOMPARE(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), FALSE, 0), WAIT_OBJECT_0);
    for (HANDLE h : events)
        QCOMPARE(CloseHandle(h), TRUE);
}

void TstPlatform::setEventFromOtherThreadWakesInfiniteWait()
{
    // work is auto-reset, so the waiter's successful wait consumes it. quit and ready are
    // manual-reset.
    HANDLE work = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A value that is not among the results compared, so an unwritten result shows up as a
    // mismatch.
    std::atomic<DWORD> result{0xDEAD};
    std::atomic<bool> done{false};
    {
        // The waiter signals ready, then waits forever on quit (index 0) or work (index 1).
        ScopedThread waiter(
            [&] {
                SetEvent(ready);
                HANDLE both[2] = {quit, work};
                result = WaitForMultipleObjects(2, both, FALSE, INFINITE);
                done = true;
            },
            [&] { SetEvent(quit); });  // only matters when the test fails before waking it

        // The main thread continues only after the waiter thread is running.
        QCOMPARE(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
        // Nothing has been signalled, so an INFINITE wait cannot have returned.
        QVERIFY(!done.load());
        QCOMPARE(SetEvent(work), TRUE);
        // QTRY polls and keeps the event loop running, giving the waiter up to 30 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 30000);
        waiter.join();
        // Index 1 is work, the event that was set.
        QCOMPARE(result.load(), WAIT_OBJECT_0 + 1);
    }
    // The waiter consumed the auto-reset event.
    QCOMPARE(WaitForSingleObject(work, 0), WAIT_TIMEOUT);
    for (HANDLE h : {work, quit, ready})
        QCOMPARE(CloseHandle(h), TRUE);
}

void TstPlatform::autoResetEventReleasesOneWaiterPerSet()
{
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> released{0};
    {
        // Each waiter counts itself only when its wait really succeeded.
        auto wait = [&] {
            if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0)
                ++released;
        };
        // Each ScopedThread destructor sets e once. That is enough to wake every waiter still
        // blocked, one per set.
        auto unblock = [&] { SetEvent(e); };
        ScopedThread a(wait, unblock);
        ScopedThread b(wait, unblock);

        QCOMPARE(SetEvent(e), TRUE);
        // Waits until one waiter has taken the first signal before setting again. Two sets on an
        // event that is still set would count as one signal.
        QTRY_VERIFY_WITH_TIMEOUT(released.load() >= 1, 30000);
        QCOMPARE(SetEvent(e), TRUE);
        QTRY_COMPARE_WITH_TIMEOUT(released.load(), 2, 30000);
        // Both have returned, so the destructors have nothing to release.
        a.join();
        b.join();
    }
    // Two sets released two waits: had one set released both waiters, the second would still be pending.
    QCOMPARE(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    QCOMPARE(CloseHandle(e), TRUE);
}

void TstPlatform::setEventWakesItsWaiterAmongOthers()
{
    // Two threads wait on different events; setting the second one's event wakes it, whichever
    // thread started waiting first, and leaves the first one waiting.
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE firstReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE secondReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> firstDone{false};
    std::atomic<bool> secondDone{false};
    {
        // Thread a waits on first. Its release sets first, so it cannot stay blocked.
        ScopedThread a(
            [&] {
                SetEvent(firstReady);
                if (WaitForSingleObject(first, INFINITE) == WAIT_OBJECT_0)
                    firstDone = true;
            },
            [&] { SetEvent(first); });
        // a has started before b is created, so b is the later waiter.
        QCOMPARE(WaitForSingleObject(firstReady, INFINITE), WAIT_OBJECT_0);
        ScopedThread b(
            [&] {
                SetEvent(secondReady);
                if (WaitForSingleObject(second, INFINITE) == WAIT_OBJECT_0)
                    secondDone = true;
            },
            [&] { SetEvent(second); });
        QCOMPARE(WaitForSingleObject(secondReady, INFINITE), WAIT_OBJECT_0);

        // Only b's event is set. a is waiting on a different event and must stay blocked.
        QCOMPARE(SetEvent(second), TRUE);
        QTRY_VERIFY_WITH_TIMEOUT(secondDone.load(), 10000);
        b.join();
        // a is still waiting: setting second did not wake the wrong thread.
        QVERIFY(!firstDone.load());
        QCOMPARE(SetEvent(first), TRUE);
        QTRY_VERIFY_WITH_TIMEOUT(firstDone.load(), 10000);
        a.join();
    }
    for (HANDLE h : {first, second, firstReady, secondReady})
        QCOMPARE(CloseHandle(h), TRUE);
}

void TstPlatform::closeHandleTwice()
{
    // Counts all open handles, while the next line counts only event objects.
    const int before = machine().handles().openCount();
    const int eventsBefore = machine().handles().openCount(sim::KernelObject::Kind::Event);
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    QVERIFY(e);
    QCOMPARE(machine().handles().openCount(), before + 1);
    QCOMPARE(machine().handles().openCount(sim::KernelObject::Kind::Event), eventsBefore + 1);

    SetLastError(0);
    QCOMPARE(CloseHandle(e), TRUE);
    // A successful close leaves the last error untouched.
    QCOMPARE(GetLastError(), DWORD(0));
    QCOMPARE(machine().handles().openCount(), before);
    // The value is gone now, so a second close fails with ERROR_INVALID_HANDLE and changes no
    // count.
    QCOMPARE(CloseHandle(e), FALSE);
    QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    QCOMPARE(machine().handles().openCount(), before);

    SetLastError(0);
    QCOMPARE(CloseHandle(nullptr), FALSE);
    // 6 is ERROR_INVALID_HANDLE, the same error as the stale close above.
    QCOMPARE(GetLastError(), DWORD(6));

    // The trace shows both closes with their results.
    const QVector<sim::TraceRecord> closes = machine().trace().calls(QStringLiteral("CloseHandle"));
    // Three records: the successful close, the stale close and the null close.
    QCOMPARE(closes.size(), 3);
    QCOMPARE(closes[0].result, int64_t(TRUE));
    QCOMPARE(closes[1].result, int64_t(FALSE));
    // Both closes of e record the same handle value, so the two records can be matched to each
    // other.
    QCOMPARE(closes[0].args, closes[1].args);
}

void TstPlatform::handleValuesAreNotReused()
{
    HANDLE first = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    QCOMPARE(CloseHandle(first), TRUE);
    HANDLE second = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    // A new event never gets a closed handle's value back.
    QVERIFY(second != first);
    // So the stale value stays stale even while a new event is open.
    QCOMPARE(WaitForSingleObject(first, 0), WAIT_FAILED);
    QCOMPARE(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    QCOMPARE(CloseHandle(second), TRUE);
}

void TstPlatform::lastErrorIsPerThread()
{
    // Set only on the main thread. The worker thread must not see it.
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seenOnStart = 1234;
    DWORD afterFailure = 0;
    DWORD afterSet = 0;
    ScopedThread([&] {
        // A new thread starts with its own last error of zero.
        seenOnStart = GetLastError();
        // A value never handed out as a handle. Closing it fails and sets this thread's last error
        // to ERROR_INVALID_HANDLE.
        CloseHandle(reinterpret_cast<HANDLE>(uintptr_t(0x7654320)));
        afterFailure = GetLastError();
        SetLastError(ERROR_INVALID_PARAMETER);
        afterSet = GetLastError();
    }).join();

    QCOMPARE(seenOnStart, DWORD(0));
    QCOMPARE(afterFailure, DWORD(ERROR_INVALID_HANDLE));
    QCOMPARE(afterSet, DWORD(ERROR_INVALID_PARAMETER));
    // The main thread still has its own value, whatever the worker thread did.
    QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    QVERIFY(GetCurrentThreadId() != 0);
}

// ============================================================================================
// Files
// ============================================================================================

void TstPlatform::createFileOpensDeviceCaseInsensitively_data()
{
    QTest::addColumn<QString>("registered");
    QTest::addColumn<QString>("opened");

    QTest::newRow("same") << kFilterPath << kFilterPath;
    // Opened in upper case, registered in mixed case.
    QTest::newRow("upper") << kFilterPath << kFilterPath.toUpper();
    QTest::newRow("lower") << kFilterPath << kFilterPath.toLower();
    // Registered in upper case, opened in the original mixed case: the match ignores case in this
    // direction too.
    QTest::newRow("registered upper") << kFilterPath.toUpper() << kFilterPath;
}

void TstPlatform::createFileOpensDeviceCaseInsensitively()
{
    QFETCH(QString, registered);
    QFETCH(QString, opened);

    auto device = std::make_shared<TestDevice>();
    // The machine shares ownership of the device, and the test keeps its own pointer to read the
    // log afterwards.
    machine().addFileDevice(registered, device);
    const int files = machine().handles().openCount(sim::KernelObject::Kind::File);

    HANDLE h = openFile(opened);
    QVERIFY(h != INVALID_HANDLE_VALUE);
    QVERIFY(h != nullptr);
    QCOMPARE(machine().handles().openCount(sim::KernelObject::Kind::File), files + 1);
    // Exactly one open call reached the device.
    QCOMPARE(device->log().size(), 1);
    QVERIFY(device->log().first().startsWith(QStringLiteral("open ")));

    const QVector<sim::TraceRecord> calls = machine().trace().calls(QStringLiteral("CreateFileW"));
    QCOMPARE(calls.size(), 1);
    // The trace keeps the path exactly as it was passed, case included.
    QCOMPARE(calls[0].args, opened);

    QCOMPARE(CloseHandle(h), TRUE);
    QCOMPARE(machine().handles().openCount(sim::KernelObject::Kind::File), files);
}

void TstPlatform::readAndWriteReachTheDevice()
{
    auto device = std::make_shared<TestDevice>();
    machine().addFileDevice(kFilterPath, device);
    device->setData(QByteArray("0123456789"));

    HANDLE h = openFile(kFilterPath);
    QVERIFY(h != INVALID_HANDLE_VALUE);

    const char packet[] = "\x01\x02\x03\x04";
    DWORD written = 0;
    // The device takes all 4 bytes and reports them written.
    QCOMPARE(WriteFile(h, packet, 4, &written, nullptr), TRUE);
    QCOMPARE(written, DWORD(4));
    QCOMPARE(device->written(), QByteArray("\x01\x02\x03\x04", 4));

    char buffer[6] = {};
    DWORD got = 99;
    // Worked example: the buffer is 6 bytes and 10 are queued, so this read gets "012345" and the
    // next one the remaining 4.
    QCOMPARE(ReadFile(h, buffer, sizeof(buffer), &got, nullptr), TRUE);
    QCOMPARE(got, DWORD(6));
    QCOMPARE(QByteArray(buffer, 6), QByteArray("012345"));
    QCOMPARE(ReadFile(h, buffer, sizeof(buffer), &got, nullptr), TRUE);
    QCOMPARE(got, DWORD(4));
    QCOMPARE(QByteArray(buffer, 4), QByteArray("6789"));
    // Nothing waiting: a successful read of 0 bytes.
    QCOMPARE(ReadFile(h, buffer, sizeof(buffer), &got, nullptr), TRUE);
    QCOMPARE(got, DWORD(0));

    QCOMPARE(CloseHandle(h), TRUE);
    // Every call reached the device under this open's id, and the close came last.
    const QStringList log = device->log();
    QVERIFY(!log.isEmpty());
    // The open id is the text after the first space of "open <id>". Every later log line for this
    // open must carry the same id.
    const QString id = log.first().section(QLatin1Char(' '), 1);
    QStringList expected{QStringLiteral("open ") + id, QStringLiteral("write %1 4").arg(id)};
    // Each of the three reads logs both "read" and "read done", with nothing logged in between.
    for (int i = 0; i < 3; ++i)
        expected << QStringLiteral("read ") + id << QStringLiteral("read done ") + id;
    // The close comes last, after every read has finished.
    expected << QStringLiteral("close ") + id;
    QCOMPARE(log, expected);
}

void TstPlatform::createFileUnknownPath()
{
    auto device = std::make_shared<TestDevice>();
    machine().addFileDevice(kFilterPath, device);
    const int before = machine().handles().openCount();

    SetLastError(0);
    // No device is registered for this path, so the open fails with ERROR_FILE_NOT_FOUND.
    QCOMPARE(openFile(kOtherFilterPath), INVALID_HANDLE_VALUE);
    QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    // A removed device is gone for new opens.
    machine().removeFileDevice(kFilterPath.toUpper());
    SetLastError(0);
    QCOMPARE(openFile(kFilterPath), INVALID_HANDLE_VALUE);
    QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // Neither failed open left a handle behind.
    QCOMPARE(machine().handles().openCount(), before);
    // Neither failed open reached the device.
    QVERIFY(device->log().isEmpty());

    const QVector<sim::TraceRecord> calls = machine().trace().calls(QStringLiteral("CreateFileW"));
    QCOMPARE(calls.size(), 2);
    // The trace records a failed CreateFileW as its negated error code.
    QCOMPARE(calls[0].result, -int64_t(ERROR_FILE_NOT_FOUND));
}

void TstPlatform::createFileDeviceRefusesOpen()
{
    auto device = std::make_shared<TestDevice>();
    // Every open of this device now fails with this code.
    device->setOpenError(ERROR_SHARING_VIOLATION);
    machine().addFileDevice(kFilterPath, device);
    const int before = machine().handles().openCount();

    SetLastError(0);
    QCOMPARE(openFile(kFilterPath), INVALID_HANDLE_VALUE);
    // The device's refusal code becomes the caller's last error.
    QCOMPARE(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    QCOMPARE(machine().handles().openCount(), before);
    // The refused open is never closed.
    QCOMPARE(device->log().size(), 1);
    QVERIFY(device->log().first().startsWith(QStringLiteral("open ")));
}

void TstPlatform::injectedCreateFileFailure()
{
    auto device = std::make_shared<TestDevice>();
    auto other = std::make_shared<TestDevice>();
    machine().addFileDevice(kFilterPath, device);
    machine().addFileDevice(kOtherFilterPath, other);
    // The result 0 is irrelevant here, because CreateFileW reports failure as
    // INVALID_HANDLE_VALUE. The subject is the lower-case path, which still matches the mixed-case
    // open; the other path does not match.
    machine().injector().failAlways(QStringLiteral("CreateFileW"), 0, ERROR_SHARING_VIOLATION, kFilterPath.toLower());

    SetLastError(0);
    QCOMPARE(openFile(kFilterPath), INVALID_HANDLE_VALUE);
    // 32 is ERROR_SHARING_VIOLATION, the last error that the rule sets.
    QCOMPARE(GetLastError(), DWORD(32));
    QVERIFY(device->log().isEmpty());  // the device never saw the open

    HANDLE h = openFile(kOtherFilterPath);
    // The other device's path does not match the rule's subject, so its open goes through.
    QVERIFY(h != INVALID_HANDLE_VALUE);
    QCOMPARE(CloseHandle(h), TRUE);
}

void TstPlatform::injectedReadFileFailsOnceThenSucceeds()
{
    auto device = std::make_shared<TestDevice>();
    device->setData(QByteArray("abcd"));
    machine().addFileDevice(kFilterPath, device);
    HANDLE h = openFile(kFilterPath);
    QVERIFY(h != INVALID_HANDLE_VALUE);

    // The subject is given in its registered case. The rule returns FALSE and sets
    // ERROR_DEVICE_REMOVED once.
    const int rule = machine().injector().failOnce(QStringLiteral("ReadFile"), FALSE, ERROR_DEVICE_REMOVED, kFilterPath);
    char buffer[8] = {};
    DWORD got = 99;
    SetLastError(0);
    QCOMPARE(ReadFile(h, buffer, sizeof(buffer), &got, nullptr), FALSE);
    QCOMPARE(GetLastError(), DWORD(ERROR_DEVICE_REMOVED));
    // The byte count is set to 0 on failure, even though it held 99 before the call.
    QCOMPARE(got, DWORD(0));
    QCOMPARE(machine().injector().fired(rule), 1);
    // The injected failure happens before the device is called: no read was logged.
    QCOMPARE(device->log().filter(QStringLiteral("read")).size(), 0);

    // The rule was used up by the first read, so this one reads the queued data.
    QCOMPARE(ReadFile(h, buffer, sizeof(buffer), &got, nullptr), TRUE);
    QCOMPARE(got, DWORD(4));
    QCOMPARE(QByteArray(buffer, 4), QByteArray("abcd"));

    // WriteFile takes injected failures the same way.
    machine().injector().failOnce(QStringLiteral("WriteFile"), FALSE, ERROR_GEN_FAILURE);
    DWORD written = 99;
    QCOMPARE(WriteFile(h, buffer, 4, &written, nullptr), FALSE);
    QCOMPARE(GetLastError(), DWORD(ERROR_GEN_FAILURE));
    QCOMPARE(written, DWORD(0));
    // The failed write never reached the device.
    QVERIFY(device->written().isEmpty());
    QCOMPARE(CloseHandle(h), TRUE);
}

void TstPlatform::eachOpenIsClosedSeparately()
{
    auto device = std::make_shared<TestDevice>();
    machine().addFileDevice(kFilterPath, device);
    HANDLE a = openFile(kFilterPath);
    HANDLE b = openFile(kFilterPath);
    QVERIFY(a != INVALID_HANDLE_VALUE && b != INVALID_HANDLE_VALUE);
    QVERIFY(a != b);

    QStringList log = device->log();
    QCOMPARE(log.size(), 2);
    // Each open gets its own id, taken from its "open <id>" log entry.
    const QString idA = log[0].section(QLatin1Char(' '), 1);
    const QString idB = log[1].section(QLatin1Char(' '), 1);
    QVERIFY(idA != idB);

    QCOMPARE(CloseHandle(a), TRUE);
    // After the two opens, the only new log entry is the close of a.
    QCOMPARE(device->log().mid(2), QStringList{QStringLiteral("close ") + idA});
    // The other open is untouched and still works.
    DWORD written = 0;
    QCOMPARE(WriteFile(b, "x", 1, &written, nullptr), TRUE);
    QCOMPARE(device->log().last(), QStringLiteral("write %1 1").arg(idB));
    QCOMPARE(CloseHandle(b), TRUE);
    QCOMPARE(device->log().last(), QStringLiteral("close ") + idB);
    // Each open was closed exactly once.
    QCOMPARE(device->log().filter(QStringLiteral("close")).size(), 2);
}

void TstPlatform::fileCallsOnBadHandles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("closed file") << "closed";
    QTest::newRow("event handle") << "event";
    QTest::newRow("invalid value") << "invalid";
}

void TstPlatform::fileCallsOnBadHandles()
{
    QFETCH(QString, kind);

    auto device = std::make_shared<TestDevice>();
    machine().addFileDevice(kFilterPath, device);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The "invalid" row keeps INVALID_HANDLE_VALUE.
    HANDLE bad = INVALID_HANDLE_VALUE;
    if (kind == QLatin1String("closed")) {
        bad = openFile(kFilterPath);
        // A file handle that was valid once and is now closed.
        QCOMPARE(CloseHandle(bad), TRUE);
    } else if (kind == QLatin1String("event")) {
        // An event handle is real but of the wrong kind for file calls.
        bad = event;
    }
    // Taken after the setup, so the closed row's own open and close are not mistaken for calls
    // from ReadFile or WriteFile.
    const int logBefore = device->log().size();

    char buffer[4] = {};
    DWORD n = 99;
    SetLastError(0);
    QCOMPARE(ReadFile(bad, buffer, sizeof(buffer), &n, nullptr), FALSE);
    QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The count is zeroed on failure.
    QCOMPARE(n, DWORD(0));
    n = 99;
    SetLastError(0);
    QCOMPARE(WriteFile(bad, buffer, sizeof(buffer), &n, nullptr), FALSE);
    QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    QCOMPARE(n, DWORD(0));
    // Neither call reached the device.
    QCOMPARE(device->log().size(), logBefore);
    // Only the event needs closing. The file in the closed row is already closed.
    QCOMPARE(CloseHandle(event), TRUE);
}

void TstPlatform::closeDuringBlockingReadDefersDeviceClose()
{
    auto device = std::make_shared<TestDevice>();
    device->setData(QByteArray("late"));
    // Reads now block inside the device until setBlocking(false).
    device->setBlocking(true);
    machine().addFileDevice(kFilterPath, device);
    HANDLE h = openFile(kFilterPath);
    QVERIFY(h != INVALID_HANDLE_VALUE);
    const QString id = device->log().first().section(QLatin1Char(' '), 1);

    BOOL readResult = FALSE;
    DWORD readBytes = 0;
    char readBuffer[16] = {};
    std::atomic<bool> readReturned{false};
    {
        // The reader blocks inside TestDevice::read. Its release unblocks the device so that the
        // thread can finish if the test returns early.
        ScopedThread reader(
            [&] {
                readResult = ReadFile(h, readBuffer, sizeof(readBuffer), &readBytes, nullptr);
                readReturned = true;
            },
            [&] { device->setBlocking(false); });

        // The close below happens only after the read is already inside the device.
        QVERIFY(device->waitForReadEntered(1));
        // The handle closes successfully at once, even while the read is still in progress.
        QCOMPARE(CloseHandle(h), TRUE);
        // The handle is gone at once...
        char buffer[4];
        DWORD n = 99;
        SetLastError(0);
        QCOMPARE(ReadFile(h, buffer, sizeof(buffer), &n, nullptr), FALSE);
        QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        // The value is gone for new calls, so a second close fails.
        QCOMPARE(CloseHandle(h), FALSE);
        // ...but the open is not closed while the read is still inside the device.
        QVERIFY(!readReturned.load());
        // The device close is deferred: it must not reach the device while the read is still
        // inside it.
        QVERIFY(!device->log().contains(QStringLiteral("close ") + id));

        // The read now finishes, and only then may the deferred close reach the device.
        device->setBlocking(false);
        reader.join();
    }
    QCOMPARE(readResult, TRUE);
    QCOMPARE(readBytes, DWORD(4));
    QCOMPARE(QByteArray(readBuffer, 4), QByteArray("late"));
    // "close" comes after "read done", which shows the close waited for the read.
    QCOMPARE(device->log(), (QStringList{QStringLiteral("open ") + id, QStringLiteral("read ") + id,
                                         QStringLiteral("read done ") + id, QStringLiteral("close ") + id}));
}

// ============================================================================================
// Processes
// ============================================================================================

namespace {
// Added in the tests that use it, listed as alive and with query-information and VM-read access
// denied.
const uint32_t kProtectedPid = 7340;
// Added and then marked as exited, so its pid exists but belongs to no running process.
const uint32_t kExitedPid = 7344;
// Never added anywhere, so no process has it.
const uint32_t kUnknownPid = 4000000007u;
const uint32_t kSelfPid = 0xFFFFFFFF;  // stands for GetCurrentProcessId() in the table
} // namespace

void TstPlatform::openProcess_data()
{
    QTest::addColumn<uint32_t>("pid");
    QTest::addColumn<DWORD>("access");
    QTest::addColumn<DWORD>("error");  // 0: the open succeeds

    // The mask of the 0x510 rows, made of three access bits.
    const DWORD memoryCheck = PROCESS_QUERY_INFORMATION | PROCESS_SET_QUOTA | PROCESS_VM_READ;
    // The mask of the 0x410 rows: query information and VM read.
    const DWORD query = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
    const DWORD limited = PROCESS_QUERY_LIMITED_INFORMATION;

    QTest::newRow("own process 0x510") << kSelfPid << memoryCheck << DWORD(0);
    QTest::newRow("own process limited") << kSelfPid << limited << DWORD(0);
    // Opened without any setup, so the default machine already lists pid 1204.
    QTest::newRow("explorer 0x410") << uint32_t(1204) << query << DWORD(0);
    // 87 is ERROR_INVALID_PARAMETER, the error expected for pid 0, for an unknown pid and for an
    // exited one.
    QTest::newRow("pid 0") << uint32_t(0) << memoryCheck << DWORD(87);
    QTest::newRow("unknown pid") << kUnknownPid << memoryCheck << DWORD(87);
    // 5 is ERROR_ACCESS_DENIED. The mask asks for bits that the protected process denies.
    QTest::newRow("protected 0x410") << kProtectedPid << query << DWORD(5);
    QTest::newRow("protected 0x510") << kProtectedPid << memoryCheck << DWORD(5);
    // The limited right is not among the denied bits, so the open succeeds.
    QTest::newRow("protected limited") << kProtectedPid << limited << DWORD(0);
    QTest::newRow("exited") << kExitedPid << limited << DWORD(87);
    // Pid 4 is refused with access denied even though this test does not set it up.
    QTest::newRow("System") << uint32_t(4) << limited << DWORD(5);
}

void TstPlatform::openProcess()
{
    QFETCH(uint32_t, pid);
    QFETCH(DWORD, access);
    QFETCH(DWORD, error);

    machine().processes().add({kProtectedPid, QStringLiteral("C:\\Program Files\\Guard\\guard.exe"), true,
                               PROCESS_QUERY_INFORMATION | PROCESS_VM_READ});
    machine().processes().add({kExitedPid, QStringLiteral("C:\\Tools\\short.exe"), true, 0});
    machine().processes().exit(kExitedPid);
    // The marker is replaced by the real pid, which the table could not know when the rows were
    // built.
    if (pid == kSelfPid)
        pid = GetCurrentProcessId();

    const int before = machine().handles().openCount(sim::KernelObject::Kind::Process);
    SetLastError(0);
    HANDLE h = OpenProcess(access, FALSE, pid);
    if (error == 0) {
        QVERIFY(h != nullptr);
        QCOMPARE(machine().handles().openCount(sim::KernelObject::Kind::Process), before + 1);
        QCOMPARE(CloseHandle(h), TRUE);
    } else {
        QVERIFY(h == nullptr);
        QCOMPARE(GetLastError(), error);
    }
    // After the close, or after the refusal, no process handle is left over.
    QCOMPARE(machine().handles().openCount(sim::KernelObject::Kind::Process), before);

    const QVector<sim::TraceRecord> calls = machine().trace().calls(QStringLiteral("OpenProcess"));
    QCOMPARE(calls.size(), 1);
    // OpenProcess is traced as "0x<access in hex> <pid in decimal>".
    QCOMPARE(calls[0].args, QStringLiteral("0x%1 %2").arg(access, 0, 16).arg(pid));
}

void TstPlatform::workingSetTrimIsRecorded()
{
    const DWORD pid = GetCurrentProcessId();
    // The mask includes PROCESS_SET_QUOTA, which the trim needs.
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_SET_QUOTA | PROCESS_VM_READ, FALSE, pid);
    QVERIFY(h);
    QVERIFY(machine().processes().trims().isEmpty());

    // (SIZE_T)-1 for both sizes is the documented request to trim the working set. It is recorded
    // as SIZE_MAX.
    QCOMPARE(SetProcessWorkingSetSize(h, static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1)), TRUE);
    // PROCESS_SET_QUOTA alone is enough to trim.
    HANDLE explorer = OpenProcess(PROCESS_SET_QUOTA, FALSE, 1204);
    QVERIFY(explorer);
    uint32_t workerThread = 0;
    // The trim is made from another thread, so the record has to carry that thread's id, not the
    // main thread's.
    ScopedThread([&] {
        workerThread = GetCurrentThreadId();
        SetProcessWorkingSetSize(explorer, static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
    }).join();

    const QVector<sim::TrimRecord> trims = machine().processes().trims();
    QCOMPARE(trims.size(), 2);
    QCOMPARE(trims[0].pid, uint32_t(pid));
    QCOMPARE(trims[0].minimum, uint64_t(SIZE_MAX));
    QCOMPARE(trims[0].maximum, uint64_t(SIZE_MAX));
    QCOMPARE(trims[0].threadId, GetCurrentThreadId());
    QCOMPARE(trims[1].pid, uint32_t(1204));
    QCOMPARE(trims[1].threadId, workerThread);
    QVERIFY(workerThread != GetCurrentThreadId());

    QCOMPARE(CloseHandle(h), TRUE);
    QCOMPARE(CloseHandle(explorer), TRUE);
}

void TstPlatform::workingSetTrimFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<DWORD>("error");
    QTest::newRow("no PROCESS_SET_QUOTA") << "noquota" << DWORD(ERROR_ACCESS_DENIED);
    QTest::newRow("closed handle") << "closed" << DWORD(ERROR_INVALID_HANDLE);
    QTest::newRow("event handle") << "event" << DWORD(ERROR_INVALID_HANDLE);
    QTest::newRow("process exited") << "exited" << DWORD(ERROR_ACCESS_DENIED);
    QTest::newRow("injected") << "injected" << DWORD(ERROR_NOT_ENOUGH_MEMORY);
}

void TstPlatform::workingSetTrimFailures()
{
    QFETCH(QString, kind);
    QFETCH(DWORD, error);

    // Added alive so that the "exited" row can open it first and mark it exited afterwards.
    machine().processes().add({kExitedPid, QStringLiteral("C:\\Tools\\short.exe"), true, 0});
    const DWORD fullAccess = PROCESS_QUERY_INFORMATION | PROCESS_SET_QUOTA | PROCESS_VM_READ;
    // Only handles still open at the end go here. The "closed" row has already closed its handle.
    HANDLE toClose = nullptr;
    HANDLE h = nullptr;
    if (kind == QLatin1String("noquota")) {
        h = toClose = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    } else if (kind == QLatin1String("closed")) {
        h = OpenProcess(fullAccess, FALSE, GetCurrentProcessId());
        QCOMPARE(CloseHandle(h), TRUE);
    } else if (kind == QLatin1String("event")) {
        h = toClose = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    } else if (kind == QLatin1String("exited")) {
        h = toClose = OpenProcess(fullAccess, FALSE, kExitedPid);
        // The process exits while its handle is still open. The trim on that handle must then be
        // refused as access denied.
        machine().processes().exit(kExitedPid);
    } else if (kind == QLatin1String("injected")) {
        h = toClose = OpenProcess(fullAccess, FALSE, GetCurrentProcessId());
        // The subject is the pid in decimal, so only trims of this process fail.
        machine().injector().failOnce(QStringLiteral("SetProcessWorkingSetSize"), FALSE, ERROR_NOT_ENOUGH_MEMORY,
                                      QString::number(GetCurrentProcessId()));
    }
    // Every row produced some handle value, even if it is a stale one.
    QVERIFY(h);

    SetLastError(0);
    QCOMPARE(SetProcessWorkingSetSize(h, static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1)), FALSE);
    QCOMPARE(GetLastError(), error);
    // No failed trim is recorded.
    QVERIFY(machine().processes().trims().isEmpty());
    if (toClose)
        QCOMPARE(CloseHandle(toClose), TRUE);
}

void TstPlatform::defaultMachineListsThisProgram()
{
    // The default machine lists this test process itself.
    const std::optional<sim::Process> self = machine().processes().find(GetCurrentProcessId());
    QVERIFY(self.has_value());
    QVERIFY(self->alive);
    QCOMPARE(self->deniedAccess, uint32_t(0));
    // The image path is the real executable's path, with native separators.
    QCOMPARE(self->imagePath, QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
    QVERIFY(!self->imagePath.isEmpty());
    // The simulated process id equals the real pid.
    QCOMPARE(GetCurrentProcessId(), DWORD(QCoreApplication::applicationPid()));

    bool listed = false;
    for (const sim::Process &p : machine().processes().all())
        listed = listed || p.pid == GetCurrentProcessId();
    QVERIFY(listed);
}

// ============================================================================================
// Registry
// ============================================================================================

namespace {

// Creates or opens a subkey of HKEY_CURRENT_USER with query and set access. Disposition and status
// are optional outputs, and the key stays null if the call does not hand one out.
HKEY createTestKey(const QString &sub, DWORD *disposition = nullptr, LSTATUS *status = nullptr)
{
    HKEY key = nullptr;
    const std::wstring w = wide(sub);
    const LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, w.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, disposition);
    if (status)
        *status = s;
    return key;
}

// Opens with KEY_READ unless told otherwise, and returns the registry status rather than a handle.
LSTATUS openKey(HKEY root, const QString &sub, HKEY *key, REGSAM access = KEY_READ)
{
    const std::wstring w = wide(sub);
    return RegOpenKeyExW(root, w.c_str(), 0, access, key);
}

} // namespace

void TstPlatform::openMissingKey()
{
    // A non-null sentinel, so the test can see that a failed open writes null into the key.
    HKEY key = reinterpret_cast<HKEY>(uintptr_t(0x1));
    // 2 is ERROR_FILE_NOT_FOUND.
    QCOMPARE(openKey(HKEY_CURRENT_USER, QStringLiteral("Software\\LumekoTests\\Missing"), &key), LSTATUS(2));
    QVERIFY(key == nullptr);
    QCOMPARE(openKey(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\Microsoft\\Cryptography\\Nope"), &key),
             LSTATUS(ERROR_FILE_NOT_FOUND));
    // A handle that is no key is refused.
    QCOMPARE(openKey(reinterpret_cast<HKEY>(uintptr_t(0x7654320)), QStringLiteral("Sub"), &key),
             LSTATUS(ERROR_INVALID_HANDLE));
    QVERIFY(key == nullptr);
    // The first RegOpenKeyExW record belongs to the first call above and carries its status.
    QCOMPARE(machine().trace().calls(QStringLiteral("RegOpenKeyExW")).first().result, int64_t(2));
}

void TstPlatform::createKeyDisposition()
{
    DWORD disposition = 0;
    LSTATUS status = -1;
    HKEY key = createTestKey(kTestSubKey, &disposition, &status);
    QCOMPARE(status, LSTATUS(ERROR_SUCCESS));
    QVERIFY(key);
    // The key did not exist before, because init() reset the registry.
    QCOMPARE(disposition, DWORD(REG_CREATED_NEW_KEY));
    QVERIFY(machine().registry().keyExists(kTestKeyPath));
    QCOMPARE(RegCloseKey(key), LSTATUS(ERROR_SUCCESS));

    disposition = 0;
    key = createTestKey(kTestSubKey, &disposition, &status);
    QCOMPARE(status, LSTATUS(ERROR_SUCCESS));
    // The second create opens the existing key and says so.
    QCOMPARE(disposition, DWORD(REG_OPENED_EXISTING_KEY));

    // A key opened that way is a base for further paths.
    HKEY child = nullptr;
    // A key handle serves as the root for a path relative to it.
    QCOMPARE(RegCreateKeyExW(key, L"Child", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &child,
                             &disposition),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(disposition, DWORD(REG_CREATED_NEW_KEY));
    QVERIFY(machine().registry().keyExists(kTestKeyPath + QStringLiteral("\\Child")));
    HKEY reopened = nullptr;
    QCOMPARE(RegOpenKeyExW(key, L"Child", 0, KEY_READ, &reopened), LSTATUS(ERROR_SUCCESS));
    // All three handles are closed separately; closing the parent does not close the child.
    for (HKEY k : {child, reopened, key})
        QCOMPARE(RegCloseKey(k), LSTATUS(ERROR_SUCCESS));
}

void TstPlatform::keyNamesAreCaseInsensitive()
{
    HKEY key = createTestKey(kTestSubKey + QStringLiteral("\\MixedCase"));
    QVERIFY(key);
    QCOMPARE(RegCloseKey(key), LSTATUS(ERROR_SUCCESS));

    HKEY opened = nullptr;
    // Every level of the path is spelled in a different case.
    QCOMPARE(openKey(HKEY_CURRENT_USER, QStringLiteral("SOFTWARE\\lumekotests\\PLATFORM\\mixedcase"), &opened),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(RegCloseKey(opened), LSTATUS(ERROR_SUCCESS));

    DWORD disposition = 0;
    // Creating the same path in upper case opens the existing key.
    key = createTestKey(kTestSubKey.toUpper() + QStringLiteral("\\MIXEDCASE"), &disposition);
    QCOMPARE(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    QCOMPARE(RegCloseKey(key), LSTATUS(ERROR_SUCCESS));
    // The key keeps the case it was created with, and exists once.
    QCOMPARE(machine().registry().subKeys(kTestKeyPath), QStringList{QStringLiteral("MixedCase")});
}

void TstPlatform::valueRoundTrip_data()
{
    QTest::addColumn<DWORD>("type");
    QTest::addColumn<QByteArray>("data");

    // A value near the top of the DWORD range, so truncation or sign extension would show.
    QTest::newRow("REG_DWORD") << DWORD(REG_DWORD) << dwordBytes(0xFFFFFFFEu);
    QTest::newRow("REG_DWORD zero") << DWORD(REG_DWORD) << dwordBytes(0);
    QTest::newRow("REG_BINARY 12 bytes") << DWORD(REG_BINARY)
                                         << QByteArray("\x0B\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 12);
    // Empty data is stored and read back as zero bytes.
    QTest::newRow("REG_BINARY empty") << DWORD(REG_BINARY) << QByteArray();
    QTest::newRow("REG_QWORD") << DWORD(REG_QWORD) << qwordBytes(0x0123456789ABCDEFull);
    // A non-ASCII character checks that wide bytes round-trip unchanged.
    QTest::newRow("REG_SZ") << DWORD(REG_SZ) << sim::Registry::wideBytes(QStringLiteral("Lautsprecher \u00e4"));
    QTest::newRow("REG_MULTI_SZ") << DWORD(REG_MULTI_SZ) << multiSz({QStringLiteral("a"), QStringLiteral("bc")});
}

void TstPlatform::valueRoundTrip()
{
    QFETCH(DWORD, type);
    QFETCH(QByteArray, data);

    HKEY key = createTestKey(kTestSubKey);
    QVERIFY(key);
    // The value name, with braces and a comma, is passed through as it is.
    QCOMPARE(RegSetValueExW(key, L"{b3f8fa53-0004-438e-9003-51a46e139bfc},25", 0, type,
                            reinterpret_cast<const BYTE *>(data.constData()), static_cast<DWORD>(data.size())),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(RegFlushKey(key), LSTATUS(ERROR_SUCCESS));
    QCOMPARE(RegCloseKey(key), LSTATUS(ERROR_SUCCESS));

    HKEY readKey = nullptr;
    QCOMPARE(openKey(HKEY_CURRENT_USER, kTestSubKey, &readKey, KEY_QUERY_VALUE), LSTATUS(ERROR_SUCCESS));
    // Size probe first, then the data, as callers do.
    DWORD gotType = 0;
    DWORD size = 0;
    // A null data pointer asks only for the type and the size.
    QCOMPARE(RegQueryValueExW(readKey, L"{b3f8fa53-0004-438e-9003-51a46e139bfc},25", nullptr, &gotType, nullptr,
                              &size),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(gotType, type);
    QCOMPARE(size, DWORD(data.size()));

    // The buffer is 8 bytes larger than the value and filled with 0x5A, so any byte written past
    // the value would show.
    QByteArray buffer(data.size() + 8, '\x5A');
    DWORD capacity = static_cast<DWORD>(buffer.size());
    gotType = 0;
    QCOMPARE(RegQueryValueExW(readKey, L"{b3f8fa53-0004-438e-9003-51a46e139bfc},25", nullptr, &gotType,
                              reinterpret_cast<BYTE *>(buffer.data()), &capacity),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(gotType, type);
    // On success the size is rewritten to the value's real length, not left at the buffer's
    // capacity.
    QCOMPARE(capacity, DWORD(data.size()));
    QCOMPARE(buffer.left(data.size()), data);
    QCOMPARE(buffer.mid(data.size()), QByteArray(8, '\x5A'));  // nothing written past the value
    QCOMPARE(RegCloseKey(readKey), LSTATUS(ERROR_SUCCESS));

    // The machine's record of registry writes shows it.
    const QVector<sim::RegistryWrite> writes = machine().registry().writes();
    QVERIFY(!writes.isEmpty());
    QCOMPARE(writes.last().path, kTestKeyPath);
    QCOMPARE(writes.last().name, QStringLiteral("{b3f8fa53-0004-438e-9003-51a46e139bfc},25"));
    QCOMPARE(writes.last().value.type, uint32_t(type));
    QCOMPARE(writes.last().value.data, data);
}

void TstPlatform::queryTooSmallBuffer()
{
    const QString text = QStringLiteral("oem42.inf");
    // Written straight into the registry, without the Win32 calls.
    machine().registry().setString(kTestKeyPath, QStringLiteral("Inf"), text);
    HKEY key = nullptr;
    QCOMPARE(openKey(HKEY_CURRENT_USER, kTestSubKey, &key), LSTATUS(ERROR_SUCCESS));

    // Worked example: "oem42.inf" is 9 characters; with the terminator that makes 10 WCHARs, which
    // is 20 bytes.
    const DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
    QByteArray small(4, '\0');
    DWORD size = static_cast<DWORD>(small.size());
    DWORD type = 0;
    // 234 is ERROR_MORE_DATA. The size is set to the length needed, and the type is reported even
    // though the data did not fit.
    QCOMPARE(RegQueryValueExW(key, L"Inf", nullptr, &type, reinterpret_cast<BYTE *>(small.data()), &size),
             LSTATUS(234));
    QCOMPARE(size, needed);
    QCOMPARE(type, DWORD(REG_SZ));

    // With the size it asked for, the call succeeds.
    std::vector<WCHAR> buffer(needed / sizeof(WCHAR));
    size = needed;
    QCOMPARE(RegQueryValueExW(key, L"Inf", nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &size),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(QString::fromWCharArray(buffer.data()), text);

    // A buffer without a size is a caller error.
    QCOMPARE(RegQueryValueExW(key, L"Inf", nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), nullptr),
             LSTATUS(ERROR_INVALID_PARAMETER));
    QCOMPARE(RegCloseKey(key), LSTATUS(ERROR_SUCCESS));
}

void TstPlatform::queryMissingValue()
{
    HKEY key = createTestKey(kTestSubKey);
    // A sentinel. Only the status is checked for the missing value.
    DWORD size = 77;
    QCOMPARE(RegQueryValueExW(key, L"KS", nullptr, nullptr, nullptr, &size), LSTATUS(ERROR_FILE_NOT_FOUND));
    // The caller's reaction: write the value when it is missing.
    const DWORD one = 1;
    QCOMPARE(RegSetValueExW(key, L"KS", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), sizeof(one)),
             LSTATUS(ERROR_SUCCESS));
    DWORD value = 0;
    size = sizeof(value);
    QCOMPARE(RegQueryValueExW(key, L"KS", nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &size),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(value, DWORD(1));
    QCOMPARE(RegCloseKey(key), LSTATUS(ERROR_SUCCESS));
}

void TstPlatform::valueNamesAreCaseInsensitive()
{
    HKEY key = createTestKey(kTestSubKey);
    const DWORD first = 7;
    const DWORD second = 9;
    // The size 4 is a DWORD's size.
    QCOMPARE(RegSetValueExW(key, L"DeviceState", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&first), 4),
             LSTATUS(ERROR_SUCCESS));
    for (const wchar_t *name : {L"DEVICESTATE", L"devicestate", L"DeviceState"}) {
        DWORD value = 0;
        DWORD size = sizeof(value);
        // Each spelling finds the same value.
        QCOMPARE(RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &size),
                 LSTATUS(ERROR_SUCCESS));
        QCOMPARE(value, first);
    }
    // Writing under another case replaces the value and keeps the first spelling.
    QCOMPARE(RegSetValueExW(key, L"DEVICESTATE", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&second), 4),
             LSTATUS(ERROR_SUCCESS));
    // Still one name, in its first spelling.
    QCOMPARE(machine().registry().valueNames(kTestKeyPath), QStringList{QStringLiteral("DeviceState")});
    DWORD value = 0;
    DWORD size = sizeof(value);
    QCOMPARE(RegQueryValueExW(key, L"devicestate", nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &size),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(value, second);
    QCOMPARE(RegCloseKey(key), LSTATUS(ERROR_SUCCESS));
}

void TstPlatform::injectedRegistryFailures_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<LSTATUS>("code");
    QTest::newRow("RegOpenKeyExW not found") << "RegOpenKeyExW" << LSTATUS(ERROR_FILE_NOT_FOUND);
    QTest::newRow("RegOpenKeyExW denied") << "RegOpenKeyExW" << LSTATUS(ERROR_ACCESS_DENIED);
    QTest::newRow("RegCreateKeyExW denied") << "RegCreateKeyExW" << LSTATUS(ERROR_ACCESS_DENIED);
    QTest::newRow("RegSetValueExW denied") << "RegSetValueExW" << LSTATUS(ERROR_ACCESS_DENIED);
    QTest::newRow("RegQueryValueExW more data") << "RegQueryValueExW" << LSTATUS(ERROR_MORE_DATA);
}

void TstPlatform::injectedRegistryFailures()
{
    QFETCH(QString, function);
    QFETCH(LSTATUS, code);

    const QString properties =
        QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\"
                       "{1c3e0f55-2b8a-4d1e-9f6c-7a0b5d4e3c21}\\Properties");
    const QString fullPath = QStringLiteral("HKEY_LOCAL_MACHINE\\") + properties;
    const QString valueName = QStringLiteral("{b3f8fa53-0004-438e-9003-51a46e139bfc},25");
    // Seeds a REG_DWORD value, so a value call can later show that the failed write left it
    // untouched.
    machine().registry().setDword(fullPath, valueName, 5);
    // A key that is not the subject, used at the end to show the rule does not hit it.
    machine().registry().createKey(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\LumekoTests\\Unaffected"));

    // The subject is the key path (or key path + "\\" + value name), compared case-insensitively.
    const bool valueCall = function.startsWith(QLatin1String("RegSetValue")) ||
                           function.startsWith(QLatin1String("RegQueryValue"));
    // Key calls match on the full path; value calls match on path + "\\" + value name. Both are
    // lower-cased to show the match ignores case.
    const QString subject = (valueCall ? fullPath + QLatin1Char('\\') + valueName : fullPath).toLower();
    const int rule = machine().injector().failAlways(function, code, 0, subject);

    const std::wstring props = wide(properties);
    const std::wstring name = wide(valueName);
    HKEY key = nullptr;
    LSTATUS status = ERROR_SUCCESS;
    if (function == QLatin1String("RegOpenKeyExW")) {
        status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, props.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
        // The injected failure hands out no key.
        QVERIFY(key == nullptr);
    } else if (function == QLatin1String("RegCreateKeyExW")) {
        status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, props.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
        QVERIFY(key == nullptr);
    } else {
        // The open must succeed, because the rule's subject names the value, not the key itself.
        QCOMPARE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, props.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key),
                 LSTATUS(ERROR_SUCCESS));
        const BYTE bytes[12] = {0x0B, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        if (function == QLatin1String("RegSetValueExW")) {
            status = RegSetValueExW(key, name.c_str(), 0, REG_BINARY, bytes, sizeof(bytes));
            // Nothing was written.
            const std::optional<sim::RegistryValue> stored = machine().registry().value(fullPath, valueName);
            QVERIFY(stored.has_value());
            // Still REG_DWORD: the REG_BINARY write was refused before it was stored.
            QCOMPARE(stored->type, uint32_t(REG_DWORD));
        } else {
            DWORD value = 0;
            DWORD size = sizeof(value);
            status = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &size);
        }
        QCOMPARE(RegCloseKey(key), LSTATUS(ERROR_SUCCESS));
    }
    QCOMPARE(status, code);
    // Exactly one hit, from the call under test.
    QCOMPARE(machine().injector().fired(rule), 1);

    // Other keys are not hit.
    HKEY other = nullptr;
    QCOMPARE(openKey(HKEY_LOCAL_MACHINE, QStringLiteral("SOFTWARE\\LumekoTests\\Unaffected"), &other),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(RegCloseKey(other), LSTATUS(ERROR_SUCCESS));
    // Opening the other key did not match the subject.
    QCOMPARE(machine().injector().fired(rule), 1);
}

void TstPlatform::closeKeyTwice()
{
    const int before = machine().handles().openCount(sim::KernelObject::Kind::Key);
    HKEY key = createTestKey(kTestSubKey);
    // An open key is counted as a kernel object of kind Key.
    QCOMPARE(machine().handles().openCount(sim::KernelObject::Kind::Key), before + 1);
    QCOMPARE(RegCloseKey(key), LSTATUS(ERROR_SUCCESS));
    // The second close is refused, because the key's value is no longer valid.
    QCOMPARE(RegCloseKey(key), LSTATUS(ERROR_INVALID_HANDLE));
    QCOMPARE(machine().handles().openCount(sim::KernelObject::Kind::Key), before);
    // Predefined roots need no closing, and closing them does no harm.
    QCOMPARE(RegCloseKey(HKEY_LOCAL_MACHINE), LSTATUS(ERROR_SUCCESS));
    // An event is no key.
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // An event handle passed as a key is refused, because its kind does not match.
    QCOMPARE(RegCloseKey(reinterpret_cast<HKEY>(e)), LSTATUS(ERROR_INVALID_HANDLE));
    QCOMPARE(CloseHandle(e), TRUE);
    // A closed key cannot be used.
    const DWORD one = 1;
    // A closed key cannot be used for writes either.
    QCOMPARE(RegSetValueExW(key, L"X", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), 4),
             LSTATUS(ERROR_INVALID_HANDLE));
}

void TstPlatform::deleteValue()
{
    machine().registry().setString(kTestKeyPath, QStringLiteral("Gone"), QStringLiteral("soon"));
    HKEY key = nullptr;
    QCOMPARE(openKey(HKEY_CURRENT_USER, kTestSubKey, &key, KEY_ALL_ACCESS), LSTATUS(ERROR_SUCCESS));
    // The value is deleted by a name in another case.
    QCOMPARE(RegDeleteValueW(key, L"GONE"), LSTATUS(ERROR_SUCCESS));
    DWORD size = 0;
    QCOMPARE(RegQueryValueExW(key, L"Gone", nullptr, nullptr, nullptr, &size), LSTATUS(ERROR_FILE_NOT_FOUND));
    // Deleting it again reports that it is missing.
    QCOMPARE(RegDeleteValueW(key, L"Gone"), LSTATUS(ERROR_FILE_NOT_FOUND));
    QCOMPARE(RegCloseKey(key), LSTATUS(ERROR_SUCCESS));
}

void TstPlatform::defaultMachineHasMachineGuid()
{
    HKEY key = nullptr;
    QCOMPARE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ, &key),
             LSTATUS(ERROR_SUCCESS));
    DWORD type = 0;
    DWORD size = 0;
    QCOMPARE(RegQueryValueExW(key, L"MachineGuid", nullptr, &type, nullptr, &size), LSTATUS(ERROR_SUCCESS));
    QCOMPARE(type, DWORD(REG_SZ));
    QCOMPARE(size, DWORD(37 * sizeof(WCHAR)));  // 36 characters and the terminator
    // Sized from the probe, terminator included, so fromWCharArray finds the end.
    std::vector<WCHAR> buffer(size / sizeof(WCHAR));
    QCOMPARE(RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &size),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(RegCloseKey(key), LSTATUS(ERROR_SUCCESS));

    const QString guid = QString::fromWCharArray(buffer.data());
    QVERIFY2(machineGuidForm().match(guid).hasMatch(), qPrintable(guid));
    // Stable: a reset machine has the same one.
    machine().reset();
    // The default machine always brings the same MachineGuid, so a reset does not change it.
    QCOMPARE(machine().registry().stringValue(kCryptography, QStringLiteral("MachineGuid")), guid);
}

// ============================================================================================
// Native settings (QSettings over the registry)
// ============================================================================================

void TstPlatform::settingsChildGroupsAreSorted_data()
{
    QTest::addColumn<QStringList>("created");
    QTest::addColumn<QStringList>("listed");

    // The settings view sorts case-sensitively: "A" comes before "b".
    QTest::newRow("b A c") << QStringList{"b", "A", "c"} << QStringList{"A", "b", "c"};
    // Case-sensitive order: every upper-case letter sorts before every lower-case one.
    QTest::newRow("b C a") << QStringList{"b", "C", "a"} << QStringList{"C", "a", "b"};
    // Code-point order: '0' before 'A' before 'f'.
    QTest::newRow("guids") << QStringList{"{f0}", "{0a}", "{A0}"} << QStringList{"{0a}", "{A0}", "{f0}"};
}

void TstPlatform::settingsChildGroupsAreSorted()
{
    QFETCH(QStringList, created);
    QFETCH(QStringList, listed);

    // Writing a value creates each subkey, in creation order.
    for (const QString &name : created)
        machine().registry().setDword(kTestKeyPath + QLatin1Char('\\') + name, QStringLiteral("DeviceState"), 1);
    // The registry keeps creation order; only the settings view sorts.
    QCOMPARE(machine().registry().subKeys(kTestKeyPath), created);

    // The path form with a leading backslash. settingsPathForms covers the others.
    std::unique_ptr<QSettings> settings = openNativeSettings(QStringLiteral("\\") + kTestKeyPath);
    QCOMPARE(settings->childGroups(), listed);
    QStringList allKeys;
    for (const QString &name : listed)
        allKeys << name + QStringLiteral("/DeviceState");
    // Each group contributes its DeviceState key, in the same sorted order.
    QCOMPARE(settings->allKeys(), allKeys);
    // The top key holds no values of its own.
    QVERIFY(settings->childKeys().isEmpty());
}

void TstPlatform::settingsDefaultValueIsDot()
{
    const QString store = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Multimedia\\Audio\\DefaultEndpoint");
    const QString sub = store + QStringLiteral("\\3f1a77c2");
    // An empty name writes the key's unnamed default value.
    machine().registry().setString(sub, QString(), QStringLiteral("\\Device\\HarddiskVolume3\\Games\\game.exe"));
    machine().registry().setString(sub, QStringLiteral("000_000"), QStringLiteral("\\\\?\\SWD#MMDEVAPI#id#x"));

    std::unique_ptr<QSettings> settings = openNativeSettings(QStringLiteral("\\") + store);
    QCOMPARE(settings->childGroups(), QStringList{QStringLiteral("3f1a77c2")});
    // The settings view shows the default value under the key ".".
    QCOMPARE(settings->value(QStringLiteral("3f1a77c2/.")).toString(),
             QStringLiteral("\\Device\\HarddiskVolume3\\Games\\game.exe"));
    QCOMPARE(settings->allKeys(),
             (QStringList{QStringLiteral("3f1a77c2/."), QStringLiteral("3f1a77c2/000_000")}));

    settings->beginGroup(QStringLiteral("3f1a77c2"));
    QCOMPARE(settings->value(QStringLiteral(".")).toString(), QStringLiteral("\\Device\\HarddiskVolume3\\Games\\game.exe"));
    QCOMPARE(settings->value(QStringLiteral("000_000")).toString(), QStringLiteral("\\\\?\\SWD#MMDEVAPI#id#x"));
    // "." is listed among the child keys next to the named values.
    QCOMPARE(settings->childKeys(), (QStringList{QStringLiteral("."), QStringLiteral("000_000")}));
    settings->endGroup();
}

void TstPlatform::settingsValueTypes_data()
{
    QTest::addColumn<DWORD>("type");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<QString>("text");  // what toString() gives

    // Turns UTF-8 text into the REG_SZ bytes the registry stores.
    const auto sz = [](const char *s) { return sim::Registry::wideBytes(QString::fromUtf8(s)); };
    // The six UTF-16 code units the 12-byte REG_BINARY row reads as.
    const char16_t binaryText[] = {0x000B, 0x0000, 0x0001, 0x0000, 0x0000, 0x0000};

    // REG_DWORD is read as a signed int, so 0xFFFFFFFF comes out as -1.
    QTest::newRow("REG_DWORD -1") << DWORD(REG_DWORD) << dwordBytes(0xFFFFFFFFu) << QVariant(int(-1)) << "-1";
    QTest::newRow("REG_DWORD 48000") << DWORD(REG_DWORD) << dwordBytes(48000) << QVariant(int(48000)) << "48000";
    // REG_QWORD becomes qint64, which keeps values above 32 bits.
    QTest::newRow("REG_QWORD") << DWORD(REG_QWORD) << qwordBytes(0x100000000ull) << QVariant(qint64(0x100000000ll))
                               << "4294967296";
    QTest::newRow("REG_SZ") << DWORD(REG_SZ) << sz("lumeko - Aux") << QVariant(QStringLiteral("lumeko - Aux"))
                            << "lumeko - Aux";
    // A leading "@@" is read as an escaped "@".
    QTest::newRow("REG_SZ @@") << DWORD(REG_SZ) << sz("@@home") << QVariant(QStringLiteral("@home")) << "@home";
    // "@Invalid()" reads as an invalid QVariant, and toString() of that is empty.
    QTest::newRow("REG_SZ @Invalid()") << DWORD(REG_SZ) << sz("@Invalid()") << QVariant() << "";
    // An empty string is still a valid QString value, unlike the "@Invalid()" row.
    QTest::newRow("REG_SZ empty") << DWORD(REG_SZ) << sz("") << QVariant(QString()) << "";
    QTest::newRow("REG_EXPAND_SZ") << DWORD(REG_EXPAND_SZ) << sz("%SystemRoot%\\x")
                                   << QVariant(QStringLiteral("%SystemRoot%\\x")) << "%SystemRoot%\\x";
    // A one-item list's toString() gives the item; a longer list gives an empty string.
    QTest::newRow("REG_MULTI_SZ one") << DWORD(REG_MULTI_SZ) << multiSz({"only"})
                                      << QVariant(QStringList{"only"}) << "only";
    QTest::newRow("REG_MULTI_SZ two") << DWORD(REG_MULTI_SZ) << multiSz({"a", "b"})
                                      << QVariant(QStringList{"a", "b"}) << "";
    QTest::newRow("REG_MULTI_SZ none") << DWORD(REG_MULTI_SZ) << multiSz({}) << QVariant(QStringList{}) << "";
    QTest::newRow("REG_MULTI_SZ @@") << DWORD(REG_MULTI_SZ) << multiSz({"@@x", "y"})
                                     << QVariant(QStringList{"@x", "y"}) << "";
    QTest::newRow("REG_MULTI_SZ @@ alone") << DWORD(REG_MULTI_SZ) << multiSz({"@@solo"})
                                           << QVariant(QStringList{"@solo"}) << "@solo";
    // An "@Invalid()" item turns the result into a QVariantList with an invalid entry, instead of
    // a QStringList.
    QTest::newRow("REG_MULTI_SZ @Invalid()") << DWORD(REG_MULTI_SZ) << multiSz({"@Invalid()", "z"})
                                             << QVariant(QVariantList{QVariant(), QVariant(QStringLiteral("z"))})
                                             << "";
    // REG_BINARY bytes are read as UTF-16 units, so 12 bytes give a 6-character string.
    QTest::newRow("REG_BINARY") << DWORD(REG_BINARY)
                                << QByteArray("\x0B\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 12)
                                << QVariant(QString::fromUtf16(binaryText, 6)) << QString::fromUtf16(binaryText, 6);
    // An odd trailing byte is dropped: 0x41 0x00 gives "A", and the lone 0x42 is lost.
    QTest::newRow("REG_BINARY odd") << DWORD(REG_BINARY) << QByteArray("\x41\x00\x42", 3)
                                    << QVariant(QStringLiteral("A")) << "A";
}

void TstPlatform::settingsValueTypes()
{
    QFETCH(DWORD, type);
    QFETCH(QByteArray, data);
    QFETCH(QVariant, expected);
    QFETCH(QString, text);

    // The value's type and data are set directly, bypassing RegSetValueExW.
    machine().registry().setValue(kTestKeyPath + QStringLiteral("\\Typed"), QStringLiteral("Value"),
                                  {type, data});
    // The path form without a leading backslash.
    std::unique_ptr<QSettings> settings = openNativeSettings(kTestKeyPath);
    const QVariant v = settings->value(QStringLiteral("Typed/Value"));
    // The type is compared first, so int, qint64, QString, QStringList and QVariantList cannot
    // pass as one another.
    QCOMPARE(v.metaType(), expected.metaType());
    QCOMPARE(v, expected);
    QCOMPARE(v.toString(), text);
}

void TstPlatform::settingsPathForms_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("leading backslash") << "\\HKEY_LOCAL_MACHINE\\SOFTWARE\\LumekoTests\\Forms";
    QTest::newRow("no leading backslash") << "HKEY_LOCAL_MACHINE\\SOFTWARE\\LumekoTests\\Forms";
    // HKLM is accepted as a short name for HKEY_LOCAL_MACHINE.
    QTest::newRow("short hive") << "HKLM\\SOFTWARE\\LumekoTests\\Forms";
    QTest::newRow("other case") << "\\HKEY_LOCAL_MACHINE\\software\\LUMEKOTESTS\\forms";
    // A trailing backslash is ignored.
    QTest::newRow("trailing backslash") << "HKEY_LOCAL_MACHINE\\SOFTWARE\\LumekoTests\\Forms\\";
}

void TstPlatform::settingsPathForms()
{
    QFETCH(QString, path);

    const QString key = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\LumekoTests\\Forms");
    machine().registry().setString(key, QStringLiteral("Name"), QStringLiteral("forms"));
    machine().registry().setDword(key + QStringLiteral("\\Sub"), QStringLiteral("Level"), 3);

    std::unique_ptr<QSettings> settings = openNativeSettings(path);
    QCOMPARE(settings->value(QStringLiteral("Name")).toString(), QStringLiteral("forms"));
    QCOMPARE(settings->value(QStringLiteral("Sub/Level")).toInt(), 3);
    QCOMPARE(settings->childGroups(), QStringList{QStringLiteral("Sub")});
    // Every path form opens without a settings error.
    QCOMPARE(settings->status(), QSettings::NoError);
}

void TstPlatform::settingsSeeRegistryChanges()
{
    machine().registry().setDword(kTestKeyPath + QStringLiteral("\\A"), QStringLiteral("Level"), 1);
    std::unique_ptr<QSettings> first = openNativeSettings(kTestKeyPath);
    QCOMPARE(first->value(QStringLiteral("A/Level")).toInt(), 1);
    QCOMPARE(first->childGroups(), QStringList{QStringLiteral("A")});

    // Change it the way a system file would, while the first settings object is still alive.
    HKEY key = nullptr;
    // The change goes through the Win32 calls, the way system code would make it.
    QCOMPARE(openKey(HKEY_CURRENT_USER, kTestSubKey + QStringLiteral("\\A"), &key, KEY_SET_VALUE),
             LSTATUS(ERROR_SUCCESS));
    const DWORD two = 2;
    QCOMPARE(RegSetValueExW(key, L"Level", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&two), 4),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(RegCloseKey(key), LSTATUS(ERROR_SUCCESS));
    machine().registry().setDword(kTestKeyPath + QStringLiteral("\\B"), QStringLiteral("Level"), 5);

    // A settings object opened after the change sees the new value and the new group.
    std::unique_ptr<QSettings> second = openNativeSettings(kTestKeyPath);
    QCOMPARE(second->value(QStringLiteral("A/Level")).toInt(), 2);
    QCOMPARE(second->childGroups(), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));

    // Deleting the key removes it together with its values.
    machine().registry().deleteKey(kTestKeyPath + QStringLiteral("\\A"));
    std::unique_ptr<QSettings> third = openNativeSettings(kTestKeyPath);
    // The deleted value reads as invalid.
    QVERIFY(!third->value(QStringLiteral("A/Level")).isValid());
    QCOMPARE(third->childGroups(), QStringList{QStringLiteral("B")});
}

void TstPlatform::settingsSurviveSync()
{
    machine().registry().setString(kTestKeyPath, QStringLiteral("Name"), QStringLiteral("kept"));
    std::unique_ptr<QSettings> settings = openNativeSettings(kTestKeyPath);
    QCOMPARE(settings->value(QStringLiteral("Name")).toString(), QStringLiteral("kept"));
    // sync() on registry settings does not throw away what was read.
    settings->sync();
    QCOMPARE(settings->value(QStringLiteral("Name")).toString(), QStringLiteral("kept"));
    QCOMPARE(settings->allKeys(), QStringList{QStringLiteral("Name")});
}

void TstPlatform::settingsMissingKeyIsEmpty()
{
    // A missing key opens as an empty view instead of failing.
    std::unique_ptr<QSettings> settings = openNativeSettings(QStringLiteral("\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Nowhere"));
    QVERIFY(settings->childGroups().isEmpty());
    QVERIFY(settings->allKeys().isEmpty());
    QVERIFY(!settings->value(QStringLiteral("MachineGuid")).isValid());
    QCOMPARE(settings->value(QStringLiteral("MachineGuid")).toString(), QString());
}

void TstPlatform::settingsReadMachineGuid()
{
    // The default machine's value, in the same form the registry test checked.
    const QString expected = machine().registry().stringValue(kCryptography, QStringLiteral("MachineGuid"));
    QVERIFY(machineGuidForm().match(expected).hasMatch());

    std::unique_ptr<QSettings> settings =
        openNativeSettings(QStringLiteral("\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography"));
    QCOMPARE(settings->value(QStringLiteral("MachineGuid")).toString(), expected);

    // A different value set by the test is what the next reader sees.
    machine().registry().setString(kCryptography, QStringLiteral("MachineGuid"),
                                   QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
    // The settings object is a temporary, destroyed at the end of this statement.
    QCOMPARE(openNativeSettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography"))
                 ->value(QStringLiteral("MachineGuid"))
                 .toString(),
             QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
}

// ============================================================================================
// Dispatcher
// ============================================================================================

void TstPlatform::dispatcherRunsWorkOnItsThreadInOrder()
{
    sim::Dispatcher &dispatcher = machine().dispatcher();
    // The test thread is not the dispatcher thread.
    QVERIFY(!dispatcher.isDispatcherThread());

    struct Run {
        int order;
        std::thread::id thread;
        bool flagged;
    };
    // Shared between the test and every work item, so items never touch the test's stack.
    struct State {
        std::mutex mutex;
        std::vector<Run> runs;
    };
    auto state = std::make_shared<State>();
    for (int i = 0; i < 50; ++i) {
        // Captures state and i by value, so each item records its own position in the order.
        dispatcher.post([state, i] {
            std::lock_guard<std::mutex> g(state->mutex);
            // Records the item's place in the order, the thread it ran on, and whether the
            // dispatcher saw that thread as its own.
            state->runs.push_back({i, std::this_thread::get_id(), machine().dispatcher().isDispatcherThread()});
        });
    }
    // Returns once all 50 items have run.
    QVERIFY(machine().waitIdle());

    std::lock_guard<std::mutex> g(state->mutex);
    QCOMPARE(state->runs.size(), size_t(50));
    for (size_t i = 0; i < state->runs.size(); ++i) {
        const Run &run = state->runs[i];
        // Items run in the order they were posted.
        QCOMPARE(run.order, int(i));
        // Every item ran on the one dispatcher thread, not on the test thread.
        QVERIFY(run.thread == dispatcher.threadId());
        QVERIFY(run.thread != std::this_thread::get_id());
        QVERIFY(run.flagged);
    }
}

void TstPlatform::waitIdleWaitsForRunningAndPostedWork()
{
    // The posted work shares ownership of what it touches, so that even a waitIdle() that returned
    // too early could not leave it running on a finished test's stack.
    struct State {
        Gate outerGate;
        Gate innerGate;
        std::atomic<bool> outerStarted{false};
        std::mutex mutex;
        QStringList ran;
        void note(const QString &what)
        {
            std::lock_guard<std::mutex> g(mutex);
            ran << what;
        }
        QStringList seen()
        {
            std::lock_guard<std::mutex> g(mutex);
            return ran;
        }
    };
    auto state = std::make_shared<State>();
    // Whatever happens below, nothing stays blocked on a gate.
    struct Unblock {
        std::shared_ptr<State> state;
        ~Unblock()
        {
            state->outerGate.open();
            state->innerGate.open();
            machine().waitIdle(30000);
        }
    } unblock{state};

    sim::Dispatcher &dispatcher = machine().dispatcher();
    // The outer item blocks on its gate, records itself, and then posts the inner item.
    dispatcher.post([state] {
        state->outerStarted = true;
        state->outerGate.wait();
        state->note(QStringLiteral("outer"));
        // Work posted by work: it runs after everything already queued.
        machine().dispatcher().post([state] {
            state->innerGate.wait();
            state->note(QStringLiteral("inner"));
            machine().dispatcher().post([state] { state->note(QStringLiteral("innermost")); });
        });
    });
    // Queued right after the outer item, so it runs next, before the inner one.
    dispatcher.post([state] { state->note(QStringLiteral("second")); });

    // The outer item is now blocked on its gate.
    QTRY_VERIFY_WITH_TIMEOUT(state->outerStarted.load(), 30000);
    // Work is running, so the machine is not idle, whatever its speed.
    QCOMPARE(machine().waitIdle(10), false);
    state->outerGate.open();
    // Still not idle: the work that the outer work posted is blocked.
    QCOMPARE(machine().waitIdle(10), false);
    state->innerGate.open();
    // Without a bound, this returns after the innermost item has run.
    QCOMPARE(machine().waitIdle(), true);

    // Order: outer, second, then inner, then the innermost item that inner posted.
    QCOMPARE(state->seen(), (QStringList{QStringLiteral("outer"), QStringLiteral("second"), QStringLiteral("inner"),
                                         QStringLiteral("innermost")}));
}

void TstPlatform::waitIdleOnDispatcherThreadDoesNotBlock()
{
    auto answer = std::make_shared<std::atomic<int>>(-1);
    // Called from inside the only queued item, waitIdle answers true without waiting on that item.
    machine().dispatcher().post([answer] { *answer = machine().waitIdle(60000) ? 1 : 0; });
    QVERIFY(machine().waitIdle());
    // Asked from inside the only item, with nothing else queued, the machine is idle (and did not wait on itself).
    QCOMPARE(answer->load(), 1);
}

// ============================================================================================
// Injector
// ============================================================================================

void TstPlatform::injectorSkipAndTimes_data()
{
    QTest::addColumn<int>("skip");
    QTest::addColumn<int>("times");
    // (existing) — one letter per call, in the order of the calls.
    QTest::addColumn<QString>("pattern");  // P: the call passes, F: the injected failure

    // A times value of -1 means the rule has no limit.
    QTest::newRow("always") << 0 << -1 << "FFFFF";
    QTest::newRow("once") << 0 << 1 << "FPPPP";
    QTest::newRow("twice") << 0 << 2 << "FFPPP";
    // Skip 2: the first two calls pass, and every later call fails.
    QTest::newRow("skip 2") << 2 << -1 << "PPFFF";
    // Skip 1, times 2: the first call passes, the next two fail, the rest pass.
    QTest::newRow("skip 1, twice") << 1 << 2 << "PFFPP";
    QTest::newRow("skip 3, once") << 3 << 1 << "PPPFP";
    // Times 0: the rule never fires.
    QTest::newRow("never") << 0 << 0 << "PPPPP";
}

void TstPlatform::injectorSkipAndTimes()
{
    QFETCH(int, skip);
    QFETCH(int, times);
    QFETCH(QString, pattern);

    // Built by hand to set skip and times, which the failOnce and failAlways shortcuts do not
    // expose.
    sim::Rule rule;
    rule.function = QStringLiteral("CoCreateGuid");
    rule.skip = skip;
    rule.times = times;
    // The failure result that CoCreateGuid returns when the rule fires.
    rule.fault.result = E_OUTOFMEMORY;
    const int id = machine().injector().add(rule);

    QString seen;
    for (int i = 0; i < pattern.size(); ++i) {
        GUID g;
        const HRESULT hr = CoCreateGuid(&g);
        QVERIFY(hr == S_OK || hr == E_OUTOFMEMORY);
        seen += hr == S_OK ? QLatin1Char('P') : QLatin1Char('F');
    }
    QCOMPARE(seen, pattern);
    // fired() counts only the calls that were hit, the F letters.
    QCOMPARE(machine().injector().fired(id), int(pattern.count(QLatin1Char('F'))));
}

void TstPlatform::injectorSubjectMatcher()
{
    // The subject of OpenProcess is the pid in decimal.
    const int id = machine().injector().failAlways(QStringLiteral("OpenProcess"), 0, ERROR_ACCESS_DENIED,
                                                   QStringLiteral("1204"));
    SetLastError(0);
    // Pid 1204 matches the subject and is refused.
    QVERIFY(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 1204) == nullptr);
    QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

    HANDLE own = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
    QVERIFY(own);
    QCOMPARE(CloseHandle(own), TRUE);
    // Pid 2816 opens without setup, so the default machine lists it. It does not match the
    // subject.
    HANDLE player = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 2816);
    QVERIFY(player);
    QCOMPARE(CloseHandle(player), TRUE);
    // Only the 1204 call hit the rule.
    QCOMPARE(machine().injector().fired(id), 1);

    // A rule for one function leaves the others alone.
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    QVERIFY(e);
    // The rule names OpenProcess, so CreateEventW and CloseHandle are untouched.
    QCOMPARE(CloseHandle(e), TRUE);
}

void TstPlatform::injectorRemove()
{
    // Every CreateEventW call fails with ERROR_NOT_ENOUGH_MEMORY.
    const int id = machine().injector().failAlways(QStringLiteral("CreateEventW"), 0, ERROR_NOT_ENOUGH_MEMORY);
    SetLastError(0);
    QVERIFY(CreateEventW(nullptr, FALSE, FALSE, nullptr) == nullptr);
    QCOMPARE(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    QVERIFY(CreateEventW(nullptr, FALSE, FALSE, nullptr) == nullptr);
    // Both calls were hit.
    QCOMPARE(machine().injector().fired(id), 2);

    machine().injector().remove(id);
    // After removal the call succeeds again.
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    QVERIFY(e);
    QCOMPARE(CloseHandle(e), TRUE);
    QCOMPARE(machine().injector().fired(id), 0);  // a removed rule is forgotten
    machine().injector().remove(id);              // removing twice is harmless
}

void TstPlatform::injectorExhaustedRuleFallsThrough()
{
    const int first = machine().injector().failOnce(QStringLiteral("CoCreateGuid"), E_OUTOFMEMORY);
    const int second = machine().injector().failOnce(QStringLiteral("CoCreateGuid"), E_ACCESSDENIED);
    GUID g;
    // (existing) — the first rule fires once and then gives way to the second.
    QCOMPARE(CoCreateGuid(&g), E_OUTOFMEMORY);  // rules are tried in the order they were added
    QCOMPARE(CoCreateGuid(&g), E_ACCESSDENIED);
    // Both rules are used up, so the call goes through.
    QCOMPARE(CoCreateGuid(&g), S_OK);
    QCOMPARE(machine().injector().fired(first), 1);
    QCOMPARE(machine().injector().fired(second), 1);
}

void TstPlatform::injectorDelayOnlyRunsCall()
{
    const GUID queued = {0xCAFEF00D, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    machine().com().queueGuids({queued});
    sim::Rule rule;
    rule.function = QStringLiteral("CoCreateGuid");
    rule.times = 1;
    // A 1 ms delay before the call.
    rule.fault.delayMs = 1;
    // With delayOnly set, the rule delays the call and then lets it run as normal.
    rule.fault.delayOnly = true;
    rule.fault.result = E_FAIL;  // not applied: the call runs normally after the delay
    const int id = machine().injector().add(rule);

    GUID g = GUID_NULL;
    QCOMPARE(CoCreateGuid(&g), S_OK);
    QCOMPARE(sim::guidToString(g), sim::guidToString(queued));
    // A delay-only rule is still counted as fired.
    QCOMPARE(machine().injector().fired(id), 1);
}

// ============================================================================================
// Machine
// ============================================================================================

void TstPlatform::resetRestoresDefaultMachine()
{
    // Queued GUIDs must not survive the reset.
    const GUID queued = {0x0BADC0DE, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    machine().com().queueGuids({queued});
    machine().com().registerClass(CLSID_TestWidget, QStringLiteral("TestWidget"), createTestWidget);
    machine().injector().failAlways(QStringLiteral("CreateEventW"), 0, ERROR_NOT_ENOUGH_MEMORY);
    machine().addFileDevice(kFilterPath, std::make_shared<TestDevice>());
    machine().processes().add({kProtectedPid, QStringLiteral("C:\\x.exe"), true, 0});
    // Overwrites the default MachineGuid, so the check below shows that the reset restored a valid
    // one.
    machine().registry().setString(kCryptography, QStringLiteral("MachineGuid"), QStringLiteral("changed"));
    machine().registry().createKey(kTestKeyPath);
    CoTaskMemFree(reinterpret_cast<void *>(uintptr_t(0x10)));  // a reported problem
    QCOMPARE(machine().com().problems().size(), 1);

    // Everything set up above must be gone after this, and the default state back.
    machine().reset();

    GUID g = GUID_NULL;
    QCOMPARE(CoCreateGuid(&g), S_OK);
    // The GUID queued before the reset must not be handed out after it.
    QVERIFY2(g != queued, "a GUID queued before the reset was handed out after it");
    QVERIFY(!machine().com().isRegistered(CLSID_TestWidget));
    // The failAlways rule on CreateEventW is gone.
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    QVERIFY(e);
    QCOMPARE(CloseHandle(e), TRUE);
    // The device registered before the reset is gone.
    QVERIFY(!machine().fileDevice(kFilterPath));
    QVERIFY(!machine().processes().find(kProtectedPid).has_value());
    // The default entry for this test process is back.
    QVERIFY(machine().processes().find(GetCurrentProcessId()).has_value());
    QVERIFY(machineGuidForm().match(machine().registry().stringValue(kCryptography, QStringLiteral("MachineGuid")))
                .hasMatch());
    QVERIFY(!machine().registry().keyExists(kTestKeyPath));
    // The problem reported before the reset was cleared.
    QVERIFY(machine().com().problems().isEmpty());
    QVERIFY(machine().registry().writes().size() <= 1);  // only the default machine's own seed
}

// What the machine keeps for tests of each kind of call: the newest records, never more than the
// log's capacity however many calls come, while the count goes on counting every call. Each row makes
// three times the capacity of calls and more, each one telling itself apart by a number, and reads back
// the number of records kept, the number the newest carries, and the count.
struct RecordsRead {
    // Records the log held after the calls.
    int kept = 0;
    // Stays -1 if no record could be read. Since calls - 1 is never negative, this always fails
    // the check.
    int newest = -1;
    // How many calls the machine counted in total, not limited by capacity.
    int64_t count = 0;
};
using RecordMaker = std::function<bool(int calls, RecordsRead *read)>;
// Lets a std::function be a QTest data column.
Q_DECLARE_METATYPE(RecordMaker)

void TstPlatform::recordsKeepTheNewestAndCountAll_data()
{
    QTest::addColumn<RecordMaker>("make");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("countBefore");  // records the count has before the calls (the open); -1: not counted
    // The default capacity of RecordLog, shared by every row except "render streams".
    const int capacity = sim::RecordLog<int>::kDefaultCapacity;

    // Opens a driver filter through its path and writes the loop index in each 4-byte packet. It
    // then reads back the filter's kept packets and its packet count.
    QTest::newRow("packets written to a driver filter") << RecordMaker([](int calls, RecordsRead *read) {
        // The path comes from LumekoDriver::filterPath, so it matches the driver's own filter.
        HANDLE h = openFile(sim::LumekoDriver::filterPath(QStringLiteral("0000"), QStringLiteral("lumeko.Aux.WaveSpeaker")));
        if (h == INVALID_HANDLE_VALUE)
            return false;
        for (int i = 0; i < calls; ++i) {
            DWORD written = 0;
            // Writes i itself, so the last packet carries calls - 1.
            if (!WriteFile(h, &i, sizeof i, &written, nullptr))
                return false;
        }
        const QVector<sim::LumekoDriver::Packet> packets = machine().driver().packets(QStringLiteral("lumeko.Aux.WaveSpeaker"));
        read->kept = packets.size();
        // The size check keeps memcpy within the packet's bytes.
        if (!packets.isEmpty() && packets.last().bytes.size() == int(sizeof(int)))
            std::memcpy(&read->newest, packets.last().bytes.constData(), sizeof(int));
        read->count = machine().driver().packetCount(QStringLiteral("lumeko.Aux.WaveSpeaker"));
        return CloseHandle(h) == TRUE;
    }) << capacity << 1;
    // Each call makes the policy object set visibility on a distinct endpoint id, which ends in i
    // zero-padded to 12 digits.
    QTest::newRow("policy calls") << RecordMaker([](int calls, RecordsRead *read) {
        IPolicyConfig *policy = nullptr;
        if (FAILED(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfig,
                                    reinterpret_cast<void **>(&policy))))
            return false;
        // The template's last group is filled in with i.
        const QString missing = QStringLiteral("{0.0.0.00000000}.{00000000-0000-0000-0000-%1}");
        for (int i = 0; i < calls; ++i)
            policy->SetEndpointVisibility(wide(missing.arg(i, 12, 10, QLatin1Char('0'))).c_str(), 1);
        policy->Release();
        const QVector<sim::PolicyCall> kept = machine().endpoints().policyCalls();
        read->kept = kept.size();
        if (!kept.isEmpty())
            read->newest = kept.last().endpointId.section(QLatin1Char('-'), -1).chopped(1).toInt();
        read->count = machine().endpoints().policyCallCount();
        return true;
    }) << capacity << 0;
    QTest::newRow("volume changes") << RecordMaker([](int calls, RecordsRead *read) {
        IMMDeviceEnumerator *enumerator = nullptr;
        IMMDevice *device = nullptr;
        IAudioEndpointVolume *volume = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                       reinterpret_cast<void **>(&enumerator)))) {
            if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device))) {
                // If Activate fails, volume stays null and the row reports failure below.
                device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void **>(&volume));
                device->Release();
            }
            enumerator->Release();
        }
        if (!volume)
            return false;
        // Each level differs from the one before, so that every call changes the volume.
        for (int i = 0; i < calls; ++i)
            volume->SetMasterVolumeLevelScalar(float(i) / float(calls), nullptr);
        volume->Release();
        const QVector<sim::AudioEndpoints::VolumeChange> kept = machine().endpoints().volumeChanges();
        read->kept = kept.size();
        if (!kept.isEmpty())
            read->newest = int(std::lround(double(kept.last().level) * calls));
        read->count = machine().endpoints().volumeChangeCount();
        return true;
    }) << capacity << 0;
    QTest::newRow("registry writes") << RecordMaker([](int calls, RecordsRead *read) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\RecordsTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return false;
        // The count is taken relative to this point, so writes made by the default machine or by
        // the key creation are left out.
        const int64_t before = machine().registry().writeCount();
        for (int i = 0; i < calls; ++i)
            RegSetValueExW(key, L"n", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&i), sizeof i);
        RegCloseKey(key);
        const QVector<sim::RegistryWrite> kept = machine().registry().writes();
        read->kept = kept.size();
        if (!kept.isEmpty() && kept.last().value.data.size() == int(sizeof(int)))
            std::memcpy(&read->newest, kept.last().value.data.constData(), sizeof(int));
        read->count = machine().registry().writeCount() - before;
        return true;
    }) << capacity << 0;
    QTest::newRow("per-application endpoint calls") << RecordMaker([](int calls, RecordsRead *read) {
        for (int i = 0; i < calls; ++i) {
            QString path;
            // A distinct pid per call, 100000 + i, so the newest record can be mapped back to its
            // index.
            machine().appEndpoints().get(uint32_t(100000 + i), eRender, eMultimedia, &path);
        }
        const QVector<sim::AppEndpointCall> kept = machine().appEndpoints().calls();
        read->kept = kept.size();
        // Subtracting 100000 gives back the index of the newest call.
        if (!kept.isEmpty())
            read->newest = int(kept.last().pid) - 100000;
        read->count = machine().appEndpoints().callCount();
        return true;
    }) << capacity << 0;
    QTest::newRow("working-set trims") << RecordMaker([](int calls, RecordsRead *read) {
        HANDLE h = OpenProcess(PROCESS_SET_QUOTA, FALSE, GetCurrentProcessId());
        if (!h)
            return false;
        // The minimum carries i, so the newest trim carries calls - 1.
        for (int i = 0; i < calls; ++i)
            SetProcessWorkingSetSize(h, SIZE_T(i), SIZE_T(i));
        CloseHandle(h);
        const QVector<sim::TrimRecord> kept = machine().processes().trims();
        read->kept = kept.size();
        if (!kept.isEmpty())
            read->newest = int(kept.last().minimum);
        read->count = machine().processes().trimCount();
        return true;
    }) << capacity << 0;
    // The audio engine keeps what each render stream wrote, for the newest streams.
    QTest::newRow("render streams") << RecordMaker([](int calls, RecordsRead *read) {
        IMMDeviceEnumerator *enumerator = nullptr;
        IMMDevice *device = nullptr;
        if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                    reinterpret_cast<void **>(&enumerator))))
            return false;
        // The enumerator is released here; the device keeps its own reference.
        const bool found = SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device));
        enumerator->Release();
        LPWSTR id = nullptr;
        // If the lookup failed, device stays null and the short-circuit stops before it is used.
        if (!found || FAILED(device->GetId(&id)))
            return false;
        const QString speakers = QString::fromWCharArray(id);
        // The id string came from the COM allocator, so it goes back to it. cleanup() checks that
        // live allocations are balanced.
        CoTaskMemFree(id);
        int first = 0;
        for (int i = 0; i < calls; ++i) {
            IAudioClient *client = nullptr;
            // 48 kHz stereo 16-bit PCM: block align is 2 channels × 2 bytes = 4, and the byte rate
            // is 48000 × 4 = 192000.
            WAVEFORMATEX f{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
            if (SUCCEEDED(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void **>(&client))))
                client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM, 200000, 0, &f, nullptr);
            if (client)
                client->Release();
            // The id of the first stream, taken right after it was made.
            if (i == 0)
                first = machine().audio().latestRenderStream(speakers);
        }
        device->Release();
        const QVector<sim::RenderStreamInfo> kept = machine().audio().renderStreams(speakers);
        read->kept = kept.size();
        if (!kept.isEmpty() && first > 0)
            read->newest = kept.last().id - first;
        return true;
    }) << sim::AudioEngine::kRecordedStreams << -1;
}

void TstPlatform::recordsKeepTheNewestAndCountAll()
{
    QFETCH(RecordMaker, make);
    QFETCH(int, capacity);
    QFETCH(int, countBefore);
    // The COM-based rows need an apartment. The test balances it itself, right after the calls.
    QCOMPARE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // More than three times the capacity and not a multiple of it, so the log must have dropped
    // old records several times.
    const int calls = 3 * capacity + 17;
    RecordsRead read;
    const bool made = make(calls, &read);
    // Leaves the apartment before any check can return early.
    CoUninitialize();
    QVERIFY(made);
    // The log keeps no more than its capacity, but at least seven eighths of it.
    QVERIFY2(read.kept <= capacity && read.kept >= capacity * 7 / 8,
             qPrintable(QStringLiteral("%1 records kept of %2 calls").arg(read.kept).arg(calls)));
    // The newest record must come from the last call, so dropping always removes the oldest
    // records.
    QCOMPARE(read.newest, calls - 1);
    // The count goes on past the capacity and covers every call, plus whatever came before the
    // calls.
    if (countBefore >= 0)
        QCOMPARE(read.count, int64_t(countBefore + calls));
}

LUMEKO_TEST_MAIN(TstPlatform)
#include "tst_platform.moc"
