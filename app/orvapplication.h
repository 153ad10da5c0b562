// The application object: a QApplication that also guards the single instance. A second start of
// the program hands its arguments to the first over a local socket and exits.
//
// Every connection to that socket is held on its own, for a short while and a few bytes: what it
// sent is handed on as one message when it closes, as a second start closes once it has written its
// arguments. One that sends more than kMaxMessageBytes or stays open longer than kMaxConnectionMs is
// dropped unread, and of more than kMaxConnections at once the oldest is dropped: no local program
// can make the running instance hold more than a few hundred KiB for it.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QPointer>

class QLocalServer;
class QLocalSocket;
class QTimer;

class OrvApplication : public QApplication {
    Q_OBJECT
public:
    static const char *const localServerName;
    // A second start's arguments are far shorter.
    static constexpr qint64 kMaxMessageBytes = 64 * 1024;
    // A second start closes its connection as soon as its arguments are written.
    static constexpr int kMaxConnectionMs = 5000;
    static constexpr int kMaxConnections = 8;

    OrvApplication(int &argc, char **argv);
    ~OrvApplication() override;

    bool notify(QObject *receiver, QEvent *event) override;

    // 0: first instance, listening; 1: another instance took the arguments; 2: listening failed.
    int initLocalServer(const QString &serverName);

signals:
    void receivedMessage(QByteArray message);

private slots:
    void handleNewConnection();
    void handleClientDisconnected();
    void handleClientReadyRead();

private:
    // A connection to the single-instance socket and what it has sent so far.
    struct Client {
        QPointer<QLocalSocket> socket;
        QByteArray bytes;
        QElapsedTimer held;
    };

    qsizetype indexOfClient(const QObject *socket) const;
    // Reads what has come on the connection; false when it has now sent more than a message may have.
    bool readClient(Client &client);
    void dropClient(qsizetype index, const QString &reason);
    // Drops the connections held for kMaxConnectionMs, and sets the timer for the oldest of the others.
    void dropOverdueClients();

    QLocalServer *m_localServer = nullptr;
    QList<Client> m_clients;  // the oldest first
    QTimer *m_overdue = nullptr;
    QMutex m_mutex;
    // Dropped connections are logged at most once in kDropLineIntervalMs; the others are counted.
    QElapsedTimer m_lastDropLine;
    int m_unloggedDrops = 0;
};
