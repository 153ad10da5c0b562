// Windows Runtime basics: HSTRING, IInspectable and activation factories.
#pragma once

#include "com.h"
#include "types.h"

struct HSTRING__;
typedef HSTRING__ *HSTRING;

struct HSTRING_HEADER {
    union {
        PVOID Reserved1;
        char Reserved2[24];
    } Reserved;
};

enum TrustLevel {
    BaseTrust = 0,
    PartialTrust = 1,
    FullTrust = 2,
};

struct IInspectable : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetIids(ULONG *iidCount, IID **iids) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING *className) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel *trustLevel) = 0;
};

HRESULT WINAPI WindowsCreateString(PCWSTR sourceString, UINT32 length, HSTRING *string);
HRESULT WINAPI WindowsCreateStringReference(PCWSTR sourceString, UINT32 length, HSTRING_HEADER *hstringHeader,
                                            HSTRING *string);
HRESULT WINAPI WindowsDeleteString(HSTRING string);
PCWSTR WINAPI WindowsGetStringRawBuffer(HSTRING string, UINT32 *length);
HRESULT WINAPI RoGetActivationFactory(HSTRING activatableClassId, REFIID iid, void **factory);
