// A signal spy for signals emitted on other threads: each emission is recorded on the spy's own
// thread (the test's), queued, so that the test reads only what its own thread wrote. QSignalSpy
// records on the emitting thread, which races with the test reading it.
#pragma once

#include <QList>
#include <QObject>
#include <QVariant>

class QueuedSpy : public QObject, public QList<QList<QVariant>> {
public:
    template <class Sender, class... Args>
    QueuedSpy(const Sender *sender, void (Sender::*signal)(Args...))
    {
        connect(sender, signal, this, [this](Args... args) { append(QList<QVariant>{QVariant::fromValue(args)...}); },
                Qt::QueuedConnection);
    }
};
