// Control commands that play sound as another application would: a tone or a WAV file rendered
// through WASAPI into any render endpoint (a real device or a lumeko channel), mixed there with
// whatever else plays on it.
#include "commandargs.h"
#include "commandregistry.h"

#include "../appplayer.h"
#include "../machine.h"
#include "../wavfile.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QMutex>
#include <map>
#include <memory>

namespace sim::control {
namespace {

// One entry per started player. The entry owns its AppPlayer, so erasing it destroys the player;
// play-stop and the quit handler stop players only in this way.
struct Playing {
    QString endpointId;
    QString what;
    std::unique_ptr<AppPlayer> player;
};

QMutex &playersMutex()
{
    static QMutex mutex;
    return mutex;
}

// The map is keyed by player number and ordered, so rbegin() gives the highest number in use.
std::map<int, Playing> &players()
{
    static std::map<int, Playing> map;
    return map;
}

// The application players stop before the program ends, while the machine still runs. On the main
// thread.
void stopAllAtQuit()
{
    // The flag makes sure the quit handler is connected only once. Without an application object
    // nothing is connected, and a later call tries again.
    static bool connected = false;
    if (connected || !QCoreApplication::instance())
        return;
    connected = true;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
        QMutexLocker lock(&playersMutex());
        players().clear();
    });
}

void renderEndpoint(const CommandArgs &args, const QString &endpointId)
{
    // Render endpoint ids begin with "{0.0.0."; any other id fails, and the error quotes the
    // argument as typed.
    if (!endpointId.startsWith(QLatin1String("{0.0.0.")))
        args.fail(QStringLiteral("%1 is not a render endpoint").arg(args.text(0)));
}

// Starts the player; on any thread.
QJsonObject start(const CommandArgs &args, const QString &endpointId, const AppPlayer::Source &source, const QString &what)
{
    renderEndpoint(args, endpointId);
    auto player = std::make_unique<AppPlayer>();
    QString failedCall;
    // The player starts before the lock is taken, so a slow start does not hold up the other
    // player commands. On failure the unique_ptr frees the player, and the error gives the call
    // that failed with hr as eight lower-case hex digits, such as 8000ffff.
    const HRESULT hr = player->start(endpointId, source, &failedCall);
    if (FAILED(hr))
        args.fail(QStringLiteral("%1 failed: 0x%2").arg(failedCall).arg(quint32(hr), 8, 16, QLatin1Char('0')));
    QMutexLocker lock(&playersMutex());
    // Players that played to their end are forgotten.
    for (auto it = players().begin(); it != players().end();)
        it = it->second.player->finished() ? players().erase(it) : std::next(it);
    // The number is one above the highest still in the map, or 1 if the map is empty. With players
    // 1 and 3, where 3 has finished, 3 is erased above and the new player gets 2.
    const int id = players().empty() ? 1 : players().rbegin()->first + 1;
    players().emplace(id, Playing{endpointId, what, std::move(player)});
    return QJsonObject{{QStringLiteral("player"), id}, {QStringLiteral("endpoint"), endpointId},
                       {QStringLiteral("playing"), what}};
}

const Registration playTone{
    "play-tone", "<endpoint> [hertz] [level 0-100] [seconds]",
    "plays a sine tone (440 Hz, level 25, until play-stop by default) into a render endpoint as an application",
    [](const CommandArgs &args) {
        args.expect(1, 4);
        const QString id = args.endpoint(0);
        AppPlayer::Source source;
        source.kind = AppPlayer::Source::Tone;
        source.frequency = args.has(1) ? args.integer(1, 1, 20000) : 440;
        source.amplitude = (args.has(2) ? args.integer(2, 0, 100) : 25) / 100.0;
        // Seconds lie between 1 and 3600 and become milliseconds; 0 means the tone plays until
        // play-stop.
        source.durationMs = args.has(3) ? args.integer(3, 1, 3600) * 1000 : 0;
        stopAllAtQuit();
        return start(args, id, source,
                     QStringLiteral("tone %1 Hz at %2").arg(source.frequency).arg(qRound(source.amplitude * 100)));
    }};

const Registration playWav{
    "play-wav", "<endpoint> <file.wav> [loop]",
    "plays a WAV file (16-bit PCM or 32-bit float, any rate and channels) into a render endpoint as an "
    "application, once or over and over",
    [](const CommandArgs &args) -> CommandWork {
        // The arguments are checked on the calling thread, so bad input fails before the work is
        // handed off. The returned lambda holds copies of args, id and path.
        args.expect(2, 3);
        const QString id = args.endpoint(0);
        const QString path = args.path(1);
        if (args.has(2) && args.text(2) != QLatin1String("loop"))
            args.fail(QStringLiteral("the third argument can only be \"loop\""));
        renderEndpoint(args, id);
        stopAllAtQuit();
        // Reading the file takes its time (a long file, a cold disk): off the main thread.
        return [args, id, path] {
            AppPlayer::Source source;
            source.kind = AppPlayer::Source::Pcm;
            // A third argument can only be "loop", as checked above, so its presence alone turns
            // looping on.
            source.loop = args.has(2);
            QString error;
            // readWavFile fills both the format and the samples, or leaves an error that ends the
            // command.
            if (!readWavFile(path, &source.format, &source.pcm, &error))
                args.fail(error);
            return start(args, id, source, path);
        };
    }};

const Registration playStop{"play-stop", "[player|all]", "stops one application player (by its number), or all",
                            [](const CommandArgs &args) {
                                args.expect(0, 1);
                                // With no argument, or with "all", every player stops; otherwise
                                // the number must lie between 1 and 1 << 30.
                                const bool all = !args.has(0) || args.text(0) == QLatin1String("all");
                                const int id = all ? 0 : args.integer(0, 1, 1 << 30);
                                QJsonArray ids;
                                QMutexLocker lock(&playersMutex());
                                // An unknown number fails before anything is erased, instead of
                                // answering an empty list.
                                if (!all && !players().count(id))
                                    args.fail(QStringLiteral("no player %1").arg(id));
                                for (auto it = players().begin(); it != players().end();) {
                                    if (all || it->first == id) {
                                        ids.append(it->first);
                                        it = players().erase(it);
                                    } else {
                                        ++it;
                                    }
                                }
                                return QJsonObject{{QStringLiteral("stopped"), ids}};
                            }};

const Registration playersList{"players", "", "the application players: number, endpoint, what, and whether it still plays",
                               [](const CommandArgs &args) {
                                   args.expect(0, 0);
                                   QJsonArray out;
                                   QMutexLocker lock(&playersMutex());
                                   // Finished players stay listed, with finished true, until the
                                   // next start clears them or play-stop removes them.
                                   for (const auto &[id, playing] : players())
                                       out.append(QJsonObject{{QStringLiteral("player"), id},
                                                              {QStringLiteral("endpoint"), playing.endpointId},
                                                              {QStringLiteral("playing"), playing.what},
                                                              {QStringLiteral("finished"), playing.player->finished()}});
                                   return QJsonObject{{QStringLiteral("players"), out}};
                               }};

} // namespace
} // namespace sim::control
