// Converts interleaved PCM blocks from one sample rate, sample format and channel count to another
// with libswresample. One stream: samples held in the resampler's delay line come out with the
// next block.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>

#ifndef __STDC_CONSTANT_MACROS
#define __STDC_CONSTANT_MACROS
#endif
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

struct SwrContext;

class AudioResampler : public QObject {
    Q_OBJECT
public:
    explicit AudioResampler(QObject *parent = nullptr);
    ~AudioResampler() override;

    bool initialize(int inputSampleRate, AVSampleFormat inputSampleFormat, int inputChannels, int outputSampleRate,
                    AVSampleFormat outputSampleFormat, int outputChannels);
    // The converted bytes; outputSamples is the number of output samples per channel.
    QByteArray resample(const QByteArray &input, int &outputSamples);
    void release();

private:
    void releaseLocked();

    QMutex m_mutex;
    SwrContext *m_context = nullptr;
    int m_inputSampleRate = 0;
    AVSampleFormat m_inputSampleFormat = AV_SAMPLE_FMT_S16;
    int m_inputChannels = 2;
    int m_outputSampleRate = 0;
    AVSampleFormat m_outputSampleFormat = AV_SAMPLE_FMT_S16;
    int m_outputChannels = 2;
    AVChannelLayout m_inputLayout;
    AVChannelLayout m_outputLayout;
};
