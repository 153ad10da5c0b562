#include "audioresampler.h"

#include <QDebug>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

AudioResampler::AudioResampler(QObject *parent) : QObject(parent)
{
    av_channel_layout_default(&m_inputLayout, m_inputChannels);
    av_channel_layout_default(&m_outputLayout, m_outputChannels);
}

AudioResampler::~AudioResampler()
{
    release();
}

bool AudioResampler::initialize(int inputSampleRate, AVSampleFormat inputSampleFormat, int inputChannels,
                                int outputSampleRate, AVSampleFormat outputSampleFormat, int outputChannels)
{
    release();
    QMutexLocker lock(&m_mutex);
    m_inputSampleRate = inputSampleRate;
    m_inputSampleFormat = inputSampleFormat;
    m_inputChannels = inputChannels;
    m_outputSampleRate = outputSampleRate;
    m_outputSampleFormat = outputSampleFormat;
    m_outputChannels = outputChannels;
    av_channel_layout_default(&m_inputLayout, inputChannels);
    av_channel_layout_default(&m_outputLayout, outputChannels);

    m_context = swr_alloc();
    if (!m_context) {
        qCritical() << "Failed to allocate SwrContext!" << AVERROR(ENOMEM);
        releaseLocked();
        return false;
    }
    av_opt_set_chlayout(m_context, "in_chlayout", &m_inputLayout, 0);
    av_opt_set_int(m_context, "in_sample_rate", inputSampleRate, 0);
    av_opt_set_sample_fmt(m_context, "in_sample_fmt", inputSampleFormat, 0);
    av_opt_set_chlayout(m_context, "out_chlayout", &m_outputLayout, 0);
    av_opt_set_int(m_context, "out_sample_rate", outputSampleRate, 0);
    av_opt_set_sample_fmt(m_context, "out_sample_fmt", outputSampleFormat, 0);
    const int result = swr_init(m_context);
    if (result < 0) {
        qCritical() << "Failed to initialize SwrContext!" << result;
        releaseLocked();
        return false;
    }
    return true;
}

QByteArray AudioResampler::resample(const QByteArray &input, int &outputSamples)
{
    QMutexLocker lock(&m_mutex);
    if (!m_context || input.isEmpty()) {
        outputSamples = 0;
        return {};
    }
    const int inputBytesPerSample = av_get_bytes_per_sample(m_inputSampleFormat);
    const int inputSamples = input.size() / (inputBytesPerSample * m_inputChannels);
    const int capacity = static_cast<int>(av_rescale_rnd(swr_get_delay(m_context, m_inputSampleRate) + inputSamples,
                                                         m_outputSampleRate, m_inputSampleRate, AV_ROUND_UP));
    uint8_t **output = nullptr;
    int lineSize = 0;
    if (av_samples_alloc_array_and_samples(&output, &lineSize, m_outputChannels, capacity, m_outputSampleFormat, 0) <
        0) {
        qCritical() << "Failed to allocate output samples!";
        outputSamples = 0;
        return {};
    }
    const uint8_t *in[1] = {reinterpret_cast<const uint8_t *>(input.constData())};
    const int converted = swr_convert(m_context, output, capacity, in, inputSamples);
    outputSamples = converted;
    QByteArray result;
    if (converted < 0)
        qCritical() << "Error while converting!";
    else
        result = QByteArray(reinterpret_cast<const char *>(output[0]),
                            converted * m_outputChannels * av_get_bytes_per_sample(m_outputSampleFormat));
    av_freep(&output[0]);
    av_freep(&output);
    return result;
}

void AudioResampler::release()
{
    QMutexLocker lock(&m_mutex);
    releaseLocked();
}

void AudioResampler::releaseLocked()
{
    swr_free(&m_context);
    av_channel_layout_uninit(&m_inputLayout);
    av_channel_layout_uninit(&m_outputLayout);
}
