// The common controls' image list, with GetIcon at its position; the methods the programs never
// call keep their slots only.
#pragma once

#include "com.h"
#include "types.h"

#define ILD_NORMAL 0x00000000
#define ILD_TRANSPARENT 0x00000001

struct IImageList : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Unused3() = 0;  // Add
    virtual HRESULT STDMETHODCALLTYPE Unused4() = 0;  // ReplaceIcon
    virtual HRESULT STDMETHODCALLTYPE Unused5() = 0;  // SetOverlayImage
    virtual HRESULT STDMETHODCALLTYPE Unused6() = 0;  // Replace
    virtual HRESULT STDMETHODCALLTYPE Unused7() = 0;  // AddMasked
    virtual HRESULT STDMETHODCALLTYPE Unused8() = 0;  // Draw
    virtual HRESULT STDMETHODCALLTYPE Unused9() = 0;  // Remove
    virtual HRESULT STDMETHODCALLTYPE GetIcon(int i, UINT flags, HICON *picon) = 0;
};

extern const IID IID_IImageList;
