// Shared set-up of the test programs: every test runs headless, in its own temporary application-data,
// runtime and temp folders, never the user's.
#pragma once

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>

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

} // namespace testsupport

// Like QTEST_MAIN, with the environment above and the program's application identity.
#define LUMEKO_TEST_MAIN(TestClass)                                                                                \
    int main(int argc, char **argv)                                                                                \
    {                                                                                                              \
        testsupport::prepareEnvironment();                                                                         \
        QCoreApplication::setOrganizationName(QStringLiteral("lumeko"));                                           \
        QCoreApplication::setApplicationName(QStringLiteral("Mixwarden"));                                        \
        QApplication app(argc, argv);                                                                              \
        TestClass test;                                                                                            \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                 \
        return QTest::qExec(&test, argc, argv);                                                                    \
    }
