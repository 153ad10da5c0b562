// The IUnknown part of a sink that Windows calls: an atomic reference count that starts at 1 (the
// creator's reference) and deletes the object through its virtual destructor at 0, and
// QueryInterface for IUnknown and the sink's own interface.
#pragma once

#include "winplatform.h"

#include <atomic>

template <class Interface>
class ComSink : public Interface {
public:
    explicit ComSink(REFIID iid) : m_iid(iid) {}
    virtual ~ComSink() = default;
    ComSink(const ComSink &) = delete;
    ComSink &operator=(const ComSink &) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvInterface) override
    {
        if (!ppvInterface)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, m_iid)) {
            *ppvInterface = static_cast<Interface *>(this);
            AddRef();
            return S_OK;
        }
        *ppvInterface = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refCount; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG count = --m_refCount;
        if (count == 0)
            delete this;
        return count;
    }

private:
    const IID m_iid;
    std::atomic<ULONG> m_refCount{1};
};
