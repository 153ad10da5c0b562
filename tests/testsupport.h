// Shared set-up of the test programs: every test runs headless, in its own temporary application-data,
// runtime and temp folders, never the user's.
#pragma once

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace testsupport {

// The folder the test's environment points at: data/ (XDG_DATA_HOME), run/ (XDG_RUNTIME_DIR), tmp/ (TMPDIR).
inline QString &rootFolder()
{
    static QString root;
    return root;
}

inline void prepareEnvironment()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/lumeko-test-XXXXXX"));
    rootFolder() = dir.path();
    for (const char *sub : {"data", "run", "tmp"})
        QDir().mkpath(dir.path() + QLatin1Char('/') + QLatin1String(sub));
    QFile::setPermissions(dir.path() + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                    QFileDevice::ExeOwner);
    qputenv("XDG_DATA_HOME", (dir.path() + QStringLiteral("/data")).toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", (dir.path() + QStringLiteral("/run")).toLocal8Bit());
    qputenv("TMPDIR", (dir.path() + QStringLiteral("/tmp")).toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// QtTest's message handler reads the current test function and data row, which the test's thread
// changes without a lock: a message from another thread (an audio thread, a sink's thread) while a
// data row or a function ends reads what was just freed. So only the test's own thread, and a fatal
// message, reach QtTest's handler; other threads' messages go straight to standard output, in
// QtTest's form without the function's name.
inline QtMessageHandler &qtTestHandler()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

inline void testLogHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QCoreApplication *app = QCoreApplication::instance();
    if (type == QtFatalMsg || !app || QThread::currentThread() == app->thread()) {
        if (const QtMessageHandler handler = qtTestHandler())
            handler(type, context, message);
        return;
    }
    const char *level = "QDEBUG   ";
    switch (type) {
    case QtInfoMsg: level = "QINFO    "; break;
    case QtWarningMsg: level = "QWARN    "; break;
    case QtCriticalMsg: level = "QCRITICAL"; break;
    default: break;
    }
    const QByteArray line = QByteArray(level) + ": (another thread) " + message.toLocal8Bit() + '\n';
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

// After QTest::qInit, which installs QtTest's handler.
inline void installTestLogHandler()
{
    qtTestHandler() = qInstallMessageHandler(testLogHandler);
}

} // namespace testsupport

// Like QTEST_MAIN, with the environment above, the program's application identity and the guarded
// message handler.
#define LUMEKO_TEST_MAIN(TestClass)                                                                                \
    int main(int argc, char **argv)                                                                                \
    {                                                                                                              \
        testsupport::prepareEnvironment();                                                                         \
        QCoreApplication::setOrganizationName(QStringLiteral("lumeko"));                                           \
        QCoreApplication::setApplicationName(QStringLiteral("Mixwarden"));                                        \
        QApplication app(argc, argv);                                                                              \
        TestClass test;                                                                                            \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                 \
        QTest::qInit(&test, argc, argv);                                                                           \
        testsupport::installTestLogHandler();                                                                      \
        const int result = QTest::qRun();                                                                          \
        QTest::qCleanup();                                                                                         \
        return result;                                                                                             \
    }
