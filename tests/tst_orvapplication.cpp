// The single-instance server inside the running program: what a connecting second instance's
// bytes become, and which connection is the current one.
#include "testsupport.h"

#include "orvapplication.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>

class TstOrvApplication : public QObject {
    Q_OBJECT

private:
    OrvApplication *app() { return static_cast<OrvApplication *>(qApp); }
    QString m_name = QStringLiteral("lumeko-test-instance");
    // Kept connected: a connection that closes makes the application drop whichever is current.
    QLocalSocket m_first;

private slots:
    void initTestCase() { QCOMPARE(app()->initLocalServer(m_name), 0); }

    void eachReadBecomesOneMessage()
    {
        QSignalSpy spy(app(), &OrvApplication::receivedMessage);
        QLocalSocket &client = m_first;
        client.connectToServer(m_name);
        QVERIFY(client.waitForConnected(5000));
        client.write("first;part");
        client.flush();
        QTRY_COMPARE(spy.size(), 1);
        client.write("second");
        client.flush();
        QTRY_COMPARE(spy.size(), 2);
        QCOMPARE(spy.at(0).first().toByteArray(), QByteArray("first;part"));
        QCOMPARE(spy.at(1).first().toByteArray(), QByteArray("second"));
    }

    void newestConnectionIsTheCurrentOne()
    {
        QSignalSpy spy(app(), &OrvApplication::receivedMessage);
        QLocalSocket older;
        older.connectToServer(m_name);
        QVERIFY(older.waitForConnected(5000));
        QLocalSocket newer;
        newer.connectToServer(m_name);
        QVERIFY(newer.waitForConnected(5000));
        newer.write("A");
        newer.flush();
        QTRY_COMPARE(spy.size(), 1);
        // The older connection is no longer read: its data wakes the handler, which reads the
        // current (newer) connection and finds nothing there.
        older.write("B");
        older.flush();
        QTRY_COMPARE(spy.size(), 2);
        newer.write("C");
        newer.flush();
        QTRY_COMPARE(spy.size(), 3);
        QCOMPARE(spy.at(0).first().toByteArray(), QByteArray("A"));
        QCOMPARE(spy.at(1).first().toByteArray(), QByteArray());
        QCOMPARE(spy.at(2).first().toByteArray(), QByteArray("C"));
        newer.disconnectFromServer();
        older.disconnectFromServer();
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
