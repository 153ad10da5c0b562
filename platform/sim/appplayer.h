// Another program playing sound on the simulated machine: a WASAPI shared-mode render stream on
// one endpoint, fed by a thread of its own as a media player or a game would feed it. It plays a
// tone, or PCM (a WAV file's samples) once or over and over, for a given time or until stopped.
//
// It reaches the machine only through the Windows API, so what it plays goes through the machine's
// audio engine like any application's: mixed with the endpoint's other streams, into a driver's
// filter for the lumeko channels, into a capture endpoint for the render twins.
#pragma once

#include "endpointmixer.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <thread>

namespace sim {

class AppPlayer {
public:
    struct Source {
        enum Kind { Tone, Pcm };
        Kind kind = Tone;
        double frequency = 440.0;  // tone, in Hz
        double amplitude = 0.25;   // tone, 0 to 1, on every channel
        PcmFormat format;          // the stream's format: a tone's, or the PCM's (16-bit or float)
        QByteArray pcm;
        bool loop = false;         // PCM: start again at the end, else stop there
        int durationMs = 0;        // stop after this much audio; 0: at the PCM's end, or never for a tone
        int bufferMs = 40;         // the stream's buffer, which the application keeps filled
    };

    AppPlayer() = default;
    ~AppPlayer();
    AppPlayer(const AppPlayer &) = delete;
    AppPlayer &operator=(const AppPlayer &) = delete;

    // Opens the stream on the endpoint and starts playing; the failing call's HRESULT otherwise,
    // with `failedCall` naming it.
    HRESULT start(const QString &endpointId, const Source &source, QString *failedCall = nullptr);
    void stop();
    // Played to the end (or its time is up), or the stream failed.
    bool finished() const { return m_finished; }
    int64_t framesWritten() const { return m_frames; }

private:
    struct Stream;
    void run(Stream *stream);
    void fill(BYTE *data, UINT32 frames);

    Source m_source;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::atomic<int64_t> m_frames{0};
    int64_t m_position = 0;  // frames of the source played
    int64_t m_limit = -1;    // frames to play, -1 for no limit
};

} // namespace sim
