#include "comruntime.h"

#include <QUuid>
#include <cstdlib>

namespace sim {

namespace {
struct ThreadCom {
    ComRuntime::Apartment apartment = ComRuntime::Apartment::None;
    int count = 0;
};
thread_local ThreadCom t_com;

GUID fromUuid(const QUuid &u)
{
    GUID g;
    g.Data1 = u.data1;
    g.Data2 = u.data2;
    g.Data3 = u.data3;
    std::memcpy(g.Data4, u.data4, sizeof(g.Data4));
    return g;
}
} // namespace

void ComRuntime::registerClass(REFCLSID clsid, const QString &name, Factory factory)
{
    QMutexLocker lock(&m_mutex);
    for (Class &c : m_classes) {
        if (c.clsid == clsid) {
            c.name = name;
            c.factory = std::move(factory);
            return;
        }
    }
    m_classes.append({clsid, name, std::move(factory)});
}

void ComRuntime::unregisterClass(REFCLSID clsid)
{
    QMutexLocker lock(&m_mutex);
    for (int i = 0; i < m_classes.size(); ++i) {
        if (m_classes[i].clsid == clsid) {
            m_classes.removeAt(i);
            return;
        }
    }
}

bool ComRuntime::isRegistered(REFCLSID clsid) const
{
    QMutexLocker lock(&m_mutex);
    for (const Class &c : m_classes) {
        if (c.clsid == clsid)
            return true;
    }
    return false;
}

void ComRuntime::clearClasses()
{
    QMutexLocker lock(&m_mutex);
    m_classes.clear();
}

HRESULT ComRuntime::createInstance(REFCLSID clsid, DWORD context, REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    Factory factory;
    {
        QMutexLocker lock(&m_mutex);
        for (const Class &c : m_classes) {
            if (c.clsid == clsid)
                factory = c.factory;
        }
    }
    // Every class here is an in-process server.
    if (!factory || !(context & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    return factory(riid, ppv);
}

HRESULT ComRuntime::initialize(DWORD coInit)
{
    const Apartment wanted =
        (coInit & COINIT_APARTMENTTHREADED) ? Apartment::SingleThreaded : Apartment::MultiThreaded;
    if (t_com.apartment == Apartment::None) {
        t_com.apartment = wanted;
        t_com.count = 1;
        if (wanted == Apartment::MultiThreaded) {
            QMutexLocker lock(&m_mutex);
            ++m_mta;
        }
        return S_OK;
    }
    if (t_com.apartment != wanted)
        return RPC_E_CHANGED_MODE;
    ++t_com.count;
    return S_FALSE;
}

void ComRuntime::uninitialize()
{
    if (t_com.count == 0)
        return;
    if (--t_com.count == 0) {
        if (t_com.apartment == Apartment::MultiThreaded) {
            QMutexLocker lock(&m_mutex);
            --m_mta;
        }
        t_com.apartment = Apartment::None;
    }
}

ComRuntime::Apartment ComRuntime::currentApartment()
{
    return t_com.apartment;
}

int ComRuntime::currentInitCount()
{
    return t_com.count;
}

int ComRuntime::processMtaCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_mta;
}

void ComRuntime::queueGuids(const QVector<GUID> &guids)
{
    QMutexLocker lock(&m_mutex);
    m_guids += guids;
}

void ComRuntime::clearGuids()
{
    QMutexLocker lock(&m_mutex);
    m_guids.clear();
}

GUID ComRuntime::nextGuid()
{
    {
        QMutexLocker lock(&m_mutex);
        if (!m_guids.isEmpty())
            return m_guids.takeFirst();
    }
    return fromUuid(QUuid::createUuid());
}

void *ComRuntime::allocate(size_t bytes)
{
    void *p = std::malloc(bytes ? bytes : 1);
    if (p) {
        QMutexLocker lock(&m_mutex);
        m_live.insert(p);
    }
    return p;
}

void ComRuntime::release(void *memory)
{
    if (!memory)
        return;
    {
        QMutexLocker lock(&m_mutex);
        auto it = m_live.find(memory);
        if (it == m_live.end()) {
            m_problems << QStringLiteral("CoTaskMemFree of %1, which is not a live allocation")
                              .arg(reinterpret_cast<quintptr>(memory), 0, 16);
            return;  // never hand a bad pointer to free()
        }
        m_live.erase(it);
    }
    std::free(memory);
}

int ComRuntime::liveAllocations() const
{
    QMutexLocker lock(&m_mutex);
    return static_cast<int>(m_live.size());
}

QStringList ComRuntime::problems() const
{
    QMutexLocker lock(&m_mutex);
    return m_problems;
}

void ComRuntime::clearProblems()
{
    QMutexLocker lock(&m_mutex);
    m_problems.clear();
}

QString guidToString(REFGUID g)
{
    const QUuid u(g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    return u.toString(QUuid::WithBraces).toUpper();
}

GUID guidFromString(const QString &text)
{
    return fromUuid(QUuid(text));
}

} // namespace sim
