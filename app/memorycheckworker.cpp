#include "memorycheckworker.h"

#include <QDebug>
#include <QThread>

namespace {
constexpr DWORD trimAccess = PROCESS_QUERY_INFORMATION | PROCESS_SET_QUOTA | PROCESS_VM_READ;
}

MemoryCheckWorker::MemoryCheckWorker(QObject *parent) : QObject(parent)
{
    m_thread = new QThread;
    moveToThread(m_thread);
    m_thread->start(QThread::InheritPriority);
}

MemoryCheckWorker::~MemoryCheckWorker()
{
    m_mutex.lock();
    for (HANDLE h : qAsConst(m_processes)) {
        if (h)
            CloseHandle(h);
    }
    m_processes.clear();
    m_thread->quit();
    m_thread->wait(100);
    m_mutex.unlock();
    // A tick that was waiting for the mutex finishes now; the thread object goes only after it.
    m_thread->wait();
    delete m_thread;
}

void MemoryCheckWorker::addMonitorProcess(uint processId)
{
    removeMonitorProcess(processId);
    QMutexLocker lock(&m_mutex);
    HANDLE h = OpenProcess(trimAccess, FALSE, processId);
    if (h) {
        m_processes.insert(processId, h);
    } else {
        const DWORD error = GetLastError();
        qWarning() << "获取进程句柄失败，错误码：" << error;
    }
}

void MemoryCheckWorker::removeMonitorProcess(uint processId)
{
    QMutexLocker lock(&m_mutex);
    auto it = m_processes.find(processId);
    if (it == m_processes.end())
        return;
    HANDLE h = it.value();
    m_processes.erase(it);
    if (h)
        CloseHandle(h);
}

// Whether the process behind the handle has ended; a handle that cannot tell counts as running.
bool MemoryCheckWorker::hasEnded(HANDLE process)
{
    DWORD code = 0;
    return GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
}

void MemoryCheckWorker::handleMemoryCheck()
{
    QMutexLocker lock(&m_mutex);
    for (auto it = m_processes.begin(); it != m_processes.end();) {
        HANDLE h = it.value();
        // A trim that fails may be a process that has ended: it goes from the list, with its handle,
        // so that ended processes do not pile up and a later process with the same ID is not trimmed.
        if (h && !SetProcessWorkingSetSize(h, static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1)) && hasEnded(h)) {
            CloseHandle(h);
            it = m_processes.erase(it);
        } else {
            ++it;
        }
    }
}
