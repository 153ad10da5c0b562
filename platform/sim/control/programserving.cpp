// Says on standard output, once, where the controller serves its clients: "lumekoMixwarden: serving
// ws://127.0.0.1:<port>", when its protocol server listens, on port 24925 or on the random port it
// falls back to while another program holds that one. Without it the port is only in the log file.
// And on standard error, once, when a client's "quitApp" ends the program: "lumekoMixwarden: quitApp,
// the program quits", as a signal's quit is said there.
//
// The program logs "WebSocket server listening with port <port>" right when the server listens, with
// the port it took, and at no other time, and "onQuitApp() :" when it takes "quitApp"; this file sees
// those lines on their way to the program's own message handler, which is installed before the
// application object exists and to which every message goes on unchanged.
#include <QCoreApplication>
#include <QRegularExpression>
#include <QString>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

QtMessageHandler s_programHandler = nullptr;
std::atomic<bool> s_handlerKnown{false};  // s_programHandler is set
std::atomic<bool> s_said{false};
std::atomic<bool> s_quitSaid{false};

void sayWhereItServes(const QString &message)
{
    static const QString prefix = QStringLiteral("WebSocket server listening with port ");
    if (!message.startsWith(prefix) || s_said.load(std::memory_order_relaxed))
        return;
    static const QRegularExpression listening(QStringLiteral("^WebSocket server listening with port (\\d+)$"));
    const QRegularExpressionMatch m = listening.match(message);
    if (!m.hasMatch() || s_said.exchange(true))
        return;
    std::fprintf(stdout, "lumekoMixwarden: serving ws://127.0.0.1:%s\n", qPrintable(m.captured(1)));
    std::fflush(stdout);
}

void sayQuitApp(const QString &message)
{
    if (message != QLatin1String("onQuitApp() :") || s_quitSaid.exchange(true))
        return;
    std::fprintf(stderr, "lumekoMixwarden: quitApp, the program quits\n");
    std::fflush(stderr);
}

void watchingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The thread that installed this handler notes the one it replaced next, logging nothing in between.
    while (!s_handlerKnown.load(std::memory_order_acquire))
        std::this_thread::yield();
    if (s_programHandler)
        s_programHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    if (type == QtInfoMsg) {
        sayWhereItServes(message);
        sayQuitApp(message);
    }
}

void watchTheServer()
{
    s_programHandler = qInstallMessageHandler(watchingHandler);
    s_handlerKnown.store(true, std::memory_order_release);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(watchTheServer)
