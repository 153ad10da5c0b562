// Another program recording sound on the simulated machine: a WASAPI shared-mode capture stream on
// one endpoint, read by a thread of its own as a voice recorder would read it. Every packet the
// stream gets goes to a sink, a silent one as zeros, in the format the recorder asked for.
//
// It reaches the machine only through the Windows API, so it gets what any application recording
// that endpoint gets: a microphone's source, or on a driver's capture endpoint what was played into
// its render twin.
#pragma once

#include "endpointmixer.h"

#include <QString>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace sim {

class AppRecorder {
public:
    // Called on the recorder's thread with each packet's samples.
    using Sink = std::function<void(const char *data, int bytes)>;

    AppRecorder() = default;
    ~AppRecorder();
    AppRecorder(const AppRecorder &) = delete;
    AppRecorder &operator=(const AppRecorder &) = delete;

    // Starts the recorder's thread, which opens the stream on the endpoint in `format` (16-bit PCM
    // or 32-bit float, converted by the engine as needed) and reads it until stop. Returns at once.
    void start(const QString &endpointId, const PcmFormat &format, Sink sink);
    // Waits until the stream is open and started: S_OK, or the failing call's HRESULT with
    // `failedCall` naming it.
    HRESULT waitUntilOpen(QString *failedCall = nullptr);
    void stop();
    // The stream failed or ended (its endpoint went away).
    bool finished() const { return m_finished; }

private:
    struct Stream;
    void run(Stream *stream);

    PcmFormat m_format;
    Sink m_sink;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::shared_future<std::pair<HRESULT, QString>> m_opened;
};

} // namespace sim
