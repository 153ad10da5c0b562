// Property keys, PROPVARIANT and the property store, as Core Audio hands them out.
#pragma once

#include "com.h"
#include "errors.h"
#include "types.h"

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};
typedef const PROPERTYKEY &REFPROPERTYKEY;

typedef unsigned short VARTYPE;
enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_BOOL = 11,
    VT_UI4 = 19,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_CLSID = 72,
    VT_BLOB = 65,
};

struct BLOB {
    ULONG cbSize;
    BYTE *pBlobData;
};

// Only the members the programs read. PropVariantClear frees what the owner must free.
struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        ULONG ulVal;
        short boolVal;
        LPSTR pszVal;
        LPWSTR pwszVal;
        CLSID *puuid;
        BLOB blob;
    };
};
typedef PROPVARIANT *LPPROPVARIANT;
typedef const PROPVARIANT &REFPROPVARIANT;

inline void PropVariantInit(PROPVARIANT *pvar) { std::memset(pvar, 0, sizeof(PROPVARIANT)); }
HRESULT WINAPI PropVariantClear(PROPVARIANT *pvar);

#define STGM_READ 0x00000000L
#define STGM_WRITE 0x00000001L
#define STGM_READWRITE 0x00000002L

struct IPropertyStore : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD *cProps) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD iProp, PROPERTYKEY *pkey) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT *pv) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT propvar) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;
};

extern const IID IID_IPropertyStore;

// Device and interface properties of an endpoint.
extern const PROPERTYKEY PKEY_Device_FriendlyName;         // {a45c254e-df1c-4efd-8020-67d146a850e0}, 14
extern const PROPERTYKEY PKEY_Device_DeviceDesc;           // {a45c254e-df1c-4efd-8020-67d146a850e0}, 2
