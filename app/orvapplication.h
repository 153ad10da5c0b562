// The application object: a QApplication that also guards the single instance. A second start of
// the program hands its arguments to the first over a local socket and exits.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QMutex>
#include <QPointer>

class QLocalServer;
class QLocalSocket;

class OrvApplication : public QApplication {
    Q_OBJECT
public:
    static const char *const localServerName;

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
    QLocalServer *m_localServer = nullptr;
    QPointer<QLocalSocket> m_client;
    QMutex m_mutex;
};
