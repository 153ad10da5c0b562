#include "logger.h"

#include "messagehandler.h"

#include <QThread>

Logger logger;

namespace {

// "1 line", "3 lines".
QString lineCount(qint64 lines)
{
    return lines == 1 ? QStringLiteral("1 line") : QStringLiteral("%1 lines").arg(lines);
}

} // namespace

Logger::Logger(QObject *parent) : QObject(parent)
{
    // The program's logger starts its thread before the application object exists, and Qt warns about
    // that thread's event loop on the way. Until main turns logging on every message is dropped, so
    // the handler takes over from Qt's default output at once: nothing but a fatal message reaches the
    // console meanwhile.
    if (this == &logger)
        qInstallMessageHandler(messageHandler);
    m_thread = new QThread;
    moveToThread(m_thread);
    m_thread->start(QThread::InheritPriority);
}

Logger::~Logger()
{
    if (this == &logger)
        detachLogger();
    {
        QMutexLocker lock(&m_mutex);
        m_closing = true;
    }
    m_thread->quit();
    if (!m_thread->wait(100))
        m_thread->wait();  // a QThread must not be destroyed while it runs
    {
        QMutexLocker lock(&m_mutex);
        m_file.close();
        m_open = false;
    }
    delete m_thread;
}

int Logger::openLogFile(const QString &fileName)
{
    QMutexLocker lock(&m_mutex);
    if (m_closing)
        return -1;
    if (m_file.fileName() == fileName)
        return 0;
    if (m_file.isOpen()) {
        m_file.flush();
        m_file.close();
    }
    m_file.setFileName(fileName);
    // Unbuffered: each line goes to the system in its own write, which tells whether the disk took it;
    // a buffered file would keep a refused line and write it later with another.
    m_open = m_file.open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered);
    m_size = 0;
    m_capReached = false;
    m_capToldPending = false;
    m_reserveSpent = false;
    m_leftOut = 0;
    m_refused = 0;
    return m_open ? 0 : -2;
}

bool Logger::isOpen()
{
    return m_open;
}

QString Logger::openError()
{
    QMutexLocker lock(&m_mutex);
    return m_file.errorString();
}

void Logger::setFileLimits(qint64 capBytes, qint64 reserveBytes)
{
    QMutexLocker lock(&m_mutex);
    m_capBytes = capBytes;
    m_reserveBytes = reserveBytes;
}

void Logger::logMessage(QString message, bool endOfRun)
{
    const QByteArray text = message.toUtf8();
    QMutexLocker lock(&m_mutex);
    if (m_closing || !m_file.isOpen())
        return;
    if (m_reserveSpent) {
        ++m_leftOut;
        return;
    }
    if (!m_capReached && m_size + text.size() > m_capBytes) {
        m_capReached = true;
        m_capToldPending = true;
    }
    // The logger's own lines come first, in this order; while the disk refuses one, this line goes the
    // same way and is counted, and the line is tried again before the next.
    if (m_refused > 0 &&
        !tellFirst(QStringLiteral("%1 could not be written to the log file").arg(lineCount(m_refused)), endOfRun))
        return;
    m_refused = 0;
    if (m_capToldPending &&
        !tellFirst(QStringLiteral("the log file has reached its cap of %1 bytes; later lines are left out and "
                                  "counted, except those of the program's end")
                       .arg(m_capBytes),
                   endOfRun))
        return;
    m_capToldPending = false;
    if (m_capReached) {
        if (!endOfRun) {
            ++m_leftOut;
            return;
        }
        if (m_leftOut > 0 &&
            !tellFirst(QStringLiteral("the log file's cap left out %1").arg(lineCount(m_leftOut)), endOfRun))
            return;
        m_leftOut = 0;
    }
    countUnwritten(write(text, m_capReached ? m_capBytes + m_reserveBytes : m_capBytes), endOfRun);
}

bool Logger::tellFirst(const QString &ownLine, bool endOfRun)
{
    const Outcome told = write(formatLogLine(QtWarningMsg, ownLine).toUtf8(), m_capBytes + m_reserveBytes);
    if (told == Outcome::Written)
        return true;
    countUnwritten(told, endOfRun);
    return false;
}

void Logger::countUnwritten(Outcome outcome, bool endOfRun)
{
    switch (outcome) {
    case Outcome::Written:
        break;
    case Outcome::Refused:
        // Past the cap an ordinary line would have been left out anyway.
        if (m_capReached && !endOfRun)
            ++m_leftOut;
        else
            ++m_refused;
        break;
    case Outcome::NoRoom:
        // The reserve is spent: the file is complete.
        ++m_leftOut;
        m_reserveSpent = true;
        break;
    }
}

Logger::Outcome Logger::write(const QByteArray &bytes, qint64 limit)
{
    if (m_size + bytes.size() > limit)
        return Outcome::NoRoom;
    const qint64 written = m_file.write(bytes);
    if (written == bytes.size()) {
        m_size += written;
        return Outcome::Written;
    }
    if (written > 0 && !m_file.resize(m_size))
        m_size += written;  // the part stays where it could not be taken back
    return Outcome::Refused;
}
