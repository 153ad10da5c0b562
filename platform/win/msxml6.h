// MSXML 6's DOM document, with the methods the programs call. The machine's document is used
// through these names only; the rest of the DOM is not declared.
#pragma once

#include "oleauto.h"

struct IXMLDOMNode : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_text(BSTR *text) = 0;
    virtual HRESULT STDMETHODCALLTYPE selectSingleNode(BSTR queryString, IXMLDOMNode **resultNode) = 0;
};

struct IXMLDOMDocument : public IXMLDOMNode {
    virtual HRESULT STDMETHODCALLTYPE put_async(VARIANT_BOOL isAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE load(VARIANT xmlSource, VARIANT_BOOL *isSuccessful) = 0;
};

struct IXMLDOMDocument2 : public IXMLDOMDocument {
    virtual HRESULT STDMETHODCALLTYPE setProperty(BSTR name, VARIANT value) = 0;
};

extern const CLSID CLSID_DOMDocument60;
extern const IID IID_IXMLDOMDocument2;
