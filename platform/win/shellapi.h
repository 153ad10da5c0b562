// The shell's file information and system image lists; icons.
#pragma once

#include "types.h"

#define SHGFI_SYSICONINDEX 0x000004000

#define SHIL_LARGE 0
#define SHIL_SMALL 1
#define SHIL_EXTRALARGE 2
#define SHIL_SYSSMALL 3
#define SHIL_JUMBO 4

struct SHFILEINFOW {
    HICON hIcon;
    int iIcon;
    DWORD dwAttributes;
    WCHAR szDisplayName[MAX_PATH];
    WCHAR szTypeName[80];
};

DWORD_PTR WINAPI SHGetFileInfoW(LPCWSTR pszPath, DWORD dwFileAttributes, SHFILEINFOW *psfi, UINT cbFileInfo,
                                UINT uFlags);
HRESULT WINAPI SHGetImageList(int iImageList, REFIID riid, void **ppvObj);
BOOL WINAPI DestroyIcon(HICON hIcon);
