// The shell of the simulated machine: indirect resource strings, file icons and the system image
// lists.
//
// Injection: "SHLoadIndirectString" (subject: the source text), "SHGetFileInfoW" (the path),
// "SHGetImageList" (the size as a number) and "IImageList::GetIcon" (the icon index).
#include "comobject.h"
#include "kernelobject.h"
#include "machine.h"

const IID IID_IImageList = {0x46EB5926, 0x582E, 0x4017, {0x9F, 0xDF, 0xE8, 0x99, 0x8D, 0xAA, 0x09, 0x50}};

using sim::Machine;

namespace {

// The resource index of a package does not have the named resource.
constexpr HRESULT kResourceNotFound = static_cast<HRESULT>(0x80073B1F);

class IconObject : public sim::KernelObject {
public:
    IconObject(int index, int size) : KernelObject(Kind::Icon), m_index(index), m_size(size) {}
    QString describe() const override { return QStringLiteral("icon %1 of image list %2").arg(m_index).arg(m_size); }
    int m_index;
    int m_size;
};

std::atomic<int> g_liveImageLists{0};

class ImageList final : public sim::ComObject<ImageList, IImageList> {
public:
    explicit ImageList(int size) : ComObject(g_liveImageLists), m_size(size) {}
    void *interfaceFor(REFIID riid)
    {
        if (riid == IID_IUnknown || riid == IID_IImageList)
            return static_cast<IImageList *>(this);
        return nullptr;
    }
    HRESULT STDMETHODCALLTYPE Unused3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unused9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIcon(int i, UINT flags, HICON *picon) override
    {
        Machine &m = Machine::instance();
        HRESULT hr = S_OK;
        if (!picon) {
            hr = E_POINTER;
        } else if (auto f = m.injector().check("IImageList::GetIcon", QString::number(i))) {
            *picon = nullptr;
            hr = f->result;
        } else if (i < 0) {
            *picon = nullptr;
            hr = E_INVALIDARG;
        } else {
            *picon = static_cast<HICON>(m.handles().insert(std::make_shared<IconObject>(i, m_size)));
        }
        m.trace().record("IImageList::GetIcon", QStringLiteral("%1 0x%2").arg(i).arg(flags, 0, 16), hr);
        return hr;
    }

private:
    int m_size;
};

} // namespace

HRESULT WINAPI SHLoadIndirectString(PCWSTR pszSource, PWSTR pszOutBuf, UINT cchOutBuf, void **)
{
    Machine &m = Machine::instance();
    const QString source = pszSource ? QString::fromWCharArray(pszSource) : QString();
    HRESULT hr = S_OK;
    QString text;
    if (!pszOutBuf || cchOutBuf == 0) {
        hr = E_INVALIDARG;
    } else if (auto f = m.injector().check("SHLoadIndirectString", source)) {
        hr = f->result;
    } else if (!source.startsWith(QLatin1Char('@'))) {
        text = source;  // not an indirect string: copied as it is
    } else if (source.startsWith(QLatin1String("@{")) && source.endsWith(QLatin1Char('}'))) {
        // "@{<folder>\resources.pri?ms-resource:<key>}"
        const QString inner = source.mid(2, source.size() - 3);
        const int q = inner.indexOf(QLatin1Char('?'));
        const QString file = inner.left(q);
        const QString reference = q < 0 ? QString() : inner.mid(q + 1);
        const QString pri = QStringLiteral("\\resources.pri");
        std::optional<sim::Package> package;
        if (file.endsWith(pri, Qt::CaseInsensitive))
            package = m.processes().packageAt(file.left(file.size() - pri.size()));
        if (!package || !reference.startsWith(QLatin1String("ms-resource:"))) {
            hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        } else {
            const QString key = reference.mid(12);
            auto it = package->resources.constFind(key);
            if (it == package->resources.constEnd())
                hr = kResourceNotFound;
            else
                text = *it;
        }
    } else {
        hr = E_INVALIDARG;
    }
    if (SUCCEEDED(hr)) {
        const std::wstring w = text.toStdWString().substr(0, cchOutBuf - 1);
        std::wmemcpy(pszOutBuf, w.c_str(), w.size() + 1);
    }
    m.trace().record("SHLoadIndirectString", source, hr);
    return hr;
}

DWORD_PTR WINAPI SHGetFileInfoW(LPCWSTR pszPath, DWORD dwFileAttributes, SHFILEINFOW *psfi, UINT cbFileInfo,
                                UINT uFlags)
{
    Machine &m = Machine::instance();
    const QString path = pszPath ? QString::fromWCharArray(pszPath) : QString();
    DWORD_PTR result = 0;
    if (auto f = m.injector().check("SHGetFileInfoW", path)) {
        result = static_cast<DWORD_PTR>(f->result);
    } else if (!psfi || cbFileInfo != sizeof(SHFILEINFOW)) {
        result = 0;
    } else if (uFlags & SHGFI_SYSICONINDEX) {
        psfi->iIcon = m.processes().iconIndex(path);
        result = 1;  // stands for the system image list's handle
    }
    m.trace().record("SHGetFileInfoW",
                     QStringLiteral("%1 0x%2 0x%3").arg(path).arg(dwFileAttributes, 0, 16).arg(uFlags, 0, 16),
                     static_cast<int64_t>(result));
    return result;
}

HRESULT WINAPI SHGetImageList(int iImageList, REFIID riid, void **ppvObj)
{
    Machine &m = Machine::instance();
    HRESULT hr = S_OK;
    if (!ppvObj) {
        hr = E_POINTER;
    } else if (auto f = m.injector().check("SHGetImageList", QString::number(iImageList))) {
        *ppvObj = nullptr;
        hr = f->result;
    } else if (iImageList < SHIL_LARGE || iImageList > SHIL_JUMBO) {
        *ppvObj = nullptr;
        hr = E_INVALIDARG;
    } else {
        ImageList *list = new ImageList(iImageList);
        hr = list->QueryInterface(riid, ppvObj);
        list->Release();
    }
    m.trace().record("SHGetImageList", QString::number(iImageList), hr);
    return hr;
}

BOOL WINAPI DestroyIcon(HICON hIcon)
{
    Machine &m = Machine::instance();
    std::shared_ptr<sim::KernelObject> o = m.handles().get(hIcon);
    if (!o || o->kind() != sim::KernelObject::Kind::Icon) {
        SetLastError(1402 /*ERROR_INVALID_CURSOR_HANDLE*/);
        return FALSE;
    }
    m.handles().take(hIcon);
    return TRUE;
}
