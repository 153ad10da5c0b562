// The log file and its line format, the settings cache, and the logger object itself.
#include "testsupport.h"

#include "logger.h"
#include "messagehandler.h"
#include "qbreakpadhandler.h"

#include <QMutex>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <QDateTime>
#include <QThread>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// While it lives, the process may not write past `bytes` of a file, as on a full disk; the signal that
// would end it is ignored, so that the writes fail instead.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        m_ok = ::sigaction(SIGXFSZ, &ignore, &m_previousAction) == 0 && ::getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        m_ok = m_ok && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        ::sigaction(SIGXFSZ, &m_previousAction, nullptr);
    }
    bool isSet() const { return m_ok; }

private:
    bool m_ok = false;
    rlimit m_saved {};
    struct sigaction m_previousAction {};
};

// What the process writes to standard error meanwhile, in a file of its own.
class StandardErrorCapture {
public:
    StandardErrorCapture()
    {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~StandardErrorCapture() { restore(); }
    QByteArray text()
    {
        restore();
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};

} // namespace

class TstLogger : public QObject {
    Q_OBJECT

private:
    QString m_logFile;

    static QStringList logFiles()
    {
        return QDir(logFolderPath()).entryList({QStringLiteral("log-*.txt")}, QDir::Files, QDir::Name);
    }
    QByteArray logContents() const
    {
        QFile f(m_logFile);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Waits until the logger thread has written everything queued so far.
    void flushLogger()
    {
        QMetaObject::invokeMethod(&logger, [] {}, Qt::BlockingQueuedConnection);
    }
    // One line through a logger's slot on its thread, written when this returns. The wait is the test's
    // own, not a blocking queued call, whose hand-over inside Qt ThreadSanitizer cannot see.
    static void logThrough(Logger &own, const QString &line, bool endOfRun = false)
    {
        std::promise<void> done;
        QMetaObject::invokeMethod(
            &own,
            [&own, line, endOfRun, &done] {
                own.logMessage(line, endOfRun);
                done.set_value();
            },
            Qt::QueuedConnection);
        done.get_future().wait();
    }
    static QByteArray contentsOf(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // A line of `size` bytes that names its kind and number: "end 3 ....\r\n".
    static QString paddedLine(const char *kind, int i, int size = 100)
    {
        const QString start = QStringLiteral("%1 %2 ").arg(QLatin1String(kind)).arg(i);
        return start + QString(size - 2 - start.size(), QLatin1Char('.')) + QStringLiteral("\r\n");
    }
    // The logger's own lines, as they stand after the stamp.
    static bool isOwnLine(const QString &line, const QString &text)
    {
        static const QRegularExpression stamp(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] Warning: "));
        const QRegularExpressionMatch m = stamp.match(line);
        return m.hasMatch() && line.mid(m.capturedLength()) == text;
    }
    static QString capReached(qint64 cap)
    {
        return QStringLiteral("the log file has reached its cap of %1 bytes; later lines are left out and counted, "
                              "except those of the program's end")
            .arg(cap);
    }

private slots:
    void initTestCase()
    {
        // Nothing reaches the log before the switch is on: no folder, no file, no cache.
        qInstallMessageHandler(messageHandler);
        qInfo() << "dropped before the switch";
        flushLogger();
        QVERIFY(!QDir(logFolderPath()).exists());
        QVERIFY(!QFile::exists(dataFolderPath() + QStringLiteral("cache.ini")));

        const QDateTime before = QDateTime::currentDateTime();
        setLoggingEnabled(true);
        qDebug() << "first message";
        flushLogger();
        const QDateTime after = QDateTime::currentDateTime();

        const QStringList files = logFiles();
        QCOMPARE(files.size(), 1);
        m_logFile = logFolderPath() + files.first();
        const QDateTime stamp =
            QDateTime::fromString(files.first().mid(4, 19), QStringLiteral("yyyy-MM-dd-hh-mm-ss"));
        QVERIFY(stamp.isValid());
        QVERIFY(stamp >= before.addMSecs(-before.time().msec()) && stamp <= after);
        QVERIFY(logFolderPath().startsWith(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)));
        QVERIFY(m_logFile.startsWith(testsupport::rootFolder()));
    }

    void cacheHoldsLogoIndex()
    {
        QSettings cache(dataFolderPath() + QStringLiteral("cache.ini"), QSettings::IniFormat);
        QCOMPARE(cache.value(QStringLiteral("Logo/index")).toInt(), 2);
        QCOMPARE(cache.allKeys(), QStringList{QStringLiteral("Logo/index")});
    }

    void lineFormat_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("word");
        QTest::newRow("debug") << int(QtDebugMsg) << "Debug:";
        QTest::newRow("info") << int(QtInfoMsg) << "Info:";
        QTest::newRow("warning") << int(QtWarningMsg) << "Warning:";
        QTest::newRow("critical") << int(QtCriticalMsg) << "Critical:";
        QTest::newRow("fatal") << int(QtFatalMsg) << "Fatal:";
    }
    void lineFormat()
    {
        QFETCH(int, type);
        QFETCH(QString, word);
        const QString marker = QStringLiteral("line-%1").arg(QTest::currentDataTag());
        messageHandler(QtMsgType(type), QMessageLogContext(), marker);
        flushLogger();
        const QString text = QString::fromUtf8(logContents());
        const QRegularExpression re(QStringLiteral("\\[(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2})\\] ") +
                                    QRegularExpression::escape(word + QLatin1Char(' ') + marker) +
                                    QStringLiteral("\r\n"));
        const QRegularExpressionMatch m = re.match(text);
        QVERIFY2(m.hasMatch(), qPrintable(text));
        QVERIFY(QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss")).isValid());
    }

    // The stamp is the local time of the line, to the second, also when lines come many a second:
    // a line written after the clock's second has moved on carries the new second.
    void stampFollowsTheClock()
    {
        // Compared as text, in the line's own format: the local times of the lines and of the clock
        // read around them are written the same way.
        const QString format = QStringLiteral("yyyy-MM-dd hh:mm:ss");
        const auto stampOf = [this](const QString &marker) {
            const QRegularExpression re(QStringLiteral("\\[([^\\]]+)\\] Info: ") + QRegularExpression::escape(marker) +
                                        QStringLiteral("\r\n"));
            return re.match(QString::fromUtf8(logContents())).captured(1);
        };
        const QString before = QDateTime::currentDateTime().toString(format);
        for (int i = 0; i < 50; ++i)
            messageHandler(QtInfoMsg, QMessageLogContext(), QStringLiteral("burst-%1").arg(i));
        const qint64 afterSecond = QDateTime::currentSecsSinceEpoch();
        const QString after = QDateTime::fromSecsSinceEpoch(afterSecond).toString(format);
        flushLogger();
        const QString first = stampOf(QStringLiteral("burst-0"));
        const QString last = stampOf(QStringLiteral("burst-49"));
        QVERIFY2(first >= before && first <= last && last <= after, qPrintable(before + " " + first + " " + last + " " + after));

        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() > afterSecond, 5000);
        messageHandler(QtInfoMsg, QMessageLogContext(), QStringLiteral("next second"));
        flushLogger();
        QVERIFY(stampOf(QStringLiteral("next second")) != after);
    }

