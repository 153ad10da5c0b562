// Application names and icons on the simulated machine: the packaged display name with its
// resource strings, the version resource, the module and snapshot fallbacks, and the exported
// shell-icon lookup.
#include "applicationicon.h"
#include "applicationnames.h"
#include "logcapture.h"
#include "sim/machine.h"
#include "testsupport.h"

#include <QProcess>
#include <QStandardPaths>

namespace {

const QString kTunesFolder = QStringLiteral("C:\\Program Files\\WindowsApps\\Contoso.Tunes_2.4.1.0_x64__8wekyb3d8bbwe");
const QString kPlayerPath = QStringLiteral("C:\\Program Files\\Contoso\\Player\\ContosoPlayer.exe");

QString manifestWithDisplayName(const QString &name)
{
    return QStringLiteral("<Package xmlns=\"http://schemas.microsoft.com/appx/manifest/foundation/windows10\">"
                          "<Properties><DisplayName>%1</DisplayName></Properties></Package>")
        .arg(name);
}

// A packaged application with its own package, at pid 6000.
void addPackagedApp(const QString &displayName, const QMap<QString, QString> &resources,
                    const QString &manifest = QString())
{
    sim::Package p;
    p.fullName = QStringLiteral("Fabrikam.Notes_1.0.0.0_x64__abcdefghjkmnp");
    p.familyName = QStringLiteral("Fabrikam.Notes_abcdefghjkmnp");
    p.appId = QStringLiteral("App");
    p.installFolder = QStringLiteral("C:\\Program Files\\WindowsApps\\") + p.fullName;
    p.manifest = manifest.isNull() ? manifestWithDisplayName(displayName) : manifest;
    p.resources = resources;
    sim::Machine::instance().processes().addPackage(p);
    sim::Process proc(6000, p.installFolder + QStringLiteral("\\Notes.exe"));
    proc.packageFullName = p.fullName;
    sim::Machine::instance().processes().add(proc);
}

QString firstName(unsigned long pid)
{
    for (const QString &name : {GetAppDisplayNameByPid(pid), getProcessVersionNameByPid(pid),
                                getProcessModuleNameByPid(pid), getProcessExeNameByPid(pid)}) {
        if (!name.isEmpty())
            return name;
    }
    return QString();
}

} // namespace

class tst_ApplicationNames : public QObject {
    Q_OBJECT

    sim::Machine &machine() { return sim::Machine::instance(); }
    int m_handles = 0;

private slots:
    void init()
    {
        machine().reset();
        m_handles = machine().handles().openCount();
    }

    void cleanup()
    {
        // Every lookup closes what it opened and frees its strings and documents.
        QCOMPARE(machine().handles().openCount(), m_handles);
        QCOMPARE(sim::liveDomObjects(), 0);
        QCOMPARE(machine().com().liveAllocations(), 0);
    }

    void packagedDisplayNameIsResolvedFromTheResourceIndex()
    {
        QCOMPARE(GetAppDisplayNameByPid(5120), QStringLiteral("Contoso Tunes"));
        const QVector<sim::TraceRecord> loads = machine().trace().calls(QStringLiteral("SHLoadIndirectString"));
        QCOMPARE(loads.size(), 1);
        QCOMPARE(loads.at(0).args,
                 QStringLiteral("@{") + kTunesFolder + QStringLiteral("\\resources.pri?ms-resource:/resources/AppName}"));
        QCOMPARE(machine().trace().calls(QStringLiteral("IXMLDOMDocument2::load")).at(0).args,
                 kTunesFolder + QStringLiteral("\\AppxManifest.xml"));
    }

    void resourceKeys_data()
    {
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("relative key") << "ms-resource:AppName" << "/resources/AppName" << "Notes";
        QTest::newRow("absolute key") << "ms-resource://Pkg/Res/Name" << "//Pkg/Res/Name" << "Notes Pro";
        QTest::newRow("empty key") << "ms-resource:" << "/resources/" << "Bare";
    }

    void resourceKeys()
    {
        QFETCH(QString, displayName);
        QFETCH(QString, key);
        QFETCH(QString, text);
        addPackagedApp(displayName, {{key, text}});
        QCOMPARE(GetAppDisplayNameByPid(6000), text);
        QVERIFY(machine().trace().calls(QStringLiteral("SHLoadIndirectString")).at(0).args.endsWith(
            QStringLiteral("?ms-resource:") + key + QLatin1Char('}')));
    }

    void plainDisplayNameIsNotResolved()
    {
        addPackagedApp(QStringLiteral("  Fabrikam Notes  "), {});
        QCOMPARE(GetAppDisplayNameByPid(6000), QStringLiteral("Fabrikam Notes"));
        QCOMPARE(machine().trace().count(QStringLiteral("SHLoadIndirectString")), 0);
    }

