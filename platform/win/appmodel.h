// Packaged applications: a process's package and the package's information.
#pragma once

#ifndef _WIN32
#include "types.h"
#endif

#ifndef APPMODEL_ERROR_NO_PACKAGE
#define APPMODEL_ERROR_NO_PACKAGE 15700L
#endif
#define PACKAGE_FILTER_HEAD 0x00000010

struct PACKAGE_INFO_REFERENCE__ {
    void *reserved;
};
typedef PACKAGE_INFO_REFERENCE__ *PACKAGE_INFO_REFERENCE;

union PACKAGE_VERSION {
    UINT64 Version;
    struct {
        USHORT Revision;
        USHORT Build;
        USHORT Minor;
        USHORT Major;
    };
};

struct PACKAGE_ID {
    UINT32 reserved;
    UINT32 processorArchitecture;
    PACKAGE_VERSION version;
    PWSTR name;
    PWSTR publisher;
    PWSTR resourceId;
    PWSTR publisherId;
};

struct PACKAGE_INFO {
    UINT32 reserved;
    UINT32 flags;
    PWSTR path;
    PWSTR packageFullName;
    PWSTR packageFamilyName;
    PACKAGE_ID packageId;
};

LONG WINAPI GetPackageFullName(HANDLE hProcess, UINT32 *packageFullNameLength, PWSTR packageFullName);
LONG WINAPI OpenPackageInfoByFullName(PCWSTR packageFullName, const UINT32 reserved,
                                      PACKAGE_INFO_REFERENCE *packageInfoReference);
LONG WINAPI GetPackageInfo(PACKAGE_INFO_REFERENCE packageInfoReference, const UINT32 flags, UINT32 *bufferLength,
                           BYTE *buffer, UINT32 *count);
LONG WINAPI ClosePackageInfo(PACKAGE_INFO_REFERENCE packageInfoReference);
