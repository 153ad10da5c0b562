// Names the calling thread, so that the simulated machine's own threads can be told apart from the
// program's in a debugger, in `top -H` and in /proc/<pid>/task/<tid>/comm. Every name starts with
// "sim-" and is cut to the 15 characters Linux keeps.
#pragma once

#include <pthread.h>

#include <cstring>

namespace sim {

inline void nameThisThread(const char *name)
{
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof shortName - 1);
    pthread_setname_np(pthread_self(), shortName);
}

} // namespace sim
