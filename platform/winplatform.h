// The one header through which the programs reach Windows.
//
// On Windows it includes the SDK. Everywhere else it includes this project's own declarations of
// the same functions, types and constants, which act on the simulated machine (platform/sim).
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#else
#include "win/types.h"
#include "win/errors.h"
#include "win/com.h"
#include "win/kernel32.h"
#include "win/advapi32.h"
#endif
