// Shell light-weight utilities: indirect strings.
#pragma once

#include "types.h"

HRESULT WINAPI SHLoadIndirectString(PCWSTR pszSource, PWSTR pszOutBuf, UINT cchOutBuf, void **ppvReserved);
