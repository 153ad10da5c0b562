#include "applicationicon.h"

#include "comptr.h"

#include <cstring>

extern "C" HICON getWinApplicationIcon(const wchar_t *path, int imageListSize)
{
    SHFILEINFOW info;
    std::memset(&info, 0, sizeof(info));
    SHGetFileInfoW(path, 0xFFFFFFFF, &info, sizeof(info), SHGFI_SYSICONINDEX);

    ComPtr<IImageList> list;
    if (FAILED(SHGetImageList(imageListSize, IID_IImageList, list.outVoid())) || !list)
        return nullptr;
    HICON icon = nullptr;
    const HRESULT hr = list->GetIcon(info.iIcon, ILD_TRANSPARENT, &icon);
    list.reset();
    if (FAILED(hr))
        return nullptr;
    return icon;
}
