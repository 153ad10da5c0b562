// The crash handler: installs Breakpad's in-process exception handler for a dump folder and turns
// its completion callback into the signal sigDumpCallBack.
#pragma once

#include <QObject>
#include <QString>

struct QBreakpadHandlerPrivate;

class QBreakpadHandler : public QObject {
    Q_OBJECT
public:
    static QBreakpadHandler *instance();

    // Installs the handler for that folder (relative paths are taken from the executable's folder).
    void setDumpPath(const QString &path);
    QString dumpPath() const;
    // Writes a dump of the running process now, without a crash. False when no handler is installed.
    bool writeMinidump();

signals:
    // The dump folder, "/", and the dump's identifier (its file name without ".dmp").
    void sigDumpCallBack(QString dumpFileName);

private:
    QBreakpadHandler();
    ~QBreakpadHandler() override;

    QBreakpadHandlerPrivate *d;
};

// Connected to sigDumpCallBack by main; runs on the crash handler's thread and only logs.
void dumpCallback(const QString &dumpFileName);
