// The IUnknown part of the machine's COM objects: an atomic reference count that starts at 1 and
// frees the object at 0, QueryInterface by IID through the object's own interfaceFor(), and a count
// of the objects alive that the owning component keeps.
#pragma once

#include "../winplatform.h"

#include <atomic>

namespace sim {

// Derived (final) implements `void *interfaceFor(REFIID riid)`: the pointer to hand out for riid, or
// null. With several interfaces, the overrides below serve every base's IUnknown slots.
template <class Derived, class... Interfaces>
class ComObject : public Interfaces... {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvObject) override
    {
        if (!ppvObject)
            return E_POINTER;
        *ppvObject = static_cast<Derived *>(this)->interfaceFor(riid);
        if (!*ppvObject)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete static_cast<Derived *>(this);
        return left;
    }

    ComObject(const ComObject &) = delete;
    ComObject &operator=(const ComObject &) = delete;

protected:
    explicit ComObject(std::atomic<int> &live) : m_live(live) { m_live.fetch_add(1); }
    ~ComObject() { m_live.fetch_sub(1); }

private:
    std::atomic<ULONG> m_refs{1};
    std::atomic<int> &m_live;
};

} // namespace sim
