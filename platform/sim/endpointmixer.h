// The shared-mode mix of one render endpoint, as the Windows audio engine keeps it: every started
// render stream of the endpoint hands it what one engine period consumed, and once a period the
// mixer sums them sample by sample in the endpoint's mix format, applies a gain (the endpoint's
// master volume and mute, where the engine applies it) and clips the result to 16 bits.
//
// Streams in another rate or channel count than the endpoint's are converted on the way in
// (nearest sample for the rate; mono goes to every channel, extra channels are dropped). What comes
// out is 16-bit PCM at the endpoint's rate and channel count; toDriverFormat() gives the same as
// 48000 Hz stereo for a driver's filter.
//
// Not thread-safe: the audio engine calls it with its lock held.
#pragma once

#include "../winplatform.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <vector>

namespace sim {

// The layout of interleaved PCM: sample kind (WAVE_FORMAT_PCM or WAVE_FORMAT_IEEE_FLOAT, 0 for
// anything the engine cannot read), bits per sample, channels, rate.
struct PcmFormat {
    int kind = WAVE_FORMAT_PCM;
    int bits = 16;
    int channels = 2;
    DWORD rate = 48000;

    int blockAlign() const { return channels * bits / 8; }
    bool readable() const
    {
        return channels > 0 && rate > 0 &&
               ((kind == WAVE_FORMAT_PCM && bits == 16) || (kind == WAVE_FORMAT_IEEE_FLOAT && bits == 32));
    }
    static PcmFormat driver() { return {}; }  // 48000 Hz stereo 16-bit
};

// Converts interleaved PCM between formats; `position` carries the rate conversion's fraction from
// one call to the next (start it at 0).
QByteArray convertPcm(const PcmFormat &from, const QByteArray &in, const PcmFormat &to, double &position);

class EndpointMixer {
public:
    // `periodUs`: the endpoint's engine period in its own clock's microseconds.
    EndpointMixer(const QString &endpointId, int channels, DWORD rate, double periodUs);

    const QString &endpointId() const { return m_endpointId; }
    int channels() const { return m_format.channels; }
    DWORD rate() const { return m_format.rate; }
    double periodUs() const { return m_periodUs; }
    // A stream with a shorter period makes the whole endpoint run at it, as a low-latency stream does.
    void setPeriodUs(double periodUs) { m_periodUs = periodUs; }

    // The frames one period takes from a stream at `rate`; the fraction is carried per stream.
    UINT32 framesWanted(int streamId, DWORD rate);
    // What the stream consumed this period, in the stream's format.
    void add(int streamId, const PcmFormat &format, const char *data, UINT32 frames);
    void forget(int streamId);

    // One period of the sum of every stream, times `gain`, clipped to 16 bits; `frames` gets its
    // length. Empty when no stream handed anything.
    QByteArray mix(float gain, UINT32 &frames);
    // A mix as 48000 Hz stereo 16-bit PCM.
    QByteArray toDriverFormat(const QByteArray &mix);

private:
    struct Input {
        std::vector<float> samples;  // interleaved, the endpoint's channels
        double position = 0;         // rate conversion
        double owed = 0;             // fraction of a frame that the next period asks for
    };

    QString m_endpointId;
    PcmFormat m_format;
    double m_periodUs;
    double m_owed = 0;
    double m_driverPosition = 0;
    QHash<int, Input> m_inputs;
    std::vector<float> m_sum;
};

} // namespace sim
