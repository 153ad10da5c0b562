// The floor for the start-up benchmark: a bare Qt program that only opens a QWebSocketServer on
// 127.0.0.1 at the port given (24925 by default) and waits to be stopped.
#include <QCoreApplication>
#include <QHostAddress>
#include <QWebSocketServer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const quint16 port = argc > 1 ? quint16(QString::fromLocal8Bit(argv[1]).toUInt()) : quint16(24925);
    QWebSocketServer server(QStringLiteral("bare"), QWebSocketServer::NonSecureMode);
    if (!server.listen(QHostAddress::LocalHost, port)) {
        std::fprintf(stderr, "bench_startup_bare: cannot listen on %u\n", unsigned(port));
        return 1;
    }
    return app.exec();
}
