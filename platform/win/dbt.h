// Device-change broadcasts: the WM_DEVICECHANGE events and the structures that lParam points to.
#pragma once

#include "types.h"

// wParam of WM_DEVICECHANGE.
#define DBT_DEVNODES_CHANGED 0x0007
#define DBT_QUERYCHANGECONFIG 0x0017
#define DBT_CONFIGCHANGED 0x0018
#define DBT_CONFIGCHANGECANCELED 0x0019
#define DBT_DEVICEARRIVAL 0x8000
#define DBT_DEVICEQUERYREMOVE 0x8001
#define DBT_DEVICEQUERYREMOVEFAILED 0x8002
#define DBT_DEVICEREMOVEPENDING 0x8003
#define DBT_DEVICEREMOVECOMPLETE 0x8004
#define DBT_DEVICETYPESPECIFIC 0x8005
#define DBT_CUSTOMEVENT 0x8006

// dbch_devicetype: which structure follows the header.
#define DBT_DEVTYP_OEM 0x00000000
#define DBT_DEVTYP_DEVNODE 0x00000001
#define DBT_DEVTYP_VOLUME 0x00000002
#define DBT_DEVTYP_PORT 0x00000003
#define DBT_DEVTYP_NET 0x00000004
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005
#define DBT_DEVTYP_HANDLE 0x00000006

// dbcv_flags of a volume.
#define DBTF_MEDIA 0x0001
#define DBTF_NET 0x0002

// The header every broadcast structure begins with; dbch_size is the whole structure's size in
// bytes, the name included.
struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};
typedef DEV_BROADCAST_HDR *PDEV_BROADCAST_HDR;

struct DEV_BROADCAST_VOLUME {
    DWORD dbcv_size;
    DWORD dbcv_devicetype;
    DWORD dbcv_reserved;
    DWORD dbcv_unitmask; // bit 0 is drive A
    WORD dbcv_flags;
};
typedef DEV_BROADCAST_VOLUME *PDEV_BROADCAST_VOLUME;

// The name runs on past the declared array, up to dbcp_size.
struct DEV_BROADCAST_PORT_W {
    DWORD dbcp_size;
    DWORD dbcp_devicetype;
    DWORD dbcp_reserved;
    WCHAR dbcp_name[1];
};
typedef DEV_BROADCAST_PORT_W *PDEV_BROADCAST_PORT_W;

// The name runs on past the declared array, up to dbcc_size.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1];
};
typedef DEV_BROADCAST_DEVICEINTERFACE_W *PDEV_BROADCAST_DEVICEINTERFACE_W;

static_assert(sizeof(DEV_BROADCAST_HDR) == 12, "the header is three DWORDs");
static_assert(sizeof(DEV_BROADCAST_VOLUME) == 20, "18 bytes, padded to a DWORD");
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32, "the registration filter is 32 bytes");
