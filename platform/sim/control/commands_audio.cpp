// Control commands on audio: feeding a WAV file into a driver channel, recording an endpoint (render
// or capture) into a WAV file, and the packets the programs wrote to the driver's filters.
#include "commandargs.h"
#include "commandregistry.h"

#include "../machine.h"

#include <QJsonArray>

namespace sim::control {
namespace {

// Every feed and recording command reaches the WavBridge through this one accessor, so they all
// act on the single bridge that Machine::instance() holds.
WavBridge &bridge()
{
    return Machine::instance().wavBridge();
}

// The command takes exactly two arguments, and the answer echoes the resolved filter and path. If
// addFeed refuses, the error text it filled goes to args.fail, so the answer is built only when
// the feed was added.
const Registration feed{"feed", "<channel|filter> <file.wav>",
                        "plays a 48000 Hz stereo 16-bit WAV file into a driver channel, over and over, as if "
                        "applications played it into the channel's endpoint",
                        [](const CommandArgs &args) {
                            args.expect(2, 2);
                            // The answer carries the name args.filter returns, which the usage
                            // says may be given as a channel or a filter, and not the raw text.
                            const QString filter = args.filter(0);
                            const QString path = args.path(1);
                            QString error;
                            if (!bridge().addFeed(filter, path, &error))
                                args.fail(error);
                            return QJsonObject{{QStringLiteral("filter"), filter}, {QStringLiteral("file"), path}};
                        }};

const Registration feedStop{"feed-stop", "<channel|filter>", "stops the feeds into the channel",
                            [](const CommandArgs &args) {
                                args.expect(1, 1);
                                const QString filter = args.filter(0);
                                // stopFeed returning false means the filter had no feed, and the
                                // error names the resolved filter.
                                if (!bridge().stopFeed(filter))
                                    args.fail(QStringLiteral("nothing is fed into %1").arg(filter));
                                return QJsonObject{{QStringLiteral("filter"), filter}};
                            }};

const Registration record{
    "record", "<endpoint> <file.wav>",
    "records into a WAV file what applications play into a render endpoint, or what an application recording a "
    "capture endpoint gets, until record-stop or the program ends",
    [](const CommandArgs &args) {
        args.expect(2, 2);
        // record-stop later finds this recording by its file path, not by this endpoint id.
        const QString id = args.endpoint(0);
        const QString path = args.path(1);
        // addRecording fills error with the reason whenever it returns false, and that text is
        // what the caller sees.
        QString error;
        // The machine finishes the file's header when the program ends, if it was not stopped before.
        if (!bridge().addRecording(id, path, &error))
            args.fail(error);
        return QJsonObject{{QStringLiteral("endpoint"), id}, {QStringLiteral("file"), path}};
    }};

const Registration recordStop{"record-stop", "<file.wav>", "finishes the recording into the file",
                              [](const CommandArgs &args) {
                                  args.expect(1, 1);
                                  const QString path = args.path(0);
                                  // A recording is looked up by the path that args.path returns
                                  // here, so it must resolve to the same path given to record.
                                  if (!bridge().stopRecording(path))
                                      args.fail(QStringLiteral("nothing is recorded into %1").arg(path));
                                  return QJsonObject{{QStringLiteral("file"), path}};
                              }};

// Only ids that begin with "{0.0.1." count as capture endpoints, the same prefix test flowOf makes
// in the endpoint commands. A render id such as one beginning "{0.0.0." fails, and the error
// quotes the text as typed rather than the resolved id.
QString captureEndpoint(const CommandArgs &args)
{
    const QString id = args.endpoint(0);
    if (!id.startsWith(QLatin1String("{0.0.1.")))
        args.fail(QStringLiteral("%1 is not a capture endpoint").arg(args.text(0)));
    return id;
}

const Registration captureTone{
    "capture-tone", "<capture endpoint> [hertz] [level 0-100]",
    "the microphone hears a sine tone (440 Hz, level 25 by default): every capture stream on the endpoint gets it",
    [](const CommandArgs &args) {
        args.expect(1, 3);
        const QString id = captureEndpoint(args);
        CaptureSource source;
        source.kind = CaptureSource::Tone;
        // The frequency must lie between 1 and 20000 Hz and defaults to 440.
        source.frequency = args.has(1) ? args.integer(1, 1, 20000) : 440;
        // The level is a percentage scaled to 0.0–1.0: 25 gives 0.25, and the answer turns it back
        // with qRound(0.25 * 100) = 25.
        source.amplitude = (args.has(2) ? args.integer(2, 0, 100) : 25) / 100.0;
        // setCaptureSource replaces whatever source the endpoint had before, so a second
        // capture-tone changes the tone rather than adding one.
        Machine::instance().audio().setCaptureSource(id, source);
        return QJsonObject{{QStringLiteral("endpoint"), id},
                           {QStringLiteral("hearing"), QStringLiteral("tone %1 Hz at %2")
                                                           .arg(source.frequency)
                                                           .arg(qRound(source.amplitude * 100))}};
    }};

const Registration captureStop{"capture-stop", "<capture endpoint>",
                               "the microphone hears nothing again (its capture streams get no packets)",
                               [](const CommandArgs &args) {
                                   args.expect(1, 1);
                                   const QString id = captureEndpoint(args);
                                   // A default-constructed CaptureSource is what this command sets
                                   // to silence the endpoint; per its summary, capture streams
                                   // then get no packets.
                                   Machine::instance().audio().setCaptureSource(id, CaptureSource());
                                   return QJsonObject{{QStringLiteral("endpoint"), id}};
                               }};

// Any kind other than Open and Close is reported as "write", so a new packet kind would show up as
// a write.
QString kindName(LumekoDriver::Packet::Kind kind)
{
    switch (kind) {
    case LumekoDriver::Packet::Open:
        return QStringLiteral("open");
    case LumekoDriver::Packet::Close:
        return QStringLiteral("close");
    default:
        return QStringLiteral("write");
    }
}

const Registration packets{
    "packets", "[channel|filter]",
    "what the programs did at the driver's filters: opens, writes (bytes in hex) and closes, oldest first (the newest "
    "10,000 of each filter)",
    [](const CommandArgs &args) {
        args.expect(0, 1);
        // Without an argument an empty filter name is passed to packets(), rather than one parsed
        // by args.filter.
        const QString filter = args.has(0) ? args.filter(0) : QString();
        QJsonArray out;
        for (const LumekoDriver::Packet &p : Machine::instance().driver().packets(filter)) {
            // The bytes go out as lower-case hex from toHex, so the bytes 0x01 0xFF read "01ff".
            // openId and timeMs are cast to qint64 so that QJsonValue stores them as integers.
            out.append(QJsonObject{{QStringLiteral("kind"), kindName(p.kind)},
                                   {QStringLiteral("filter"), p.filter},
                                   {QStringLiteral("openId"), qint64(p.openId)},
                                   {QStringLiteral("bytes"), QString::fromLatin1(p.bytes.toHex())},
                                   {QStringLiteral("timeMs"), qint64(p.timeMs)}});
        }
        // The driver's indexText goes alongside the packets so that they can be told apart by the
        // instance that produced them.
        return QJsonObject{{QStringLiteral("instance"), Machine::instance().driver().indexText()},
                           {QStringLiteral("packets"), out}};
    }};

const Registration driver{"driver", "",
                          "the driver's instance and, per filter, open handles, reads, the bytes they took, the frames "
                          "of them that carried sound, and audio waiting",
                          [](const CommandArgs &args) {
                              args.expect(0, 0);
                              LumekoDriver &d = Machine::instance().driver();
                              QJsonArray filters;
                              // One object for each name in LumekoDriver::filterNames(), even for
                              // a filter nothing has opened; its counters are then whatever the
                              // driver reports for it.
                              for (const QString &f : LumekoDriver::filterNames())
                                  filters.append(QJsonObject{{QStringLiteral("filter"), f},
                                                             {QStringLiteral("openHandles"), d.openHandles(f)},
                                                             {QStringLiteral("reads"), d.reads(f)},
                                                             {QStringLiteral("bytesRead"), qint64(d.bytesRead(f))},
                                                             {QStringLiteral("soundFramesRead"),
                                                              qint64(d.audibleFramesRead(f))},
                                                             {QStringLiteral("pendingBytes"), d.pendingBytes(f)}});
                              // installed tells whether the driver is in place; the counters above
                              // are read either way.
                              return QJsonObject{{QStringLiteral("installed"), d.installed()},
                                                 {QStringLiteral("instance"), d.indexText()},
                                                 {QStringLiteral("filters"), filters}};
                          }};

} // namespace
} // namespace sim::control
