// The single-instance server inside the running program: what a connecting second instance's
// bytes become, and how long and how much of a connection is held.
#include "testsupport.h"

#include "orvapplication.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <memory>
#include <vector>

class TstOrvApplication : public QObject {
    Q_OBJECT

private:
    OrvApplication *app() { return static_cast<OrvApplication *>(qApp); }
    QString m_name = QStringLiteral("lumeko-test-instance");

    // A connection that sends `marker` and closes, and the messages up to its own: whatever an
    // earlier connection that has closed already was going to give is among them.
    QList<QByteArray> messagesUpTo(QSignalSpy &spy, const QByteArray &marker)
    {
        QLocalSocket last;
        last.connectToServer(m_name);
        if (!last.waitForConnected(5000))
            return {};
        last.write(marker);
        last.disconnectFromServer();
        QList<QByteArray> out;
        if (!QTest::qWaitFor([&] { return !spy.isEmpty() && spy.last().first().toByteArray() == marker; }, 30000))
            return {"no marker"};
        for (const QList<QVariant> &emitted : qAsConst(spy))
            out << emitted.first().toByteArray();
        out.removeLast();
        return out;
    }

private slots:
    void initTestCase() { QCOMPARE(app()->initLocalServer(m_name), 0); }

    // What a connection sends, in one write or several, is one message when it closes; nothing, or
    // more than a message may have, is none, and the latter is dropped before it closes.
    void aConnectionIsOneMessageWhenItCloses_data()
    {
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<QList<QByteArray>>("messages");
        QTest::addColumn<bool>("dropped");
        const QByteArray most(OrvApplication::kMaxMessageBytes, 'a');
        QTest::newRow("one write") << QList<QByteArray>{"path;--x"} << QList<QByteArray>{"path;--x"} << false;
        QTest::newRow("two writes") << QList<QByteArray>{"first;", "part"} << QList<QByteArray>{"first;part"} << false;
        QTest::newRow("nothing") << QList<QByteArray>{} << QList<QByteArray>{} << false;
        QTest::newRow("the most a message has") << QList<QByteArray>{most.left(100), most.mid(100)}
                                                << QList<QByteArray>{most} << false;
        QTest::newRow("one byte more") << QList<QByteArray>{most, "b"} << QList<QByteArray>{} << true;
        QTest::newRow("far more") << QList<QByteArray>{QByteArray(16 << 20, 'c')} << QList<QByteArray>{} << true;
    }
    void aConnectionIsOneMessageWhenItCloses()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(QList<QByteArray>, messages);
        QFETCH(bool, dropped);
        QSignalSpy spy(app(), &OrvApplication::receivedMessage);
        QLocalSocket client;
        client.connectToServer(m_name);
        QVERIFY(client.waitForConnected(5000));
        for (const QByteArray &bytes : writes) {
            client.write(bytes);
            client.flush();
            QTest::qWait(1);
        }
        if (dropped)
            QTRY_VERIFY_WITH_TIMEOUT(client.state() == QLocalSocket::UnconnectedState, 30000);
        else
            client.disconnectFromServer();
        QCOMPARE(messagesUpTo(spy, "marker"), messages);
    }

    // Each connection is read on its own, the older as the newer, whichever closes first.
    void everyConnectionIsReadOnItsOwn()
    {
        QSignalSpy spy(app(), &OrvApplication::receivedMessage);
        QLocalSocket older;
        older.connectToServer(m_name);
        QVERIFY(older.waitForConnected(5000));
        QLocalSocket newer;
        newer.connectToServer(m_name);
        QVERIFY(newer.waitForConnected(5000));
        older.write("B");
        older.flush();
        newer.write("A");
        newer.disconnectFromServer();
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 30000);
        older.write("b");
        older.disconnectFromServer();
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 2, 30000);
        QCOMPARE(spy.at(0).first().toByteArray(), QByteArray("A"));
        QCOMPARE(spy.at(1).first().toByteArray(), QByteArray("Bb"));
    }

    // A connection is not held for good: one that stays open is dropped, what it sent with it.
    void aConnectionThatStaysOpenIsDropped()
    {
        QSignalSpy spy(app(), &OrvApplication::receivedMessage);
        QLocalSocket client;
        client.connectToServer(m_name);
        QVERIFY(client.waitForConnected(5000));
        client.write("held");
        client.flush();
        QTRY_VERIFY_WITH_TIMEOUT(client.state() == QLocalSocket::UnconnectedState,
                                 OrvApplication::kMaxConnectionMs + 30000);
        QCOMPARE(messagesUpTo(spy, "marker"), QList<QByteArray>{});
    }

    // One connection more than are held at once drops the oldest, and only that one.
    void theOldestOfTooManyIsDropped()
    {
        std::vector<std::unique_ptr<QLocalSocket>> clients;
        for (int i = 0; i <= OrvApplication::kMaxConnections; ++i) {
            clients.push_back(std::make_unique<QLocalSocket>());
            clients.back()->connectToServer(m_name);
            QVERIFY(clients.back()->waitForConnected(5000));
        }
        QTRY_VERIFY_WITH_TIMEOUT(clients.front()->state() == QLocalSocket::UnconnectedState, 30000);
        // The others are held for much longer than it took.
        for (size_t i = 1; i < clients.size(); ++i)
            QVERIFY2(clients[i]->state() == QLocalSocket::ConnectedState, qPrintable(QString::number(i)));
        QSignalSpy spy(app(), &OrvApplication::receivedMessage);
        for (size_t i = 1; i < clients.size(); ++i) {
            clients[i]->write(QByteArray::number(qulonglong(i)));
            clients[i]->disconnectFromServer();
        }
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), OrvApplication::kMaxConnections, 30000);
    }

    void anotherRunningInstanceTakesTheArguments()
    {
        // A server that is already listening under a name stands for the first instance.
        const QString name = QStringLiteral("lumeko-test-other");
        QLocalServer first;
        QVERIFY(first.listen(name));
        QTest::ignoreMessage(QtCriticalMsg, "Another instance is already running. Exiting...");
        QTest::ignoreMessage(QtInfoMsg, "Data sent successfully");
        QCOMPARE(app()->initLocalServer(name), 1);
        QVERIFY(first.waitForNewConnection(5000));
        QLocalSocket *peer = first.nextPendingConnection();
        QVERIFY(peer);
        QByteArray got = peer->readAll();
        while (!got.endsWith(QCoreApplication::arguments().last().toUtf8()) && peer->waitForReadyRead(5000))
            got += peer->readAll();
        QCOMPARE(QString::fromUtf8(got), QCoreApplication::arguments().join(QLatin1Char(';')));
    }
};

// The application object is the OrvApplication itself, so the test has its own main.
int main(int argc, char **argv)
{
    testsupport::prepareEnvironment();
    OrvApplication app(argc, argv);
    TstOrvApplication test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_orvapplication.moc"
