// Path names and file attributes; the ordinal comparison of wide strings.
#pragma once

#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020

DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR *lpFilePart);
DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
