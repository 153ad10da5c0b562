// Any text frame a client can send, through the request dispatcher of a server that is not listening
// (no client, so answers are dropped). Besides the sanitizers' checks: no volume or step that reaches
// a request signal may be a wrapped-around negative number.
#include "websocketserver.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

QCoreApplication *g_app = nullptr;
WebSocketServer *g_server = nullptr;

void checkLevel(uint value)
{
    if (value > uint(INT_MAX))
        std::abort();
}

void watchLevels(WebSocketServer *server)
{
    const auto level3 = [](const QString &, const QString &, uint value) { checkLevel(value); };
    QObject::connect(server, &WebSocketServer::sigSetDeviceVolume, level3);
    QObject::connect(server, &WebSocketServer::sigSetInputDeviceVolume, level3);
    QObject::connect(server, &WebSocketServer::sigSetOutputDeviceVolume, level3);
    QObject::connect(server, &WebSocketServer::sigIncreaseDeviceVolume, level3);
    QObject::connect(server, &WebSocketServer::sigDecreaseDeviceVolume, level3);
    QObject::connect(server, &WebSocketServer::sigSetPersonalSynthesizerDeviceVolume, level3);
    QObject::connect(server, &WebSocketServer::sigSetStreamingSynthesizerDeviceVolume, level3);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    g_app = new QCoreApplication(*argc, *argv);
    // The dispatcher logs nothing; keep whatever else Qt says off the fuzzer's output.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    g_server = new WebSocketServer;
    watchLevels(g_server);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString frame = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    QMetaObject::invokeMethod(g_server, "onTextMessageReceived", Qt::DirectConnection, Q_ARG(QString, frame));
    // Deferred answers (the machine identifier) run too.
    QCoreApplication::processEvents();
    return 0;
}
