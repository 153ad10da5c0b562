/*
 * Drives the periodic working-set trims: this object's precise timer fires every intervalMs, and
 * each timeout reaches the worker, which lives on its own thread, where the trim runs.
 */
#include "memorycheck.h"

#include "memorycheckworker.h"

#include <QTimer>

MemoryCheck::MemoryCheck(QObject *parent) : QObject(parent)
{
    m_timer = new QTimer(this);
    m_worker = new MemoryCheckWorker;
    connect(m_timer, &QTimer::timeout, m_worker, &MemoryCheckWorker::handleMemoryCheck);
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(intervalMs);
}

MemoryCheck::~MemoryCheck()
{
    // The timer stops before the worker is deleted.
    m_timer->stop();
    delete m_timer;
    m_timer = nullptr;
    delete m_worker;
    m_worker = nullptr;
}

void MemoryCheck::addMonitorProcess(uint processId)
{
    if (m_worker)
        m_worker->addMonitorProcess(processId);
}

void MemoryCheck::start()
{
    if (m_timer)
        m_timer->start();
}

void MemoryCheck::stop()
{
    if (m_timer)
        m_timer->stop();
}