    void unresolvedResourceKeepsTheReferenceAndLogs()
    {
        LogCapture log;
        addPackagedApp(QStringLiteral("ms-resource:AppName"), {});
        QCOMPARE(GetAppDisplayNameByPid(6000), QStringLiteral("ms-resource:AppName"));
        QCOMPARE(log.lines().size(), 1);
        QCOMPARE(log.lines().at(0).type, QtCriticalMsg);
        QVERIFY2(log.lines().at(0).text.contains(QStringLiteral("GetAppDisplayNameByPid")), qPrintable(log.lines().at(0).text));
        QVERIFY2(log.lines().at(0).text.endsWith(QStringLiteral("SHLoadIndirectString failed: 80073b1f")),
                 qPrintable(log.lines().at(0).text));
    }

    void packageFailures_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<int>("result");
        QTest::newRow("no package info") << "OpenPackageInfoByFullName" << 1168;
        QTest::newRow("package info size") << "GetPackageInfo" << 0;
        QTest::newRow("no document") << "CoCreateInstance" << int(REGDB_E_CLASSNOTREG);
        QTest::newRow("load fails") << "IXMLDOMDocument2::load" << int(S_FALSE);
        QTest::newRow("no node") << "IXMLDOMDocument2::selectSingleNode" << int(S_FALSE);
        QTest::newRow("full name") << "GetPackageFullName" << int(APPMODEL_ERROR_NO_PACKAGE);
    }

    void packageFailures()
    {
        QFETCH(QString, function);
        QFETCH(int, result);
        machine().injector().failAlways(function, result);
        QCOMPARE(GetAppDisplayNameByPid(5120), QString());
    }

    void manifestProblems_data()
    {
        QTest::addColumn<QString>("manifest");
        QTest::newRow("malformed") << "<Package><Properties>";
        QTest::newRow("other namespace")
            << "<Package xmlns=\"urn:other\"><Properties><DisplayName>X</DisplayName></Properties></Package>";
        QTest::newRow("no display name")
            << "<Package xmlns=\"http://schemas.microsoft.com/appx/manifest/foundation/windows10\"><Properties/></Package>";
    }

    void manifestProblems()
    {
        QFETCH(QString, manifest);
        addPackagedApp(QString(), {}, manifest);
        QCOMPARE(GetAppDisplayNameByPid(6000), QString());
    }

    void desktopProcessHasNoPackageName()
    {
        QCOMPARE(GetAppDisplayNameByPid(2816), QString());
        QCOMPARE(machine().trace().count(QStringLiteral("OpenPackageInfoByFullName")), 0);
    }

    void versionResource_data()
    {
        QTest::addColumn<QStringList>("values");  // FileDescription, ProductName, OriginalFilename
        QTest::addColumn<QString>("expected");
        QTest::newRow("description") << QStringList{"Player Pro", "Contoso", "p.exe"} << "Player Pro";
        QTest::newRow("empty description") << QStringList{"", "Contoso Player", "p.exe"} << "Contoso Player";
        QTest::newRow("original file name") << QStringList{"", "", "p.exe"} << "p.exe";
        QTest::newRow("nothing") << QStringList{"", "", ""} << "";
    }

    void versionResource()
    {
        QFETCH(QStringList, values);
        QFETCH(QString, expected);
        sim::VersionResource r;
        r.translations = {{0x0407, 0x04b0}, {0x0409, 0x04b0}};
        const char *names[] = {"FileDescription", "ProductName", "OriginalFilename"};
        for (int i = 0; i < 3; ++i)
            r.strings.insert(QStringLiteral("040704b0\\") + QLatin1String(names[i]), values.at(i));
        r.strings.insert(QStringLiteral("040904b0\\FileDescription"), QStringLiteral("second translation"));
        machine().processes().setVersionResource(kPlayerPath, r);
        QCOMPARE(getProcessVersionNameByPid(2816), expected);
        QVERIFY(machine().trace().calls(QStringLiteral("VerQueryValueW")).at(1).args ==
                QStringLiteral("\\StringFileInfo\\040704b0\\FileDescription"));
    }

    void versionResourceMissingParts_data()
    {
        QTest::addColumn<int>("variant");
        QTest::newRow("no resource") << 0;
        QTest::newRow("no translation") << 1;
        QTest::newRow("short translation") << 2;
        QTest::newRow("strings under another translation") << 3;
    }

    void versionResourceMissingParts()
    {
        QFETCH(int, variant);
        sim::VersionResource r;
        r.translations = {{0x0409, 0x04b0}};
        r.strings.insert(QStringLiteral("040904b0\\ProductName"), QStringLiteral("Contoso"));
        if (variant == 0)
            machine().processes().removeVersionResource(kPlayerPath);
        if (variant == 1)
            r.hasTranslationEntry = false;
        if (variant == 2)
            r.shortTranslation = true;
        if (variant == 3)
            r.translations = {{0x0407, 0x04e4}};
        if (variant != 0)
            machine().processes().setVersionResource(kPlayerPath, r);
        QCOMPARE(getProcessVersionNameByPid(2816), QString());
    }

    void processAccess()
    {
        // Northwind refuses the read right; the limited query right is tried next.
        QCOMPARE(getProcessModuleNameByPid(4710), QStringLiteral("Northwind.exe"));
        const QVector<sim::TraceRecord> opens = machine().trace().calls(QStringLiteral("OpenProcess"));
        QCOMPARE(opens.size(), 2);
        QCOMPARE(opens.at(0).args, QStringLiteral("0x410 4710"));
        QCOMPARE(opens.at(1).args, QStringLiteral("0x1000 4710"));
    }

    void nameOrder_data()
    {
        QTest::addColumn<uint>("pid");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("expected");
        QTest::newRow("packaged") << 5120u << "" << "Contoso Tunes";
        QTest::newRow("version resource") << 2816u << "" << "Contoso Player";
        QTest::newRow("module") << 4710u << "" << "Northwind.exe";
        QTest::newRow("module name unreadable") << 4710u << "GetModuleBaseNameW" << "<unknown>";
        QTest::newRow("module list unreadable") << 4710u << "EnumProcessModules" << "Northwind.exe";
        QTest::newRow("cannot be opened") << 4u << "" << "System";
        // The lookups themselves answer for pid 0 as Windows lists it; sessions never ask for it.
        QTest::newRow("pid 0") << 0u << "" << "[System Process]";
        QTest::newRow("not running") << 9999u << "" << "";
    }

    void nameOrder()
    {
        QFETCH(uint, pid);
        QFETCH(QString, fault);
        QFETCH(QString, expected);
        if (!fault.isEmpty())
            machine().injector().failAlways(fault, 0);
        if (fault == QLatin1String("EnumProcessModules")) {
            // Only the snapshot knows it, under another name.
            sim::Process p = *machine().processes().find(pid);
            p.exeName = QStringLiteral("northwind-snapshot.exe");
            machine().processes().add(p);
            expected = p.exeName;
        }
        QCOMPARE(firstName(pid), expected);
    }

    void snapshotFailure()
    {
        machine().injector().failAlways(QStringLiteral("CreateToolhelp32Snapshot"), 0);
        QCOMPARE(getProcessExeNameByPid(4), QString());
        machine().injector().clear();
        QCOMPARE(getProcessExeNameByPid(4), QStringLiteral("System"));
    }

    void icon_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("found");
        QTest::newRow("large") << int(SHIL_LARGE) << "" << true;
        QTest::newRow("jumbo") << int(SHIL_JUMBO) << "" << true;
        QTest::newRow("file info fails") << int(SHIL_SMALL) << "SHGetFileInfoW" << true;
        QTest::newRow("size rejected") << 7 << "" << false;
        QTest::newRow("no icon") << int(SHIL_LARGE) << "IImageList::GetIcon" << false;
    }

    void icon()
    {
        QFETCH(int, size);
        QFETCH(QString, fault);
        QFETCH(bool, found);
        if (!fault.isEmpty())
            machine().injector().failAlways(fault, fault == QLatin1String("SHGetFileInfoW") ? 0 : int(E_FAIL));
        HICON icon = getWinApplicationIcon(kPlayerPath.toStdWString().c_str(), size);
        QCOMPARE(icon != nullptr, found);
        const QVector<sim::TraceRecord> info = machine().trace().calls(QStringLiteral("SHGetFileInfoW"));
        QCOMPARE(info.size(), 1);
        QCOMPARE(info.at(0).args, kPlayerPath + QStringLiteral(" 0xffffffff 0x4000"));
        if (found) {
            // A failed file-info call leaves icon index 0.
            const QString index = fault.isEmpty() ? QStringLiteral("17") : QStringLiteral("0");
            QCOMPARE(machine().trace().calls(QStringLiteral("IImageList::GetIcon")).at(0).args, index + QStringLiteral(" 0x1"));
            QVERIFY(DestroyIcon(icon));
        }
    }

    void programExportsTheIconFunction()
    {
        const QString nm = QStandardPaths::findExecutable(QStringLiteral("nm"));
        if (nm.isEmpty())
            QSKIP("nm is not installed");
        QProcess process;
        process.start(nm, {QStringLiteral("-D"), QStringLiteral("--defined-only"), QStringLiteral(LUMEKO_MIXWARDEN_PATH)});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(QString::fromLatin1(process.readAllStandardOutput()).contains(QStringLiteral(" T getWinApplicationIcon\n")));
    }
};

LUMEKO_TEST_MAIN(tst_ApplicationNames)
#include "tst_applicationnames.moc"
