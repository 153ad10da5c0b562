#include "applicationicon.h"

#include <cstring>

extern "C" HICON getWinApplicationIcon(const wchar_t *path, int imageListSize)
{
    SHFILEINFOW info;
    std::memset(&info, 0, sizeof(info));
    SHGetFileInfoW(path, 0xFFFFFFFF, &info, sizeof(info), SHGFI_SYSICONINDEX);

    IImageList *list = nullptr;
    if (FAILED(SHGetImageList(imageListSize, IID_IImageList, reinterpret_cast<void **>(&list))) || !list)
        return nullptr;
    HICON icon = nullptr;
    const HRESULT hr = list->GetIcon(info.iIcon, ILD_TRANSPARENT, &icon);
    list->Release();
    if (FAILED(hr))
        return nullptr;
    return icon;
}
