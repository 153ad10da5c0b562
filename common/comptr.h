// One owned reference on a COM object: released when the pointer goes, is reset or is given a new
// object. Where the order of releases matters, the owner calls reset() in that order itself.
#pragma once

#include <utility>

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    // Takes over the reference the caller holds on `p`.
    explicit ComPtr(T *p) : m_p(p) {}
    ComPtr(ComPtr &&other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    ComPtr &operator=(ComPtr &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_p = other.m_p;
            other.m_p = nullptr;
        }
        return *this;
    }
    ComPtr(const ComPtr &) = delete;
    ComPtr &operator=(const ComPtr &) = delete;
    ~ComPtr() { reset(); }

    void reset()
    {
        T *p = m_p;
        m_p = nullptr;
        if (p)
            p->Release();
    }
    // Where a call hands out a new reference: whatever was held before is released first.
    T **out()
    {
        reset();
        return &m_p;
    }
    void **outVoid() { return reinterpret_cast<void **>(out()); }
    // Gives the reference up to the caller, who then releases it.
    T *detach()
    {
        T *p = m_p;
        m_p = nullptr;
        return p;
    }

    T *get() const { return m_p; }
    T *operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T *m_p = nullptr;
};
