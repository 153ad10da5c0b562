/*
 * Turns an output's added, mute and gain fields into a volume for its player and into the list of
 * players that a block goes to, then delivers the block by queued calls. Nothing here locks, owns
 * or deletes anything.
 */
#include "playeroutput.h"

#include "wasapiaudioplayer.h"

void PlayerOutput::pushGain() const
{
    // Example: gain 0.33 while unmuted pushes 0.33. While muted it pushes 0.0, and the stored gain
    // stays for the unmute.
    pushGain(mute ? 0.0 : gain);
}

void PlayerOutput::pushGain(double value) const
{
    // A null or already deleted player makes this a no-op. setVolume then clamps the float to the
    // range 0 to 1.
    if (player)
        player->setVolume(static_cast<float>(value));
}

bool PlayerOutput::playsTo(const QString &deviceName) const
{
    return player && player->getDeviceName() == deviceName;
}

void PlayerOutput::pushStreamingGain(bool onStreamEndpoint, double streamEndpointGain, bool streamEndpointMute) const
{
    if (onStreamEndpoint)
        pushGain((mute || streamEndpointMute) ? 0.0 : streamEndpointGain * gain);
    else
        pushGain();
}

bool PlayerOutput::takesStreamerBlocks() const
{
    return added && !mute && player;
}

QVector<QPointer<WASAPIAudioPlayer>> PlayerOutput::blockTargets(bool feedAudioOutput, bool streamerMode,
                                                               const PlayerOutput &audioOutput,
                                                               const PlayerOutput &personal,
                                                               const PlayerOutput &streaming)
{
    QVector<QPointer<WASAPIAudioPlayer>> targets;
    // The audio output ignores added and mute here. Only its pushed volume silences it, and the
    // block still goes to its player.
    if (feedAudioOutput && audioOutput.player)
        targets.append(audioOutput.player);
    if (streamerMode) {
        if (personal.takesStreamerBlocks())
            targets.append(personal.player);
        if (streaming.takesStreamerBlocks())
            targets.append(streaming.player);
    }
    return targets;
}

void PlayerOutput::play(const QVector<QPointer<WASAPIAudioPlayer>> &players, const QByteArray &block, int sampleRate,
                        int channels)
{
    for (const QPointer<WASAPIAudioPlayer> &target : players) {
        WASAPIAudioPlayer *player = target.data();
        if (!player)
            continue;
        // The player is the call's context: the call runs on its thread, and not at all once it is gone.
        QMetaObject::invokeMethod(
            player, [player, block, sampleRate, channels] { player->play(block, sampleRate, channels); },
            Qt::QueuedConnection);
    }
}
