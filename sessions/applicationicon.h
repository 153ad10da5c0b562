// The exported shell-icon lookup of the program.
#pragma once

#include "winplatform.h"

#ifdef _WIN32
#define LUMEKO_EXPORT __declspec(dllexport)
#else
#define LUMEKO_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
// The shell icon of a file, from the system image list of the given size (SHIL_LARGE ...); null
// when the list or the icon cannot be had. The caller owns the icon (DestroyIcon).
LUMEKO_EXPORT HICON getWinApplicationIcon(const wchar_t *path, int imageListSize);
}
