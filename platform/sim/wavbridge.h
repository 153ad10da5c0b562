// Lets a person listen to the simulated machine: records render endpoints to WAV files and feeds
// WAV files into the driver's channels, as named by two environment variables of the machine.
//
//   LUMEKO_SIM_RECORD="<endpoint>=<file.wav>[;...]"  endpoint: friendly name, description or ID;
//                                                   the file gets what the render endpoint played
//                                                   (its streams mixed, its volume applied), as
//                                                   16-bit PCM in the endpoint's rate and channels.
//   LUMEKO_SIM_FEED="<filter>=<file.wav>[;...]"      filter: a driver filter name such as
//                                                   "lumeko.Chat.WaveSpeaker"; the file (48000 Hz
//                                                   stereo 16-bit PCM) plays into that channel in
//                                                   real time, over and over.
//
// The machine's control socket starts and stops the same recordings and feeds while a program runs.
#pragma once

#include <QFile>
#include <QHash>
#include <QString>
#include <QVector>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace sim {

class Machine;

class WavBridge {
public:
    explicit WavBridge(Machine &machine);
    ~WavBridge();
    WavBridge(const WavBridge &) = delete;
    WavBridge &operator=(const WavBridge &) = delete;

    // Reads the two variables; false when neither names anything.
    bool start();

    // From now on, what the endpoint (friendly name, description or ID) plays goes into the file.
    // False, with the reason, when there is no such endpoint or the file cannot be written.
    bool addRecording(const QString &endpoint, const QString &path, QString *error);
    // Finishes the file's header and closes it; false when no recording writes that file.
    bool stopRecording(const QString &path);
    // The file plays into the driver filter over and over. False, with the reason, for a filter the
    // driver does not have or a file that is not 48000 Hz stereo 16-bit PCM.
    bool addFeed(const QString &filter, const QString &path, QString *error);
    // Stops every feed into the filter; false when there is none.
    bool stopFeed(const QString &filter);

private:
    struct Recording {
        QString endpointId;
        std::unique_ptr<QFile> file;
        int streamFormat = -1;  // the format written, -1 before the first block
        QByteArray header;      // the format part of the file's header
        int bytesPerSecond = 0;
        quint32 dataBytes = 0;
        quint32 headerBytes = 0;  // the data size the header on disk gives
    };
    struct Feed {
        QString filter;
        QByteArray pcm;
        qsizetype position = 0;
        int source = 0;  // the driver mixes each feed's audio with the channel's other sources
    };

    void record(const QString &endpointId, int channels, int rate, int bits, bool isFloat, const char *data,
                int bytes);
    void feedLoop();
    static void writeHeader(Recording &r);
    QString findEndpoint(const QString &name) const;
    // Callers hold m_mutex.
    void startFeederLocked();
    void startTap();

    Machine &m_machine;
    std::mutex m_mutex;
    QVector<std::shared_ptr<Recording>> m_recordings;
    QVector<Feed> m_feeds;
    int m_nextSource = 1;
    std::mutex m_tapMutex;
    int m_tap = 0;  // the engine's output tap, once a recording asked for it
    std::atomic<bool> m_stop{false};
    std::thread m_feeder;
};

} // namespace sim
