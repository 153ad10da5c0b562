// Automation strings and MSXML 6's DOM document on the simulated machine. The document loads a
// file of the machine (a package's AppxManifest.xml in its install folder) with a real XML parser
// and answers selectSingleNode for absolute element paths ("/p:A/p:B") with the prefixes that the
// "SelectionNamespaces" property binds.
//
// Injection: "IXMLDOMDocument2::load" (subject: the path), "IXMLDOMDocument2::selectSingleNode"
// (the query), "IXMLDOMNode::get_text"; CoCreateInstance for the class as everywhere.
#include "comobject.h"
#include "machine.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

const CLSID CLSID_DOMDocument60 = {0x88D96A05, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
const IID IID_IXMLDOMDocument2 = {0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
// Not declared for the programs: the interfaces a document also answers.
static const IID kIID_IXMLDOMDocument = {0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
static const IID kIID_IXMLDOMNode = {0x2933BF80, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
static const IID kIID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

using sim::Machine;

namespace {

constexpr size_t kBstrPrefix = 8;  // the length before the text, kept 8-byte aligned

struct Element {
    QString ns;
    QString name;
    QString text;  // the text of the element and everything below it
    QVector<std::shared_ptr<Element>> children;
};
using ElementPtr = std::shared_ptr<Element>;

ElementPtr parse(const QString &xml)
{
    QXmlStreamReader reader(xml);
    auto root = std::make_shared<Element>();  // the document
    QVector<Element *> open{root.get()};
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            auto e = std::make_shared<Element>();
            e->ns = reader.namespaceUri().toString();
            e->name = reader.name().toString();
            open.last()->children.append(e);
            open.append(e.get());
        } else if (reader.isEndElement()) {
            open.removeLast();
        } else if (reader.isCharacters()) {
            for (Element *e : open)
                e->text += reader.text();
        }
    }
    if (reader.hasError() || root->children.size() != 1)
        return nullptr;
    return root;
}

std::atomic<int> g_liveDom{0};

class DomNode final : public sim::ComObject<DomNode, IXMLDOMNode> {
public:
    explicit DomNode(ElementPtr e) : ComObject(g_liveDom), m_element(std::move(e)) {}
    void *interfaceFor(REFIID riid)
    {
        if (riid == IID_IUnknown || riid == kIID_IDispatch || riid == kIID_IXMLDOMNode)
            return static_cast<IXMLDOMNode *>(this);
        return nullptr;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPCOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_text(BSTR *text) override
    {
        if (!text)
            return E_POINTER;
        if (auto f = Machine::instance().injector().check("IXMLDOMNode::get_text")) {
            *text = nullptr;
            return f->result;
        }
        // MSXML gives the text with surrounding white space removed.
        *text = SysAllocString(m_element->text.trimmed().toStdWString().c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE selectSingleNode(BSTR, IXMLDOMNode **resultNode) override
    {
        if (resultNode)
            *resultNode = nullptr;
        return S_FALSE;
    }

private:
    ElementPtr m_element;
};

class DomDocument final : public sim::ComObject<DomDocument, IXMLDOMDocument2> {
public:
    DomDocument() : ComObject(g_liveDom) {}
    void *interfaceFor(REFIID riid)
    {
        if (riid == IID_IUnknown || riid == kIID_IDispatch || riid == kIID_IXMLDOMNode ||
            riid == kIID_IXMLDOMDocument || riid == IID_IXMLDOMDocument2)
            return static_cast<IXMLDOMDocument2 *>(this);
        return nullptr;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPCOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override
    {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_text(BSTR *text) override
    {
        if (!text)
            return E_POINTER;
        *text = SysAllocString(m_root ? m_root->text.trimmed().toStdWString().c_str() : L"");
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE selectSingleNode(BSTR queryString, IXMLDOMNode **resultNode) override
    {
        Machine &m = Machine::instance();
        const QString query = queryString ? QString::fromWCharArray(queryString) : QString();
        if (!resultNode)
            return E_POINTER;
        *resultNode = nullptr;
        HRESULT hr = S_FALSE;
        if (auto f = m.injector().check("IXMLDOMDocument2::selectSingleNode", query)) {
            hr = f->result;
        } else if (m_root && query.startsWith(QLatin1Char('/'))) {
            const QStringList steps = query.mid(1).split(QLatin1Char('/'));
            ElementPtr at = m_root;
            bool valid = true;
            for (const QString &step : steps) {
                const int colon = step.indexOf(QLatin1Char(':'));
                const QString prefix = colon < 0 ? QString() : step.left(colon);
                const QString local = step.mid(colon + 1);
                if (!prefix.isEmpty() && !m_namespaces.contains(prefix)) {
                    valid = false;  // an unbound prefix is an error in MSXML
                    break;
                }
                const QString ns = m_namespaces.value(prefix);
                ElementPtr next;
                for (const ElementPtr &child : at->children) {
                    if (child->name == local && child->ns == ns) {
                        next = child;
                        break;
                    }
                }
                at = next;
                if (!at)
                    break;
            }
            if (!valid) {
                hr = E_FAIL;
            } else if (at && at != m_root) {
                *resultNode = new DomNode(at);
                hr = S_OK;
            }
        }
        m.trace().record("IXMLDOMDocument2::selectSingleNode", query, hr);
        return hr;
    }

    HRESULT STDMETHODCALLTYPE put_async(VARIANT_BOOL isAsync) override
    {
        m_async = isAsync != VARIANT_FALSE;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE load(VARIANT xmlSource, VARIANT_BOOL *isSuccessful) override
    {
        Machine &m = Machine::instance();
        const QString path = xmlSource.vt == VT_BSTR && xmlSource.bstrVal ? QString::fromWCharArray(xmlSource.bstrVal)
                                                                          : QString();
        if (isSuccessful)
            *isSuccessful = VARIANT_FALSE;
        m_root.reset();
        HRESULT hr = S_FALSE;
        if (auto f = m.injector().check("IXMLDOMDocument2::load", path)) {
            hr = f->result;
        } else if (!isSuccessful) {
            hr = E_POINTER;
        } else {
            const QString file = QStringLiteral("\\AppxManifest.xml");
            std::optional<sim::Package> package;
            if (path.endsWith(file, Qt::CaseInsensitive))
                package = m.processes().packageAt(path.left(path.size() - file.size()));
            if (package && !package->manifest.isEmpty())
                m_root = parse(package->manifest);
            if (m_root) {
                *isSuccessful = VARIANT_TRUE;
                hr = S_OK;
            }
        }
        m.trace().record("IXMLDOMDocument2::load", path, hr);
        return hr;
    }

    HRESULT STDMETHODCALLTYPE setProperty(BSTR name, VARIANT value) override
    {
        const QString property = name ? QString::fromWCharArray(name) : QString();
        if (property != QLatin1String("SelectionNamespaces"))
            return E_INVALIDARG;
        if (value.vt != VT_BSTR)
            return E_INVALIDARG;
        // "xmlns:app='uri' xmlns:b=\"uri\""
        m_namespaces.clear();
        static const QRegularExpression declaration(QStringLiteral("xmlns:([A-Za-z_][\\w.-]*)\\s*=\\s*(['\"])(.*?)\\2"));
        auto it = declaration.globalMatch(value.bstrVal ? QString::fromWCharArray(value.bstrVal) : QString());
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            m_namespaces.insert(match.captured(1), match.captured(3));
        }
        return S_OK;
    }

private:
    bool m_async = true;
    ElementPtr m_root;
    QMap<QString, QString> m_namespaces;
};

} // namespace

BSTR WINAPI SysAllocString(const OLECHAR *psz)
{
    if (!psz)
        return nullptr;
    const size_t chars = std::wcslen(psz);
    char *block = static_cast<char *>(Machine::instance().com().allocate(kBstrPrefix + (chars + 1) * sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    *reinterpret_cast<UINT *>(block) = static_cast<UINT>(chars * sizeof(OLECHAR));
    BSTR text = reinterpret_cast<BSTR>(block + kBstrPrefix);
    std::wmemcpy(text, psz, chars + 1);
    return text;
}

void WINAPI SysFreeString(BSTR bstrString)
{
    if (bstrString)
        Machine::instance().com().release(reinterpret_cast<char *>(bstrString) - kBstrPrefix);
}

UINT WINAPI SysStringLen(BSTR pbstr)
{
    if (!pbstr)
        return 0;
    return *reinterpret_cast<const UINT *>(reinterpret_cast<const char *>(pbstr) - kBstrPrefix) / sizeof(OLECHAR);
}

void WINAPI VariantInit(VARIANTARG *pvarg)
{
    if (pvarg)
        std::memset(pvarg, 0, sizeof(VARIANTARG));
}

HRESULT WINAPI VariantClear(VARIANTARG *pvarg)
{
    if (!pvarg)
        return E_INVALIDARG;
    if (pvarg->vt == VT_BSTR)
        SysFreeString(pvarg->bstrVal);
    else if (pvarg->vt == 13 /*VT_UNKNOWN*/ && pvarg->punkVal)
        pvarg->punkVal->Release();
    std::memset(pvarg, 0, sizeof(VARIANTARG));
    return S_OK;
}

namespace sim {

void registerDomDocument(ComRuntime &com)
{
    com.registerClass(CLSID_DOMDocument60, QStringLiteral("DOMDocument60"), [](REFIID riid, void **ppv) {
        DomDocument *doc = new DomDocument;
        const HRESULT hr = doc->QueryInterface(riid, ppv);
        doc->Release();
        return hr;
    });
}

int liveDomObjects()
{
    return g_liveDom.load();
}

} // namespace sim
