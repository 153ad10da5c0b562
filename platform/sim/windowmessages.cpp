#include "windowmessages.h"

#include "machine.h"

#include <QGuiApplication>
#include <QPointer>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QWaitCondition>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <atomic>
#include <memory>
#include <vector>

namespace sim {

namespace {

std::atomic<bool> g_installed{false};

// On the application's thread: the message to each window in turn.
int deliverNow(const DeviceBroadcasts::Recipients &recipients, UINT message, WPARAM wParam, const QByteArray &data)
{
    QVector<QPointer<QWindow>> windows;
    if (recipients.allTopLevel) {
        for (QWindow *w : QGuiApplication::topLevelWindows()) {
            if (w->handle())
                windows.append(w);
        }
    } else {
        for (HWND h : recipients.windows) {
            if (QWindow *w = WindowMessages::findWindow(h))
                windows.append(w);
        }
    }
    int delivered = 0;
    for (const QPointer<QWindow> &w : qAsConst(windows)) {
        if (!w || !w->handle())
            continue; // an earlier recipient destroyed it
        // Each window gets its own copy, aligned as Windows' structures are.
        std::vector<uint64_t> buffer(static_cast<size_t>(data.size()) / sizeof(uint64_t) + 1, 0);
        std::memcpy(buffer.data(), data.constData(), static_cast<size_t>(data.size()));
        MSG msg{};
        msg.hwnd = reinterpret_cast<HWND>(w->winId());
        msg.message = message;
        msg.wParam = wParam;
        msg.lParam = data.isEmpty() ? 0 : reinterpret_cast<LPARAM>(buffer.data());
        msg.time = static_cast<DWORD>(Machine::instance().elapsedMs());
        qintptr result = 0;
        QWindowSystemInterface::handleNativeEvent(w, QByteArrayLiteral("windows_generic_MSG"), &msg, &result);
        ++delivered;
    }
    return delivered;
}

int deliver(const DeviceBroadcasts::Recipients &recipients, UINT message, WPARAM wParam, const QByteArray &data)
{
    int delivered = 0;
    WindowMessages::runOnApplicationThread(
        [&delivered, recipients, message, wParam, data] { delivered = deliverNow(recipients, message, wParam, data); });
    return delivered;
}

} // namespace

void WindowMessages::install()
{
    if (g_installed.exchange(true))
        return;
    Machine::instance().deviceBroadcasts().setDelivery(deliver);
}

QWindow *WindowMessages::findWindow(HWND hwnd)
{
    if (!hwnd || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return nullptr;
    for (QWindow *w : QGuiApplication::allWindows()) {
        if (w->handle() && w->winId() == reinterpret_cast<WId>(hwnd))
            return w;
    }
    return nullptr;
}

void WindowMessages::watch(QWindow *window)
{
    static QSet<QWindow *> watched;
    if (!window || watched.contains(window))
        return;
    watched.insert(window);
    const HWND hwnd = reinterpret_cast<HWND>(window->winId());
    QObject::connect(window, &QObject::destroyed, [window, hwnd] {
        watched.remove(window);
        Machine::instance().deviceBroadcasts().removeWindow(hwnd);
    });
}

bool WindowMessages::runOnApplicationThread(const std::function<void()> &work, int timeoutMs)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!qobject_cast<QGuiApplication *>(app))
        return false;
    if (QThread::currentThread() == app->thread()) {
        work();
        return true;
    }
    // Once the work has started it is waited for to its end; work that has not started by the
    // time-out never runs, so it may refer to the caller's locals.
    struct Done {
        QMutex mutex;
        QWaitCondition finishedCondition;
        bool started = false;
        bool finished = false;
        bool abandoned = false;
    };
    auto done = std::make_shared<Done>();
    QMetaObject::invokeMethod(
        app,
        [work, done] {
            {
                QMutexLocker lock(&done->mutex);
                if (done->abandoned)
                    return;
                done->started = true;
            }
            work();
            QMutexLocker lock(&done->mutex);
            done->finished = true;
            done->finishedCondition.wakeAll();
        },
        Qt::QueuedConnection);
    const QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&done->mutex);
    while (!done->finished) {
        if (done->started) {
            done->finishedCondition.wait(&done->mutex);
        } else if (!done->finishedCondition.wait(&done->mutex, deadline) && !done->started) {
            done->abandoned = true;
            return false;
        }
    }
    return true;
}

} // namespace sim