    // A crash on a thread that holds the log's lock: the dump callback, logging on the crash path,
    // gives up its lines instead of waiting for a lock that is never released, so the crash can end
    // the process. Other threads still wait for the lock as before.
    void crashPathDoesNotWaitForAHeldLock()
    {
        messageHandlerMutex().lock();
        std::atomic<bool> callbackDone{false};
        QThread *crashPath = QThread::create([&callbackDone] {
            dumpCallback(QStringLiteral("/dumps/held-lock"));
            callbackDone = true;
        });
        crashPath->start();
        const bool returned = crashPath->wait(10000);
        messageHandlerMutex().unlock();  // lets a hanging callback go on, so that the test can end
        crashPath->wait();
        delete crashPath;
        QVERIFY2(returned, "the dump callback waited for the held lock");
        QVERIFY(callbackDone);
        flushLogger();
        QVERIFY(!logContents().contains("held-lock"));

        // With the lock free, the callback's lines are logged.
        dumpCallback(QStringLiteral("/dumps/free-lock"));
        flushLogger();
        QVERIFY(logContents().contains("] Critical: Software dump callback!!! \"" +
                                       QDir::toNativeSeparators(QStringLiteral("/dumps/free-lock.dmp")).toUtf8() +
                                       "\"\r\n"));
        QVERIFY(logContents().contains("] Info: Freeing application resources...\r\n"));

        // The thread's own messages wait for the lock again once the callback is over.
        messageHandlerMutex().lock();
        QThread *ordinary = QThread::create([] { qInfo() << "waited for the lock"; });
        ordinary->start();
        const bool blocked = !ordinary->wait(300);
        messageHandlerMutex().unlock();
        QVERIFY(ordinary->wait(30000));
        QVERIFY(blocked);
        delete ordinary;
        flushLogger();
        QVERIFY(logContents().contains("] Info: waited for the lock\r\n"));
    }

