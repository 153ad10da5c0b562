#include "applicationnames.h"

#include "comptr.h"

#include <QDebug>
#include <QVector>

namespace {

const wchar_t kSelectionNamespaces[] =
    L"xmlns:app='http://schemas.microsoft.com/appx/manifest/foundation/windows10'";
const wchar_t kDisplayNameQuery[] = L"/app:Package/app:Properties/app:DisplayName";
const QString kResourcePrefix = QStringLiteral("ms-resource:");

} // namespace

HANDLE openProcessForQuery(unsigned long pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
    if (!process)
        process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    return process;
}

QString queryProcessImageName(HANDLE process)
{
    WCHAR path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (!QueryFullProcessImageNameW(process, 0, path, &size))
        return QString();
    return QString::fromWCharArray(path, static_cast<int>(size));
}

bool getPackagePathByFullName(const QString &packageFullName, QString &path)
{
    const std::wstring fullName = packageFullName.toStdWString();
    PACKAGE_INFO_REFERENCE reference = nullptr;
    if (OpenPackageInfoByFullName(fullName.c_str(), 0, &reference) != ERROR_SUCCESS)
        return false;

    bool found = false;
    UINT32 length = 0;
    UINT32 count = 0;
    if (GetPackageInfo(reference, PACKAGE_FILTER_HEAD, &length, nullptr, &count) == ERROR_INSUFFICIENT_BUFFER) {
        QVector<BYTE> buffer(static_cast<int>(length), 0);
        if (GetPackageInfo(reference, PACKAGE_FILTER_HEAD, &length, buffer.data(), &count) == ERROR_SUCCESS &&
            count > 0) {
            const PACKAGE_INFO *info = reinterpret_cast<const PACKAGE_INFO *>(buffer.constData());
            path = QString::fromWCharArray(info->path);
            found = true;
        }
    }
    ClosePackageInfo(reference);
    return found;
}

QString GetAppDisplayNameByPid(unsigned long pid)
{
    HANDLE process = openProcessForQuery(pid);
    if (!process)
        return QString();

    UINT32 length = 0;
    LONG result = GetPackageFullName(process, &length, nullptr);
    if (result != ERROR_INSUFFICIENT_BUFFER && result != ERROR_SUCCESS) {
        CloseHandle(process);
        return QString();
    }
    QVector<WCHAR> fullName(static_cast<int>(length) + 1, 0);
    result = GetPackageFullName(process, &length, fullName.data());
    CloseHandle(process);
    if (result != ERROR_SUCCESS)
        return QString();
    if (length > 0 && fullName.at(static_cast<int>(length) - 1) == 0)
        --length;
    const QString packageFullName = QString::fromWCharArray(fullName.constData(), static_cast<int>(length));

    QString packagePath;
    if (!getPackagePathByFullName(packageFullName, packagePath))
        return QString();
    const QString manifestPath = packagePath + QStringLiteral("\\AppxManifest.xml");

    ComPtr<IXMLDOMDocument2> document;
    HRESULT hr = CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument2,
                                  document.outVoid());
    if (FAILED(hr) || !document)
        return QString();

    QString displayName;
    document->put_async(VARIANT_FALSE);

    BSTR propertyName = SysAllocString(L"SelectionNamespaces");
    VARIANT namespaces;
    VariantInit(&namespaces);
    namespaces.vt = VT_BSTR;
    namespaces.bstrVal = SysAllocString(kSelectionNamespaces);
    document->setProperty(propertyName, namespaces);
    VariantClear(&namespaces);
    SysFreeString(propertyName);

    VARIANT source;
    VariantInit(&source);
    source.vt = VT_BSTR;
    source.bstrVal = SysAllocString(manifestPath.toStdWString().c_str());
    VARIANT_BOOL loaded = VARIANT_FALSE;
    hr = document->load(source, &loaded);
    VariantClear(&source);
    if (SUCCEEDED(hr) && loaded == VARIANT_TRUE) {
        BSTR query = SysAllocString(kDisplayNameQuery);
        ComPtr<IXMLDOMNode> node;
        if (SUCCEEDED(document->selectSingleNode(query, node.out())) && node) {
            BSTR text = nullptr;
            if (SUCCEEDED(node->get_text(&text)) && text)
                displayName = QString::fromWCharArray(text);
            SysFreeString(text);
            node.reset();
        }
        SysFreeString(query);
    }
    document.reset();

    if (displayName.size() >= 12 && displayName.startsWith(kResourcePrefix)) {
        QString key = displayName.mid(kResourcePrefix.size());
        if (!key.startsWith(QLatin1Char('/')))
            key = QStringLiteral("/resources/") + key;
        const QString indirect = QStringLiteral("@{") + packagePath + QStringLiteral("\\resources.pri") +
                                 QStringLiteral("?ms-resource:") + key + QStringLiteral("}");
        WCHAR resolved[256] = {};
        hr = SHLoadIndirectString(indirect.toStdWString().c_str(), resolved, 256, nullptr);
        if (SUCCEEDED(hr))
            displayName = QString::fromWCharArray(resolved);
        else
            qCritical() << Q_FUNC_INFO << "SHLoadIndirectString failed:" << Qt::hex << static_cast<quint32>(hr);
    }
    return displayName;
}

QString getProcessVersionNameByPid(unsigned long pid)
{
    HANDLE process = openProcessForQuery(pid);
    if (!process)
        return QString();
    const QString imagePath = queryProcessImageName(process);
    CloseHandle(process);
    if (imagePath.isEmpty())
        return QString();

    const std::wstring path = imagePath.toStdWString();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0)
        return QString();
    QVector<BYTE> block(static_cast<int>(size), 0);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data()))
        return QString();

    struct Translation {
        WORD language;
        WORD codePage;
    };
    LPVOID translations = nullptr;
    UINT translationBytes = 0;
    if (!VerQueryValueW(block.constData(), L"\\VarFileInfo\\Translation", &translations, &translationBytes) ||
        translationBytes < sizeof(Translation))
        return QString();
    const Translation first = *static_cast<const Translation *>(translations);

    for (const char *valueName : {"FileDescription", "ProductName", "OriginalFilename"}) {
        const QString subBlock = QStringLiteral("\\StringFileInfo\\%1%2\\%3")
                                     .arg(first.language, 4, 16, QLatin1Char('0'))
                                     .arg(first.codePage, 4, 16, QLatin1Char('0'))
                                     .arg(QLatin1String(valueName));
        LPVOID value = nullptr;
        UINT valueLength = 0;
        if (VerQueryValueW(block.constData(), subBlock.toStdWString().c_str(), &value, &valueLength) &&
            valueLength > 0) {
            const QString text = QString::fromWCharArray(static_cast<const WCHAR *>(value));
            if (!text.isEmpty())
                return text;
        }
    }
    return QString();
}

QString getProcessModuleNameByPid(unsigned long pid)
{
    HANDLE process = openProcessForQuery(pid);
    if (!process)
        return QString();
    HMODULE module = nullptr;
    DWORD needed = 0;
    if (!EnumProcessModules(process, &module, sizeof(module), &needed)) {
        CloseHandle(process);
        return QString();
    }
    WCHAR name[MAX_PATH] = L"<unknown>";
    GetModuleBaseNameW(process, module, name, MAX_PATH);
    CloseHandle(process);
    return QString::fromWCharArray(name);
}

QString getProcessExeNameByPid(unsigned long pid)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return QString();
    QString name;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == static_cast<DWORD>(pid)) {
            name = QString::fromWCharArray(entry.szExeFile);
            break;
        }
    }
    CloseHandle(snapshot);
    return name;
}
