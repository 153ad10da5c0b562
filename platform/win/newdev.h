// The driver-installation library: a driver for the devices with a hardware ID, and a driver
// package on its own. UpdateDriverForPlugAndPlayDevicesW is looked up at run time.
#pragma once

typedef BOOL *PBOOL;

#define INSTALLFLAG_FORCE 0x00000001
#define INSTALLFLAG_READONLY 0x00000002
#define INSTALLFLAG_NONINTERACTIVE 0x00000004

#define DIIRFLAG_FORCE_INF 0x00000002

BOOL WINAPI UpdateDriverForPlugAndPlayDevicesW(HWND hwndParent, LPCWSTR HardwareId, LPCWSTR FullInfPath,
                                               DWORD InstallFlags, PBOOL bRebootRequired);
BOOL WINAPI DiInstallDriverW(HWND hwndParent, LPCWSTR InfPath, DWORD Flags, PBOOL NeedReboot);
