// Loading a library at run time and finding a function in it.
#pragma once

typedef INT_PTR(WINAPI *FARPROC)();

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