    void streamQuotesStrings()
    {
        qInfo() << "Name" << QStringLiteral("a \"b\"") << 7;
        flushLogger();
        QVERIFY(logContents().contains("] Info: Name \"a \\\"b\\\"\" 7\r\n"));
    }

    void droppedTexts_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("logged");
        QTest::newRow("iCCP") << int(QtWarningMsg) << "libpng warning: iCCP: known incorrect sRGB profile" << false;
        QTest::newRow("profile matches")
            << int(QtWarningMsg) << "libpng warning: profile matches sRGB but writing iCCP instead" << false;
        QTest::newRow("known incorrect") << int(QtDebugMsg) << "libpng warning: known incorrect sRGB profile" << false;
        QTest::newRow("websocket with level word")
            << int(QtCriticalMsg) << "Critical: WebSocket is already in CLOSING or CLOSED state." << false;
        QTest::newRow("trailing blank") << int(QtWarningMsg) << "libpng warning: known incorrect sRGB profile " << true;
        QTest::newRow("websocket alone")
            << int(QtCriticalMsg) << "WebSocket is already in CLOSING or CLOSED state." << true;
        QTest::newRow("other case") << int(QtWarningMsg) << "LIBPNG WARNING: known incorrect sRGB profile" << true;
    }
    void droppedTexts()
    {
        QFETCH(int, type);
        QFETCH(QString, text);
        QFETCH(bool, logged);
        const QByteArray before = logContents();
        messageHandler(QtMsgType(type), QMessageLogContext(), text);
        // A marker after it shows the handler has run and the logger has caught up.
        messageHandler(QtDebugMsg, QMessageLogContext(), QStringLiteral("after"));
        flushLogger();
        const QByteArray added = logContents().mid(before.size());
        QCOMPARE(added.contains((QLatin1Char(' ') + text + QStringLiteral("\r\n")).toUtf8()), logged);
        QVERIFY(added.endsWith("Debug: after\r\n"));
    }

    void oneFilePerRun()
    {
        messageHandler(QtInfoMsg, QMessageLogContext(), QStringLiteral("still the same file"));
        flushLogger();
        QCOMPARE(logFiles().size(), 1);
    }

    void linesFromManyThreadsStayWhole()
    {
        QVector<QThread *> threads;
        for (int t = 0; t < 4; ++t) {
            threads << QThread::create([t] {
                for (int i = 0; i < 200; ++i)
                    qDebug() << "thread" << t << "line" << i;
            });
            threads.last()->start();
        }
        for (QThread *t : threads) {
            QVERIFY(t->wait(30000));
            delete t;
        }
        flushLogger();
        const QList<QByteArray> lines = logContents().split('\n');
        int counted = 0;
        const QRegularExpression re(QStringLiteral("^\\[[^\\]]+\\] Debug: thread \\d line \\d+\r$"));
        for (const QByteArray &l : lines) {
            if (l.contains("Debug: thread ")) {
                QVERIFY2(re.match(QString::fromUtf8(l)).hasMatch(), l.constData());
                ++counted;
            }
        }
        QCOMPARE(counted, 800);
    }

