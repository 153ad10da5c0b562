// The crash handler wrapper, in process: the singleton, the dump folder, and the callback path
// (a dump written on request goes through the same callback as a crash).
#include "testsupport.h"

#include "qbreakpadhandler.h"

#include <QRegularExpression>
#include <QMutex>
#include <QSignalSpy>
#include <atomic>

namespace {
QStringList g_messages;
QMutex g_mutex;
void capture(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    QMutexLocker lock(&g_mutex);
    g_messages << QStringLiteral("%1 %2").arg(type == QtCriticalMsg ? "critical" : type == QtInfoMsg ? "info" : "other", text);
}
} // namespace

class TstBreakpadHandler : public QObject {
    Q_OBJECT

private slots:
    // Runs first, before any handler is installed.
    void folderThatCannotBeMadeInstallsNothing()
    {
        const QString file = testsupport::rootFolder() + QStringLiteral("/not-a-folder");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QBreakpadHandler::instance()->setDumpPath(file + QStringLiteral("/dumps"));
        QVERIFY(QBreakpadHandler::instance()->dumpPath().isEmpty());
        QVERIFY(!QBreakpadHandler::instance()->writeMinidump());
    }

    void instanceIsOneObjectAcrossThreads()
    {
        std::atomic<bool> go{false};
        QBreakpadHandler *seen[8] = {};
        QVector<QThread *> threads;
        for (int i = 0; i < 8; ++i) {
            threads << QThread::create([&, i] {
                while (!go)
                    QThread::yieldCurrentThread();
                seen[i] = QBreakpadHandler::instance();
            });
            threads.last()->start();
        }
        go = true;
        for (QThread *t : threads) {
            QVERIFY(t->wait(30000));
            delete t;
        }
        for (QBreakpadHandler *h : seen)
            QCOMPARE(h, QBreakpadHandler::instance());
        QVERIFY(QBreakpadHandler::instance());
    }

    void dumpGoesThroughTheCallback()
    {
        const QString folder = testsupport::rootFolder() + QStringLiteral("/dumps/");
        QBreakpadHandler *handler = QBreakpadHandler::instance();
        handler->setDumpPath(folder);
        QVERIFY(QDir(folder).exists());
        QCOMPARE(QDir::cleanPath(handler->dumpPath()), QDir::cleanPath(folder));

        qInstallMessageHandler(capture);
        QMetaObject::Connection c = connect(handler, &QBreakpadHandler::sigDumpCallBack, handler, dumpCallback,
                                            Qt::DirectConnection);
        QSignalSpy spy(handler, &QBreakpadHandler::sigDumpCallBack);
        QVERIFY(handler->writeMinidump());
        disconnect(c);
        qInstallMessageHandler(nullptr);

        QCOMPARE(spy.size(), 1);
        const QString name = spy.first().first().toString();
        // The folder, "/", and the identifier without ".dmp".
        QVERIFY2(!name.endsWith(QLatin1String(".dmp")), qPrintable(name));
        QVERIFY(QFile::exists(name + QStringLiteral(".dmp")));
        const QStringList dumps = QDir(folder).entryList({QStringLiteral("*.dmp")}, QDir::Files);
        QCOMPARE(dumps.size(), 1);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f-]{36}\\.dmp$")).match(dumps.first()).hasMatch());
        QCOMPARE(QFileInfo(name + QStringLiteral(".dmp")).canonicalFilePath(),
                 QFileInfo(folder + dumps.first()).canonicalFilePath());

        QMutexLocker lock(&g_mutex);
        const QString path = QDir::toNativeSeparators(name + QStringLiteral(".dmp"));
        QCOMPARE(g_messages, (QStringList{QStringLiteral("critical Software dump callback!!! \"%1\"").arg(path),
                                          QStringLiteral("info Freeing application resources...")}));
    }

    void relativePathIsTakenFromTheExecutableFolder()
    {
        // Run from somewhere else: the working directory must not matter.
        const QString previous = QDir::currentPath();
        QDir::setCurrent(testsupport::rootFolder());
        const QString relative = QStringLiteral("relative-dumps-%1").arg(QCoreApplication::applicationPid());
        QBreakpadHandler::instance()->setDumpPath(relative);
        QDir::setCurrent(previous);
        const QString expected = QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') + relative);
        QCOMPARE(QBreakpadHandler::instance()->dumpPath(), expected);
        QVERIFY(QDir(expected).exists());
        QVERIFY(!QDir(testsupport::rootFolder() + QLatin1Char('/') + relative).exists());
        QVERIFY(QDir(expected).removeRecursively());
    }
};

LUMEKO_TEST_MAIN(TstBreakpadHandler)
#include "tst_breakpadhandler.moc"
