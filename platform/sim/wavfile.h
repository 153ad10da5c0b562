// Reading a WAV file for the simulated machine's players and feeds.
#pragma once

#include "endpointmixer.h"

#include <QByteArray>
#include <QString>

namespace sim {

// The samples and format of a PCM WAV file: 16-bit integer or 32-bit float, 1 to 8 channels, 8000 to
// 384000 Hz. False, with the reason in `error`, for anything else.
bool readWavFile(const QString &path, PcmFormat *format, QByteArray *pcm, QString *error);

} // namespace sim