    // A writer that falls behind: a thread that logs more lines than may wait for the writer waits for
    // room, holding no lock, until the writer goes on. The crash path, the audio threads and the writer's
    // own thread never wait for room (the writer is the one that makes it), and every line reaches the
    // file, in order.
    void linesWaitForRoomWhileTheWriterIsBehind()
    {
        struct Gate {
            std::mutex mutex;
            std::condition_variable changed;
            bool reached = false;
            bool open = false;
        } gate;
        std::atomic<int> logged{0};
        std::atomic<int> seenByWriter{-1};
        // The writer is held until the gate opens; then it notes how many lines the thread below has
        // got in, and logs a line of its own while the queue is full.
        QMetaObject::invokeMethod(
            &logger,
            [&] {
                std::unique_lock<std::mutex> lock(gate.mutex);
                gate.reached = true;
                gate.changed.notify_all();
                gate.changed.wait(lock, [&] { return gate.open; });
                lock.unlock();
                seenByWriter = logged.load();
                qInfo() << "from the writer's thread";
            },
            Qt::QueuedConnection);
        {
            std::unique_lock<std::mutex> lock(gate.mutex);
            QVERIFY(gate.changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate.reached; }));
        }
        const int lines = kMaxQueuedLogLines + 100;
        QThread *producer = QThread::create([&logged, lines] {
            for (int i = 0; i < lines; ++i) {
                qInfo() << "queued line" << i;
                ++logged;
            }
        });
        producer->start();
        QTRY_VERIFY_WITH_TIMEOUT(logged >= kMaxQueuedLogLines, 60000);
        QThread *crashPath = QThread::create([] { dumpCallback(QStringLiteral("/dumps/full-queue")); });
        crashPath->start();
        const bool crashPathReturned = crashPath->wait(30000);
        // An audio thread's line (they run at time-critical priority) does not wait either.
        QThread *audio = QThread::create([] { qInfo() << "from an audio thread"; });
        audio->start(QThread::TimeCriticalPriority);
        const bool audioReturned = audio->wait(30000);
        {
            std::lock_guard<std::mutex> lock(gate.mutex);
            gate.open = true;
        }
        gate.changed.notify_all();
        const bool producerDone = producer->wait(60000);
        crashPath->wait();
        audio->wait();
        producer->wait();
        delete crashPath;
        delete audio;
        delete producer;
        QVERIFY2(crashPathReturned, "the crash path waited for room");
        QVERIFY2(audioReturned, "an audio thread waited for room");
        QVERIFY(producerDone);
        // The thread got in exactly as many lines as may wait, and waited there for the writer.
        QCOMPARE(seenByWriter.load(), kMaxQueuedLogLines);

        flushLogger();
        const QByteArray text = logContents();
        qsizetype at = 0;
        for (int i = 0; i < lines; ++i) {
            const QByteArray line = "] Info: queued line " + QByteArray::number(i) + "\r\n";
            at = text.indexOf(line, at);
            QVERIFY2(at >= 0, line.constData());
        }
        QVERIFY(text.contains("] Info: from the writer's thread\r\n"));
        QVERIFY(text.contains("] Info: from an audio thread\r\n"));
        QVERIFY(text.contains("] Critical: Software dump callback!!! \"" +
                              QDir::toNativeSeparators(QStringLiteral("/dumps/full-queue.dmp")).toUtf8() + "\"\r\n"));
    }

    // The logger object on its own, with files of its own.
    void openTruncatesAndFlushesEachLine()
    {
        const QString path = testsupport::rootFolder() + QStringLiteral("/own.txt");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("old content that must go\r\n");
        }
        Logger own;
        QCOMPARE(own.openLogFile(path), 0);
        QVERIFY(own.isOpen());
        QCOMPARE(QFileInfo(path).size(), 0);
        // Opening the same name again keeps the file as it is.
        logThrough(own, QStringLiteral("one\r\n"));
        QCOMPARE(own.openLogFile(path), 0);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("one\r\n"));
        logThrough(own, QStringLiteral("zwei – 二\r\n"));
        // On disk as soon as logMessage returned, as UTF-8 without a byte-order mark.
        QCOMPARE(f.readAll(), QStringLiteral("zwei – 二\r\n").toUtf8());
    }

    void openAnotherNameSwitchesFiles()
    {
        const QString one = testsupport::rootFolder() + QStringLiteral("/one.txt");
        const QString two = testsupport::rootFolder() + QStringLiteral("/two.txt");
        Logger own;
        QCOMPARE(own.openLogFile(one), 0);
        logThrough(own, QStringLiteral("a\r\n"));
        QCOMPARE(own.openLogFile(two), 0);
        logThrough(own, QStringLiteral("b\r\n"));
        QFile f1(one), f2(two);
        QVERIFY(f1.open(QIODevice::ReadOnly) && f2.open(QIODevice::ReadOnly));
        QCOMPARE(f1.readAll(), QByteArray("a\r\n"));
        QCOMPARE(f2.readAll(), QByteArray("b\r\n"));
    }

    void openFailureLeavesFileClosed()
    {
        Logger own;
        QCOMPARE(own.openLogFile(testsupport::rootFolder() + QStringLiteral("/missing-folder/log.txt")), -2);
        QVERIFY(!own.isOpen());
        logThrough(own, QStringLiteral("x"));
        QVERIFY(!QFile::exists(testsupport::rootFolder() + QStringLiteral("/missing-folder/log.txt")));
    }

    // Past its cap the file takes no more ordinary lines: a line says the cap is reached, the lines after
    // it are counted, and a line of the program's end goes into the reserve, after one that says how
    // many lines were left out; once the reserve is full too, nothing more is written.
    void capLeavesOutLinesButKeepsAReserveForTheEnd()
    {
        const QString path = testsupport::rootFolder() + QStringLiteral("/capped.txt");
        Logger own;
        QCOMPARE(own.openLogFile(path), 0);
        const qint64 cap = 1000;
        const qint64 reserve = 600;
        own.setFileLimits(cap, reserve);
        // Lines of 100 bytes: ten fill the file up to its cap.
        for (int i = 0; i < 13; ++i)
            logThrough(own, paddedLine("ordinary", i));
        for (int i = 0; i < 10; ++i)
            logThrough(own, paddedLine("end", i), true);
        logThrough(own, paddedLine("ordinary", 13));

        const QByteArray bytes = contentsOf(path);
        QVERIFY2(bytes.size() <= cap + reserve, qPrintable(QString::number(bytes.size())));
        const QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"));
        QVERIFY2(lines.size() > 13, qPrintable(QString::fromUtf8(bytes)));
        for (int i = 0; i < 10; ++i)
            QCOMPARE(lines[i] + QStringLiteral("\r\n"), paddedLine("ordinary", i));
        QVERIFY2(isOwnLine(lines[10], capReached(1000)),
                 qPrintable(lines[10]));
        QVERIFY2(isOwnLine(lines[11], QStringLiteral("the log file's cap left out 3 lines")),
                 qPrintable(lines[11]));
        // Then the end's lines in order, as many as the reserve holds: the next would not have fitted.
        int ends = 0;
        while (12 + ends < lines.size() - 1 && lines[12 + ends] + QStringLiteral("\r\n") == paddedLine("end", ends))
            ++ends;
        QCOMPARE(12 + ends, lines.size() - 1);
        QVERIFY(lines.last().isEmpty());
        QVERIFY(ends >= 1 && ends < 10);
        QVERIFY2(bytes.size() + 100 > cap + reserve, qPrintable(QString::number(bytes.size())));
    }

    // A disk that refuses the log's lines (here a file-size limit the test sets, as a full disk would): a
    // line that went in only in part is taken back, and once lines go in again one line first says how
    // many could not be written.
    void refusedLinesAreCountedOnceTheDiskTakesThemAgain()
    {
        const QString path = testsupport::rootFolder() + QStringLiteral("/refused.txt");
        Logger own;
        QCOMPARE(own.openLogFile(path), 0);
        logThrough(own, QStringLiteral("first\r\n"));
        {
            const FileSizeLimit full(12);
            QVERIFY(full.isSet());
            logThrough(own, QStringLiteral("refused 1\r\n"));  // 5 of its bytes would fit
            logThrough(own, QStringLiteral("refused 2\r\n"));
            logThrough(own, QStringLiteral("refused 3\r\n"), true);
            QCOMPARE(QFileInfo(path).size(), 7);
        }
        logThrough(own, QStringLiteral("after\r\n"));
        const QStringList lines = QString::fromUtf8(contentsOf(path)).split(QStringLiteral("\r\n"));
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], QStringLiteral("first"));
        QVERIFY2(isOwnLine(lines[1], QStringLiteral("3 lines could not be written to the log file")),
                 qPrintable(lines[1]));
        QCOMPARE(lines[2], QStringLiteral("after"));
        QVERIFY(lines[3].isEmpty());
    }

    // The cap reached while the disk refuses: the line saying so is written once the disk takes lines
    // again, and the lines meanwhile count as left out by the cap, not as lines the disk refused.
    void capReachedWhileTheDiskRefuses()
    {
        const QString path = testsupport::rootFolder() + QStringLiteral("/capped-full.txt");
        Logger own;
        QCOMPARE(own.openLogFile(path), 0);
        own.setFileLimits(1000, 600);
        for (int i = 0; i < 9; ++i)
            logThrough(own, paddedLine("ordinary", i));
        {
            const FileSizeLimit full(900);
            QVERIFY(full.isSet());
            logThrough(own, paddedLine("past the cap", 9, 200));
            logThrough(own, paddedLine("ordinary", 10));
        }
        logThrough(own, paddedLine("ordinary", 11));
        logThrough(own, paddedLine("end", 0), true);

        const QStringList lines = QString::fromUtf8(contentsOf(path)).split(QStringLiteral("\r\n"));
        QCOMPARE(lines.size(), 13);
        for (int i = 0; i < 9; ++i)
            QCOMPARE(lines[i] + QStringLiteral("\r\n"), paddedLine("ordinary", i));
        QVERIFY2(isOwnLine(lines[9], capReached(1000)),
                 qPrintable(lines[9]));
        QVERIFY2(isOwnLine(lines[10], QStringLiteral("the log file's cap left out 3 lines")),
                 qPrintable(lines[10]));
        QCOMPARE(lines[11] + QStringLiteral("\r\n"), paddedLine("end", 0));
        QVERIFY(lines[12].isEmpty());
    }

    // A fatal message ends the program, so it also goes to standard error: when it is logged, alone;
    // when it reaches no log (logging off), after the warnings and criticals of its own thread that
    // reached none either, which usually say why.
    void fatalMessageAlsoReachesStandardError()
    {
        StandardErrorCapture errors;
        messageHandler(QtFatalMsg, QMessageLogContext(), QStringLiteral("fatal while logged"));
        setLoggingEnabled(false);
        qWarning() << "why it failed";
        QThread *other = QThread::create([] { qWarning() << "from another thread"; });
        other->start();
        QVERIFY(other->wait(30000));
        delete other;
        qInfo() << "an info line";
        messageHandler(QtFatalMsg, QMessageLogContext(), QStringLiteral("fatal while not logged"));
        setLoggingEnabled(true);
        const QByteArray text = errors.text();
        QVERIFY2(text.startsWith("fatal while logged\n") && text.endsWith("\nwhy it failed\nfatal while not logged\n"),
                 text.constData());
        QVERIFY(!text.contains("another thread"));
        QVERIFY(!text.contains("info line"));
        flushLogger();
        QVERIFY(logContents().contains("] Fatal: fatal while logged\r\n"));
        QVERIFY(!logContents().contains("fatal while not logged"));
    }

    void switchOffDropsAgain()
    {
        const QByteArray before = logContents();
        setLoggingEnabled(false);
        qWarning() << "while off";
        setLoggingEnabled(true);
        qWarning() << "back on";
        flushLogger();
        const QByteArray added = logContents().mid(before.size());
        QVERIFY(!added.contains("while off"));
        QVERIFY(added.contains("Warning: back on\r\n"));
    }

    // The program's own log past its cap: the crash path's lines, and every line once the program has
    // begun to end, go into the reserve. Last, as it leaves the log past its cap and at the run's end.
    void theEndOfTheRunGoesPastTheCap()
    {
        flushLogger();
        const qsizetype before = logContents().size();
        logger.setFileLimits(before, kLogFileReserveBytes);
        qInfo() << "left out past the cap";
        dumpCallback(QStringLiteral("/dumps/past-the-cap"));
        qInfo() << "left out again";
        markEndOfRun();
        qInfo() << "About to quit - begin";
        flushLogger();
        const QStringList lines = QString::fromUtf8(logContents().mid(before)).split(QStringLiteral("\r\n"));
        QCOMPARE(lines.size(), 7);
        QVERIFY2(isOwnLine(lines[0], capReached(before)),
                 qPrintable(lines[0]));
        QVERIFY2(isOwnLine(lines[1], QStringLiteral("the log file's cap left out 1 line")),
                 qPrintable(lines[1]));
        QVERIFY2(lines[2].endsWith(QStringLiteral("] Critical: Software dump callback!!! \"") +
                                   QDir::toNativeSeparators(QStringLiteral("/dumps/past-the-cap.dmp")) +
                                   QLatin1Char('"')),
                 qPrintable(lines[2]));
        QVERIFY(lines[3].endsWith(QStringLiteral("] Info: Freeing application resources...")));
        QVERIFY2(isOwnLine(lines[4], QStringLiteral("the log file's cap left out 1 line")),
                 qPrintable(lines[4]));
        QVERIFY(lines[5].endsWith(QStringLiteral("] Info: About to quit - begin")));
        QVERIFY(lines[6].isEmpty());
    }
};

LUMEKO_TEST_MAIN(TstLogger)
#include "tst_logger.moc"
