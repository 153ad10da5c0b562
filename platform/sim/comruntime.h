// COM on the simulated machine: apartments per thread, the class table that CoCreateInstance reads,
// and the task-memory allocations (so tests see leaks and double frees).
#pragma once

#include "../winplatform.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <set>

namespace sim {

class ComRuntime {
public:
    using Factory = std::function<HRESULT(REFIID riid, void **ppv)>;

    enum class Apartment { None, SingleThreaded, MultiThreaded };

    // The class table. A class not in it gives REGDB_E_CLASSNOTREG.
    void registerClass(REFCLSID clsid, const QString &name, Factory factory);
    void unregisterClass(REFCLSID clsid);
    bool isRegistered(REFCLSID clsid) const;
    void clearClasses();
    HRESULT createInstance(REFCLSID clsid, DWORD context, REFIID riid, void **ppv);

    // Apartments of the calling thread.
    HRESULT initialize(DWORD coInit);
    void uninitialize();
    static Apartment currentApartment();
    static int currentInitCount();
    int processMtaCount() const;

    // GUIDs that CoCreateGuid hands out next, before it falls back to random ones.
    void queueGuids(const QVector<GUID> &guids);
    void clearGuids();
    GUID nextGuid();

    void *allocate(size_t bytes);
    void release(void *memory);
    int liveAllocations() const;
    // Double frees and frees of memory that CoTaskMemAlloc never gave.
    QStringList problems() const;
    void clearProblems();

private:
    struct Class {
        GUID clsid;
        QString name;
        Factory factory;
    };
    mutable QMutex m_mutex;
    QVector<Class> m_classes;
    QVector<GUID> m_guids;
    std::set<void *> m_live;
    QStringList m_problems;
    int m_mta = 0;
};

QString guidToString(REFGUID guid);  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
GUID guidFromString(const QString &text);

} // namespace sim
