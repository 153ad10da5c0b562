// What the benchmarks that speak to a WebSocket server share: connecting a client, and the
// percentiles of a set of round trips.
#pragma once

#include <QAbstractSocket>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <vector>

// Opens the client on 127.0.0.1:port and waits up to 10 s for the connection.
inline bool connectClient(QWebSocket &client, quint16 port)
{
    QEventLoop loop;
    QObject::connect(&client, &QWebSocket::connected, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    loop.exec();
    return client.state() == QAbstractSocket::ConnectedState;
}

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

// The 50th and 99th percentiles, in microseconds, of samples in nanoseconds (0 for none).
inline Percentiles percentiles(std::vector<qint64> samples)
{
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    const auto at = [&samples](double q) {
        const size_t i = std::min(samples.size() - 1, size_t(q * double(samples.size() - 1) + 0.5));
        return double(samples[i]) / 1000.0;
    };
    return {at(0.50), at(0.99)};
}
