// The program's threads on the simulated machine run Qt's own Unix event dispatcher, not GLib's.
// Like the Windows dispatcher, it wakes a thread once for a batch of posted events, where GLib's
// writes to the thread's wake-up descriptor for every single one: with a queued log line or two for
// every request, that write was the main thread's largest single cost. The choice is made before any
// static object starts a thread (the log writer's), and a QT_NO_GLIB already set is left as it is.
#include <cstdlib>

namespace {

__attribute__((constructor(101))) void preferQtEventDispatcher()
{
    ::setenv("QT_NO_GLIB", "1", 0);
}

} // namespace
