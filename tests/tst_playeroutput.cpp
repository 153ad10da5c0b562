// The outputs of the reader thread and the microphone capturer: which players one block goes to in
// each mode, with the added flags, the mutes and players that are gone.
#include "playeroutput.h"
#include "testsupport.h"
#include "wasapiaudioplayer.h"

#include <memory>

class tst_PlayerOutput : public QObject {
    Q_OBJECT

private slots:
    void blockTargets_data()
    {
        // Each row gives the mode flags, the mute and added flags of the audio, personal and
        // streaming outputs, and a comma-separated list of outputs whose player is deleted before
        // the call.
        QTest::addColumn<bool>("feedAudioOutput");
        QTest::addColumn<bool>("streamerMode");
        QTest::addColumn<bool>("audioOutputMuted");
        QTest::addColumn<bool>("personalAdded");
        QTest::addColumn<bool>("personalMuted");
        QTest::addColumn<bool>("streamingAdded");
        QTest::addColumn<bool>("streamingMuted");
        QTest::addColumn<QString>("gone");      // outputs whose player no longer exists
        QTest::addColumn<QString>("expected");  // the players the block goes to, in order
        // The reader in normal mode, and the capturer in normal mode.
        QTest::newRow("audio output alone") << true << false << false << true << false << true << false << ""
                                            << "audio";
        // Feeding the audio output ignores its mute flag, while in streamer mode a muted personal
        // or streaming output is left out.
        QTest::newRow("muted audio output still takes blocks")
            << true << false << true << true << false << true << false << "" << "audio";
        QTest::newRow("audio output gone") << true << false << false << true << false << true << false << "audio"
                                           << "";
        // The reader in streamer mode.
        QTest::newRow("streamer outputs") << false << true << false << true << false << true << false << ""
                                          << "personal,streaming";
        // Muting one streamer output drops only that output; the other still receives the block.
        QTest::newRow("personal muted") << false << true << false << true << true << true << false << ""
                                        << "streaming";
        QTest::newRow("personal not added") << false << true << false << false << false << true << false << ""
                                            << "streaming";
        QTest::newRow("streaming muted") << false << true << false << true << false << true << true << ""
                                         << "personal";
        QTest::newRow("streaming not added") << false << true << false << true << false << false << false << ""
                                             << "personal";
        // A deleted player yields no target even though its output is added and unmuted.
        QTest::newRow("streaming gone") << false << true << false << true << false << true << false << "streaming"
                                        << "personal";
        // The capturer in streamer mode: the feed first.
        QTest::newRow("feed and streamer outputs") << true << true << true << true << false << true << false << ""
                                                   << "audio,personal,streaming";
        // With feeding on and neither streamer output added, only the audio output remains.
        QTest::newRow("feed, nothing added") << true << true << false << false << false << false << false << ""
                                             << "audio";
        // The reader in any other mode.
        QTest::newRow("no mode") << false << false << false << true << false << true << false << "" << "";
    }
    void blockTargets()
    {
        QFETCH(bool, feedAudioOutput);
        QFETCH(bool, streamerMode);
        QFETCH(bool, audioOutputMuted);
        QFETCH(bool, personalAdded);
        QFETCH(bool, personalMuted);
        QFETCH(bool, streamingAdded);
        QFETCH(bool, streamingMuted);
        QFETCH(QString, gone);
        QFETCH(QString, expected);

        // The position of each name matches the index in players and outputs, so names from the
        // gone column and returned pointers map back through it.
        const QStringList names = {QStringLiteral("audio"), QStringLiteral("personal"), QStringLiteral("streaming")};
        // The test owns the players, so reset in the gone loop destroys them while the outputs
        // still refer to them.
        std::unique_ptr<WASAPIAudioPlayer> players[3];
        // The audio output takes the default constructor, while the other two receive the row's
        // added flags.
        PlayerOutput outputs[3] = {PlayerOutput(), PlayerOutput(personalAdded), PlayerOutput(streamingAdded)};
        outputs[0].mute = audioOutputMuted;
        outputs[1].mute = personalMuted;
        outputs[2].mute = streamingMuted;
        for (int i = 0; i < 3; ++i) {
            players[i] = std::make_unique<WASAPIAudioPlayer>();
            outputs[i].player = players[i].get();
        }
        // SkipEmptyParts makes an empty gone column delete no players.
        for (const QString &name : gone.split(QLatin1Char(','), Qt::SkipEmptyParts))
            players[names.indexOf(name)].reset();

        QStringList got;
        // blockTargets hands back QPointers, which become null once their player is destroyed.
        for (const QPointer<WASAPIAudioPlayer> &player :
             PlayerOutput::blockTargets(feedAudioOutput, streamerMode, outputs[0], outputs[1], outputs[2])) {
            for (int i = 0; i < 3; ++i) {
                // Each target is matched to a name by address, and null targets add nothing, so
                // only living players can appear in got.
                if (player && player.data() == players[i].get())
                    got << names[i];
            }
        }
        // The joined string is compared as a whole, so both the order and the set of targets
        // count; an empty result must equal an empty expected string.
        QCOMPARE(got.join(QLatin1Char(',')), expected);
    }
};

LUMEKO_TEST_MAIN(tst_PlayerOutput)
#include "tst_playeroutput.moc"
