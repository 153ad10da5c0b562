// Bounded copies of wide strings.
#pragma once

#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)

// Copies at most cchDest - 1 characters and always terminates; fails (truncating) when the source
// does not fit, and for a destination of 0 or more than 2147483647 characters.
HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
