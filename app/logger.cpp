#include "logger.h"

#include "messagehandler.h"

#include <QThread>

Logger logger;

Logger::Logger(QObject *parent) : QObject(parent)
{
    // The program's logger starts its thread before the application object exists, and Qt warns about
    // that thread's event loop on the way. Until main turns logging on every message is dropped, so
    // the handler takes over from Qt's default output at once: nothing reaches the console meanwhile.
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
    m_open = m_file.open(QIODevice::ReadWrite | QIODevice::Truncate);
    return m_open ? 0 : -2;
}

bool Logger::isOpen()
{
    return m_open;
}

void Logger::logMessage(QString message)
{
    const QByteArray text = message.toUtf8();
    QMutexLocker lock(&m_mutex);
    if (m_closing || !m_file.isOpen())
        return;
    m_file.write(text);
    m_file.flush();
}
