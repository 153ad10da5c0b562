// The one header through which the programs reach Windows.
//
// On Windows it includes the SDK. Everywhere else it includes this project's own declarations of
// the same functions, types and constants, which act on the simulated machine (platform/sim).
// scripts/windows-check.sh compiles the system's sources against the MinGW-w64 headers, so the two
// views stay in step.
//
// Two kinds of declarations stay the project's own on Windows too, and go after the branch below:
// interfaces that no public header declares (always the project's), and those of a header that
// some toolchain lacks (the project's only where `__has_include` does not find that header).
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h> // kernel objects, files, processes, the registry, error codes
#include <objbase.h> // COM
#include <mmdeviceapi.h> // endpoints and their notifications; E_NOTFOUND
#include <endpointvolume.h>
#include <functiondiscoverykeys_devpkey.h> // PKEY_Device_FriendlyName
#include <audioclient.h> // WASAPI
#include <mmreg.h> // WAVEFORMATEXTENSIBLE, speaker positions
#include <ks.h>
#include <ksmedia.h> // KSDATAFORMAT_SUBTYPE_PCM
#else
#include "win/types.h"
#include "win/errors.h"
#include "win/com.h"
#include "win/kernel32.h"
#include "win/advapi32.h"
#include "win/propsys.h"
#include "win/mmdeviceapi.h"
#include "win/endpointvolume.h"
#include "win/audioclient.h"
#endif

#include "win/policyconfig.h"
