// The simulated Windows machine: the state Windows would keep, behind the project's declarations of
// the Windows API. One per process, built on first use as the default machine (see defaultmachine.cpp).
//
// Tests act on it as Windows, the user or another program would, make calls fail (injector), read
// what happened (trace and the components' own records) and wait for its threads (waitIdle).
#pragma once

#include "audioendpoints.h"
#include "audioengine.h"
#include "appendpoints.h"
#include "audiosessions.h"
#include "comruntime.h"
#include "dispatcher.h"
#include "filedevice.h"
#include "handletable.h"
#include "injector.h"
#include "lumekodriver.h"
#include "wavbridge.h"
#include "processtable.h"
#include "registry.h"
#include "trace.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <memory>

namespace sim {

class Machine {
public:
    static Machine &instance();

    // Back to the default machine: registry, processes, classes, devices and audio endpoints
    // rebuilt, injection rules and the trace cleared. Open handles stay open.
    void reset();
    // An empty machine: no processes, no registry values, no classes, no queued GUIDs, no devices,
    // no audio endpoints.
    void clear();

    Injector &injector() { return m_injector; }
    Trace &trace() { return m_trace; }
    HandleTable &handles() { return m_handles; }
    ComRuntime &com() { return m_com; }
    Registry &registry() { return m_registry; }
    ProcessTable &processes() { return m_processes; }
    Dispatcher &dispatcher() { return *m_dispatcher; }
    AudioEndpoints &endpoints() { return *m_endpoints; }
    // WASAPI streams on the endpoints, their records and capture sources.
    AudioEngine &audio() { return *m_audio; }
    // The lumeko driver's filters.
    LumekoDriver &driver() { return *m_driver; }
    AudioSessions &sessions() { return *m_sessions; }
    AppEndpoints &appEndpoints() { return *m_appEndpoints; }
    // Recordings of render endpoints into WAV files and WAV files fed into the driver's channels.
    WavBridge &wavBridge() { return *m_wavBridge; }

    // Devices that CreateFileW opens by path (compared case-insensitively).
    void addFileDevice(const QString &path, std::shared_ptr<FileDevice> device);
    void removeFileDevice(const QString &path);
    std::shared_ptr<FileDevice> fileDevice(const QString &path) const;
    uint64_t nextOpenId() { return ++m_openIds; }

    // Waits until the machine's threads have delivered everything pending.
    bool waitIdle(int timeoutMs = 5000);

    int64_t elapsedMs() const { return m_clock.elapsed(); }

private:
    Machine();

    Injector m_injector;
    Trace m_trace;
    HandleTable m_handles;
    ComRuntime m_com;
    Registry m_registry;
    ProcessTable m_processes;
    std::unique_ptr<Dispatcher> m_dispatcher;
    std::unique_ptr<AudioEndpoints> m_endpoints;
    std::unique_ptr<AudioEngine> m_audio;
    std::unique_ptr<LumekoDriver> m_driver;
    std::unique_ptr<AudioSessions> m_sessions;
    std::unique_ptr<AppEndpoints> m_appEndpoints;
    std::unique_ptr<WavBridge> m_wavBridge;
    mutable QMutex m_devicesMutex;
    QHash<QString, std::shared_ptr<FileDevice>> m_devices;
    std::atomic<uint64_t> m_openIds{0};
    QElapsedTimer m_clock;
};

// Fills a cleared machine with the built-in default state.
void buildDefaultMachine(Machine &machine);

// MSXML 6's DOMDocument60 in the class table (msxml.cpp), and how many of its documents and nodes
// the programs still hold.
void registerDomDocument(ComRuntime &com);
int liveDomObjects();

} // namespace sim
