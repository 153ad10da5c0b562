// The simulated machine's window system: the Qt window behind an HWND, and messages delivered to it
// through Qt's native-event path, as Windows' message dispatch would deliver them. A window's
// nativeEvent (QWidget's or QWindow's) receives "windows_generic_MSG" with a MSG, unchanged code
// for Windows.
//
// HWNDs are the windows' WIds (winId()). Everything that touches windows runs on the application's
// thread; a call from another thread is carried there and waited for, as SendMessageW waits.
#pragma once

#include "../winplatform.h"

#include <functional>

class QWindow;

namespace sim {

class WindowMessages {
public:
    // Installs the delivery of device broadcasts into the machine (once; later calls do nothing).
    static void install();

    // The application's window with this handle, or null (on the application's thread).
    static QWindow *findWindow(HWND hwnd);
    // When the window is destroyed its device notifications end (on the application's thread).
    static void watch(QWindow *window);

    // Runs work on the application's thread and waits for it; false when there is no application or
    // the application's thread did not get to it within the time-out.
    static bool runOnApplicationThread(const std::function<void()> &work, int timeoutMs = 30000);
};

} // namespace sim
