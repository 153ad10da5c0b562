#include "wavfile.h"

#include <QFile>
#include <QtEndian>

namespace sim {

bool readWavFile(const QString &path, PcmFormat *format, QByteArray *pcm, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open %1").arg(path);
        return false;
    }
    const QByteArray all = f.readAll();
    if (all.size() < 12 || !all.startsWith("RIFF") || all.mid(8, 4) != "WAVE") {
        *error = QStringLiteral("%1 is not a WAV file").arg(path);
        return false;
    }
    bool haveFormat = false;
    qsizetype at = 12;
    while (at + 8 <= all.size()) {
        const QByteArray id = all.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(all.constData() + at + 4);
        const qsizetype body = at + 8;
        if (size > quint32(all.size() - body))
            break;
        if (id == "fmt " && size >= 16) {
            const char *p = all.constData() + body;
            quint16 tag = qFromLittleEndian<quint16>(p);
            if (tag == WAVE_FORMAT_EXTENSIBLE && size >= 40)
                tag = qFromLittleEndian<quint16>(p + 24);  // the sub-format GUID's first two bytes
            format->kind = tag;
            format->channels = qFromLittleEndian<quint16>(p + 2);
            format->rate = qFromLittleEndian<quint32>(p + 4);
            format->bits = qFromLittleEndian<quint16>(p + 14);
            haveFormat = format->readable() && format->rate >= 8000 && format->rate <= 384000 && format->channels <= 8;
            if (!haveFormat) {
                *error = QStringLiteral("%1 must be 16-bit PCM or 32-bit float, 1 to 8 channels").arg(path);
                return false;
            }
        } else if (id == "data" && haveFormat) {
            *pcm = all.mid(body, qsizetype(size) - qsizetype(size) % format->blockAlign());
            if (pcm->isEmpty()) {
                *error = QStringLiteral("%1 holds no samples").arg(path);
                return false;
            }
            return true;
        }
        at = body + size + (size & 1);
    }
    *error = QStringLiteral("%1 has no format and data").arg(path);
    return false;
}

} // namespace sim
