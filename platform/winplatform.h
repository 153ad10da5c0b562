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
#include <audiopolicy.h>    // audio sessions
#include <inspectable.h>    // the Windows Runtime
#include <roapi.h>
#include <winstring.h>
#include <functiondiscoverykeys_devpkey.h> // PKEY_Device_FriendlyName
#include <psapi.h>         // process modules
#include <winver.h>        // version resources
#include <tlhelp32.h>      // process snapshots
#if __has_include(<msxml6.h>)
#include <msxml6.h>        // the package manifest's DOM
#else
#include <msxml2.h>        // MinGW-w64 declares MSXML 6 here
#endif
#include <shlwapi.h>       // indirect strings
#include <shellapi.h>      // shell file information and image lists
#include <commctrl.h>        // image-list types, which commoncontrols.h uses
#include <commoncontrols.h> // IImageList
#include <audioclient.h> // WASAPI
#include <mmreg.h> // WAVEFORMATEXTENSIBLE, speaker positions
#include <ks.h>
#include <ksmedia.h> // KSDATAFORMAT_SUBTYPE_PCM
#include <dbt.h>     // device-change broadcasts
#include <setupapi.h> // device information sets and class installers
#include <cfgmgr32.h> // device nodes
#include <newdev.h>   // driver installation
#include <strsafe.h>  // bounded string copies
#else
#include "win/types.h"
#include "win/errors.h"
#include "win/com.h"
#include "win/kernel32.h"
#include "win/advapi32.h"
#include "win/propsys.h"
#include "win/mmdeviceapi.h"
#include "win/endpointvolume.h"
#include "win/audiopolicy.h"
#include "win/winrt.h"
#include "win/psapi.h"
#include "win/winver.h"
#include "win/tlhelp32.h"
#include "win/oleauto.h"
#include "win/msxml6.h"
#include "win/shlwapi.h"
#include "win/shellapi.h"
#include "win/commoncontrols.h"
#include "win/audioclient.h"
#include "win/winuser.h"
#include "win/dbt.h"
#include "win/fileapi.h"
#include "win/libloaderapi.h"
#include "win/setupapi.h"
#include "win/cfgmgr32.h"
#include "win/newdev.h"
#include "win/strsafe.h"
#endif

#include "win/policyconfig.h"
#include "win/audiopolicyconfig.h"

// MSXML 6's document class: MinGW-w64's msxml2.h declares the classes up to MSXML 4 only.
#if defined(_WIN32) && !__has_include(<msxml6.h>)
// {88D96A05-F192-11D4-A65F-0040963251E5}
inline constexpr GUID CLSID_DOMDocument60 = {0x88D96A05, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
#endif

// Packages: not in every MinGW-w64 release.
#if defined(_WIN32) && __has_include(<appmodel.h>)
#include <appmodel.h>
#else
#include "win/appmodel.h"
#endif
