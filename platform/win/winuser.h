// Windows and their messages: the message structure and the device-notification registration.
#pragma once

#include "errors.h"
#include "types.h"

struct POINT {
    LONG x;
    LONG y;
};
typedef POINT *PPOINT;
typedef POINT *LPPOINT;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG *PMSG;
typedef MSG *LPMSG;

#define WM_NULL 0x0000
#define WM_DESTROY 0x0002
#define WM_SETTINGCHANGE 0x001A
#define WM_DEVICECHANGE 0x0219

typedef PVOID HDEVNOTIFY;
typedef HDEVNOTIFY *PHDEVNOTIFY;

// Flags of RegisterDeviceNotificationW: what hRecipient is, and whether the filter's class counts.
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004

HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle);
