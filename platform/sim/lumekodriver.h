// The lumeko virtual audio driver on the simulated machine: its kernel-streaming filters, which
// CreateFileW opens at "\??\ROOT#MEDIA#<index>#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\<filter>".
//
// Every filter keeps the opens, closes and packets written to it, for tests: the newest of them and
// the count of all (see RecordLog). A render filter
// ("lumeko.Aux.WaveSpeaker" ...) holds what applications played into its render endpoint, as
// 48000 Hz stereo 16-bit PCM, while it is open; each read returns the oldest of it at once, whole
// frames, at most the length asked for, and 0 bytes when nothing waits. Audio waits at most one
// second; older audio is dropped, as a driver's ring buffer would overwrite it.
//
// What reaches a filter from several sources at once (the endpoint's mix from the audio engine, a
// WAV feed) is mixed there, not queued one after the other: each source writes on from where its
// own audio ended, summed with what the others wrote at that place and clipped to 16 bits, so the
// filter fills at the pace of real time whatever the number of sources. A new source, and one that
// fell behind the reads, goes on at the oldest audio waiting (what it missed is lost to it alone).
//
// The Microphone and Stream endpoints have a render twin each: what is played into the twin
// ("lumeko.ChatCapture.WaveSpeaker", "lumeko.Stream.WaveSpeaker") comes out of the capture
// endpoint ("lumeko.ChatCapture.Wave", "lumeko.Stream.Wave"); the audio engine carries it there.
//
// Filters are compared by their path text; several opens of one filter are allowed. I/O on handles
// opened before the driver went away fails with ERROR_DEVICE_REMOVED.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdint>
#include <memory>

namespace sim {

class Machine;
class DriverFilter;

class LumekoDriver {
public:
    explicit LumekoDriver(Machine &machine);

    // What happened at a filter.
    struct Packet {
        enum Kind { Open, Write, Close };
        Kind kind = Write;
        QString filter;
        uint64_t openId = 0;
        QByteArray bytes;  // what was written
        int64_t timeMs = 0;
        uint32_t threadId = 0;
    };

    static QStringList filterNames();
    static QString filterPath(const QString &indexText, const QString &filter);
    // The capture filter a render twin's filter loops back to; empty for every other filter.
    static QString loopbackFilter(const QString &renderFilter);

    // Publishes every filter at this instance index text ("0000", "001a"); takes down earlier ones.
    void install(const QString &indexText = QStringLiteral("0000"));
    // The filters go; open handles fail their I/O.
    void uninstall();
    bool installed() const;
    QString indexText() const;

    // Opens, writes and closes, oldest first; of one filter, or of all.
    QVector<Packet> packets(const QString &filter = {}) const;
    // Opens, writes and closes at the filter since it was installed or its packets were cleared,
    // the ones no longer kept included.
    int64_t packetCount(const QString &filter) const;
    void clearPackets();
    int openHandles(const QString &filter) const;
    // Reads made and the first three bytes of the buffer at the last one.
    int reads(const QString &filter) const;
    QByteArray lastReadPrefill(const QString &filter) const;

    // Every read of the filter blocks this long first (0: reads return at once), as a slow driver's
    // would; reads that are blocked now; writes made while a read was in progress.
    void setReadDelay(const QString &filter, int milliseconds);
    int readsInProgress(const QString &filter) const;
    int writesDuringRead(const QString &filter) const;
    // Frames that reads returned with any sample not zero: how much of what applications played has
    // gone to the reader.
    int64_t audibleFramesRead(const QString &filter) const;
    // Bytes that reads returned, since the driver was installed.
    int64_t bytesRead(const QString &filter) const;

    // Audio played into the filter's render endpoint by `source`: the audio engine calls this with
    // the endpoint's mix (source 0), a feed with a number of its own. Tests may call it too. Kept
    // only while the filter is open.
    void play(const QString &filter, const QByteArray &pcm, int source = 0);
    int pendingBytes(const QString &filter) const;

    void clear();

private:
    std::shared_ptr<DriverFilter> find(const QString &filter) const;

    Machine &m_machine;
    mutable QMutex m_mutex;
    QString m_index;
    QVector<std::shared_ptr<DriverFilter>> m_filters;
};

} // namespace sim
