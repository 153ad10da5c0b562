// One output of an audio source (a reader thread, the microphone capturer): the player that it
// feeds, whether it is added, its gain and its mute. The source keeps one per player, guards them
// with its own players mutex, and pushes each gain to the player by these rules. The source never
// owns or deletes a player.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QVector>

class WASAPIAudioPlayer;

class PlayerOutput {
public:
    explicit PlayerOutput(bool added = true) : added(added) {}

    QPointer<WASAPIAudioPlayer> player;
    bool added;
    double gain = 1.0;
    bool mute = false;

    // The mute rule: the player plays at the output's gain, or at 0 while the output is muted.
    void pushGain() const;
    // The given gain as it is, whatever the mute; nothing without a player.
    void pushGain(double value) const;

    // Whether the output has a player and that player plays to the endpoint named deviceName.
    bool playsTo(const QString &deviceName) const;
    // The rule of a streaming output whose player plays to the Stream endpoint: that endpoint's own
    // mute and gain apply on top of the output's. Any other endpoint: the mute rule alone.
    void pushStreamingGain(bool onStreamEndpoint, double streamEndpointGain, bool streamEndpointMute) const;

    // Whether the output takes blocks in streamer mode: it is added, not muted and has a player.
    bool takesStreamerBlocks() const;

    // The players that one block goes to: the audio output's player when feedAudioOutput is set,
    // then, when streamerMode is set, the personal and the streaming output's while each takes
    // streamer blocks, in that order.
    static QVector<QPointer<WASAPIAudioPlayer>> blockTargets(bool feedAudioOutput, bool streamerMode,
                                                            const PlayerOutput &audioOutput,
                                                            const PlayerOutput &personal,
                                                            const PlayerOutput &streaming);
    // Hands the block to every player still alive by a queued call of WASAPIAudioPlayer::play, which
    // runs on the player's own thread; the block is shared, not copied, between the players. A
    // player deleted before its call runs drops the call.
    static void play(const QVector<QPointer<WASAPIAudioPlayer>> &players, const QByteArray &block, int sampleRate,
                     int channels);
};
