// The installer in process, on the simulated machine: the endpoint lookups, the device-node
// commands and their enumeration rules, the install flow's arrival handling, and the command line.
#include "logcapture.h"
#include "rigwright.h"
#include "sim/machine.h"
#include "testinf.h"
#include "testsupport.h"

#include <QDir>
#include <QEventLoop>
#include <QLibraryInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

namespace {

// The adapter's friendly name. Lookups by it compare case-sensitively: the lower-case call at the
// end of adapterNameListsRenderThenCapture finds nothing.
const QString kAdapter = QStringLiteral("lumeko Virtual Audio Device");
// Hardware ID of the driver's root-enumerated node. After init() the machine already has one node
// with this first ID, ROOT\MEDIA\0000, which several tests expect to still be there.
const QString kHwid = QStringLiteral("ROOT\\lumekoVirtualAudioDriver");
// Absolute path of the driver INF, set at build time; relativeInfPathIsMadeAbsolute expects a
// relative path to the same file to resolve to exactly this string.
const QString kInf = QStringLiteral(LUMEKO_DRIVER_INF);
// Endpoint IDs of the simulated driver. The {0.0.0.00000000} prefix marks render endpoints and
// {0.0.1.00000000} capture ones, the split that adapterNameListsRenderThenCapture checks.
const QString kChat = QStringLiteral("{0.0.0.00000000}.{f2733a2c-deee-4f14-b290-f4452f9e4df7}");
const QString kStreamRender = QStringLiteral("{0.0.0.00000000}.{82de4071-c325-4149-8c03-691ea154b0b5}");
const QString kStreamCapture = QStringLiteral("{0.0.1.00000000}.{35ff5ef0-e6c2-40ba-9a8b-4c8d97f69ec8}");
// kMicRender is the render endpoint whose friendly name is kMicName; a capture endpoint of the
// same name is found with findByName, so this one name stands for an endpoint in each flow.
const QString kMicRender = QStringLiteral("{0.0.0.00000000}.{ae05490d-2e98-4db9-aa16-7495cf0438d8}");
const QString kMicName = QStringLiteral("lumeko - Microphone (lumeko Virtual Audio Device)");
// Name of the per-endpoint value that the install flow writes under each render endpoint's
// Properties key; installOnAMachineWithoutTheDriver checks it is there on render endpoints only.
const QString kAccelerationValue = QStringLiteral("{b3f8fa53-0004-438e-9003-51a46e139bfc},25");

// Converts for the wide-string command functions. A temporary's c_str() stays valid until the end
// of the full expression, so w(x).c_str() may go straight into a call, but must be kept in a named
// std::wstring when used afterwards.
std::wstring w(const QString &s)
{
    return s.toStdWString();
}

// Runs the application's event loop until the application is told to quit; false when that
// takes longer.
bool runUntilQuit(int timeoutMs)
{
    // If the guard fires first it ends the loop with code 1, so a true result needs the
    // application to quit by itself with code 0; quitting with any other code also reads as false.
    // The timer is destroyed on return, so it cannot fire into a later loop.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(timeoutMs);
    return QCoreApplication::exec() == 0;
}

} // namespace

// Each test runs on a machine reset by init(), with a fresh log capture. The _data functions run
// before init(), so the two that read the machine reset it themselves.
class TstRigwright : public QObject {
    Q_OBJECT

    sim::Machine &machine() { return sim::Machine::instance(); }
    sim::AudioEndpoints &endpoints() { return machine().endpoints(); }
    // Recreated in init() and dropped in cleanup(), so every count and contains check sees only
    // the current test's messages.
    std::unique_ptr<LogCapture> m_log;
    // Lives as long as the test object, so INF files written in a _data function stay on disk
    // while every row runs.
    QTemporaryDir m_infs;  // INF files the tests write

    // An INF file of the media class whose [Manufacturer] entry and models sections are `models`.
    QString writeInf(const QString &name, const QString &models)
    {
        // Returns the written file's path, which the data rows pass on as the INF argument.
        return testsupport::writeMediaInf(m_infs.filePath(name), models);
    }

    // Instance IDs of the nodes whose first hardware ID equals hwid exactly; later IDs and other
    // spellings of case do not match, the same rule onlyTheFirstHardwareIdIsCompared expects of
    // cmdRemove.
    QStringList nodesWith(const QString &hwid)
    {
        QStringList ids;
        for (const sim::DeviceNode &n : machine().pnp().nodes()) {
            if (n.hardwareIds.value(0) == hwid)
                ids << n.instanceId;
        }
        return ids;
    }
    // Endpoint IDs whose visibility the programs changed, with the visible flag.
    QStringList visibilityCalls()
    {
        QStringList list;
        for (const sim::PolicyCall &c : endpoints().policyCalls()) {
            // Keeps only the policy calls recorded with slot 14, in call order, formatted as
            // "id=argument"; the command-line tests compare these against lists such as kChat +
            // "=0".
            if (c.slot == 14)
                list << QStringLiteral("%1=%2").arg(c.endpointId).arg(c.argument);
        }
        return list;
    }
    QString setPropertyText(const QString &id, const QString &name, const QString &value)
    {
        // Writes the string under the endpoint's Properties registry key and returns it; infNames
        // uses this to change or empty the values the INF-name lookup reads.
        machine().registry().setString(endpoints().registryPath(id) + QStringLiteral("\\Properties"), name, value);
        return value;
    }
    std::unique_ptr<Rigwright> makeRigwright()
    {
        auto r = std::make_unique<Rigwright>();
        // A zero settle delay keeps tests fast. The 5000 ms arrival bound is set again by tests
        // that expect nothing to arrive or need longer.
        r->setSettleWaitMs(0);
        r->setArrivalWaitMs(5000);
        return r;
    }
    // The driver's endpoint IDs, render first.
    QStringList driverIds()
    {
        // The IDs the simulated driver publishes, the set that every lookup by adapter name is
        // compared against.
        QStringList ids = machine().pnp().driverEndpoints().ids();
        return ids;
    }

private slots:
    void initTestCase()
    {
        // Prepends the directory of simulated tools, so programs started by name, such as pnputil,
        // resolve to them first; ':' is the POSIX PATH separator.
        qputenv("PATH", QByteArray(LUMEKO_SIMBIN_DIR) + ':' + qgetenv("PATH"));
    }
    void init()
    {
        // Every test starts from the same state: the driver node ROOT\MEDIA\0000 present and its
        // eleven endpoints published.
        machine().reset();
        m_log = std::make_unique<LogCapture>();
    }
    void cleanup()
    {
        // The log capture goes first; processEvents then delivers events queued while the machine
        // went idle, here rather than inside the next test.
        m_log.reset();
        machine().waitIdle();
        QCoreApplication::processEvents();
    }

    // --- Endpoint lookups ---------------------------------------------------------------------

    void adapterNameListsRenderThenCapture()
    {
        const QStringList ids = getDriverDeviceIDsByDriverName(kAdapter);
        // Eleven endpoints in all; the first nine returned are render and the last two capture, so
        // the list is ordered by flow.
        QCOMPARE(ids.size(), 11);
        for (int i = 0; i < 9; ++i)
            QVERIFY2(ids[i].startsWith(QLatin1String("{0.0.0.00000000}.")), qPrintable(ids[i]));
        QVERIFY(ids[9].startsWith(QLatin1String("{0.0.1.00000000}.")));
        QVERIFY(ids[10].startsWith(QLatin1String("{0.0.1.00000000}.")));
        const QStringList published = driverIds();
        // Compared as sets, since the order is checked above by flow only.
        QCOMPARE(QSet<QString>(ids.begin(), ids.end()), QSet<QString>(published.begin(), published.end()));
        QVERIFY(m_log->contains(QStringLiteral("getDriverDeviceIDsByDriverName \"lumeko Virtual Audio Device\"")));
        // The same name in lower case finds nothing: the adapter comparison is case-sensitive.
        QVERIFY(getDriverDeviceIDsByDriverName(QStringLiteral("lumeko virtual audio device")).isEmpty());
    }

    void descriptionLookup_data()
    {
        QTest::addColumn<QString>("adapter");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QStringList>("ids");
        // "lumeko - Stream" has an endpoint in each flow, returned render first; another adapter
        // or a description in another case gives an empty list.
        QTest::newRow("chat") << kAdapter << "lumeko - Chat" << QStringList{kChat};
        QTest::newRow("stream, both flows") << kAdapter << "lumeko - Stream" << QStringList{kStreamRender, kStreamCapture};
        QTest::newRow("wrong adapter") << "Realtek(R) Audio" << "lumeko - Chat" << QStringList{};
        QTest::newRow("case differs") << kAdapter << "lumeko - chat" << QStringList{};
    }
    void descriptionLookup()
    {
        QFETCH(QString, adapter);
        QFETCH(QString, description);
        QFETCH(QStringList, ids);
        QCOMPARE(getDriverDeviceIDsByDeviceName(adapter, description), ids);
    }

    void infNames_data()
    {
        QTest::addColumn<QString>("chatInf");      // the Chat endpoint's INF value ("-": left as it is)
        QTest::addColumn<QString>("chatFallback"); // its fallback setup text ("-": left as it is)
        QTest::addColumn<bool>("othersEmpty");     // every other endpoint without either value
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("cantFind");
        // The unchanged machine names oem42.inf for every endpoint. With Chat's INF value emptied,
        // the text of its fallback up to the first ':' is used: "oem9.inf:3c1f:..." adds oem9.inf
        // after oem42.inf.
        QTest::newRow("all name one INF") << "-" << "-" << false << QStringList{"oem42.inf"} << false;
        QTest::newRow("fallback oem name") << "" << "oem9.inf:3c1f:lumekoAudio.Install" << false
                                           << QStringList{"oem42.inf", "oem9.inf"} << false;
        // A fallback naming an INF already found adds nothing yet still logs the can't-find
        // message; names that are not oem names or not .inf files are rejected, and with every
        // other endpoint emptied the list is empty.
        QTest::newRow("fallback already listed") << "" << "oem42.inf:x" << false << QStringList{"oem42.inf"} << true;
        QTest::newRow("fallback not oem") << "" << "lumekoaudio.inf:x" << true << QStringList{} << true;
        QTest::newRow("fallback not .inf") << "" << "oem9.sys:x" << true << QStringList{} << true;
        QTest::newRow("nothing at all") << "" << "" << true << QStringList{} << true;
    }
    void infNames()
    {
        QFETCH(QString, chatInf);
        QFETCH(QString, chatFallback);
        QFETCH(bool, othersEmpty);
        QFETCH(QStringList, expected);
        QFETCH(bool, cantFind);
        // infKey holds the INF name; fallbackKey holds the fallback setup text whose leading part
        // can name the INF.
        const QString infKey = QStringLiteral("{a8b865dd-2e3d-4094-ad97-e593a70c75d6},5");
        const QString fallbackKey = QStringLiteral("{83da6326-97a6-4088-9453-a1923f573b29},3");
        // Only Chat gets the row's values; othersEmpty clears both keys on every other endpoint,
        // so Chat alone can contribute a name.
        for (const QString &id : driverIds()) {
            if (id == kChat) {
                if (chatInf != QLatin1String("-"))
                    setPropertyText(id, infKey, chatInf);
                if (chatFallback != QLatin1String("-"))
                    setPropertyText(id, fallbackKey, chatFallback);
            } else if (othersEmpty) {
                setPropertyText(id, infKey, QString());
                setPropertyText(id, fallbackKey, QString());
            }
        }
        QCOMPARE(getINFFileNameByDriverName(kAdapter), expected);
        // Checked as present or absent, not counted.
        QCOMPARE(m_log->count(QtCriticalMsg, QStringLiteral("getINFFileNameByDriverName Can't find inf file name!!!")) > 0,
                 cantFind);
    }

    void friendlyNames()
    {
        auto r = makeRigwright();
        // A render lookup of a capture ID gives an empty name, and so does an empty ID in either
        // flow.
        QCOMPARE(r->getRenderDeviceName(kChat, DEVICE_STATEMASK_ALL), QStringLiteral("lumeko - Chat (lumeko Virtual Audio Device)"));
        QCOMPARE(r->getRenderDeviceName(kStreamCapture, DEVICE_STATEMASK_ALL), QString());
        QCOMPARE(r->getCaptureDeviceName(QString(), DEVICE_STATEMASK_ALL), QString());
        // The disabled endpoint is dropped under the ACTIVE mask but still named under
        // DEVICE_STATEMASK_ALL.
        endpoints().setEnabled(kChat, false);
        QCOMPARE(r->getRenderDeviceName(kChat, DEVICE_STATE_ACTIVE), QString());
        QCOMPARE(r->getRenderDeviceName(kChat, DEVICE_STATEMASK_ALL), QStringLiteral("lumeko - Chat (lumeko Virtual Audio Device)"));
        // One injected enumeration failure makes the lookup return an empty name and log exactly
        // once.
        machine().injector().failOnce(QStringLiteral("IMMDeviceEnumerator::EnumAudioEndpoints"), E_OUTOFMEMORY);
        QCOMPARE(r->getCaptureDeviceName(kStreamCapture, DEVICE_STATEMASK_ALL), QString());
        QCOMPARE(m_log->count(QtCriticalMsg, QStringLiteral("Rigwright::getCaptureDeviceName eCapture EnumAudioEndpoints faild!")), 1);
        // A failing Item call is logged once and passed over: the lookup still finds the Stream
        // capture name in the same collection.
        machine().injector().failOnce(QStringLiteral("IMMDeviceCollection::Item"), E_FAIL, 0, QStringLiteral("0"));
        QCOMPARE(r->getCaptureDeviceName(kStreamCapture, DEVICE_STATEMASK_ALL), QStringLiteral("lumeko - Stream (lumeko Virtual Audio Device)"));
        QCOMPARE(m_log->count(QtCriticalMsg, QStringLiteral("Rigwright::getCaptureDeviceName Item IMMDevice faild.")), 1);
    }

    void visibility()
    {
        auto r = makeRigwright();
        // Hiding an endpoint puts it in the DISABLED state.
        QVERIFY(r->setDevVisibility(kChat, false));
        QCOMPARE(endpoints().state(kChat), DWORD(DEVICE_STATE_DISABLED));
        // An empty ID fails and is logged with the quoted empty ID; an injected access-denied
        // failure is logged with the real ID.
        QVERIFY(!r->setDevVisibility(QString(), true));
        QCOMPARE(m_log->count(QtCriticalMsg, QStringLiteral("Fail to enable device: \"\"")), 1);
        machine().injector().failOnce(QStringLiteral("IPolicyConfig::SetEndpointVisibility"), E_ACCESSDENIED);
        QVERIFY(!r->setDevVisibility(kChat, true));
        QCOMPARE(m_log->count(QtCriticalMsg, QStringLiteral("Fail to enable device: \"%1\"").arg(kChat)), 1);
    }

    // --- Device-node commands -----------------------------------------------------------------

    void onlyTheFirstHardwareIdIsCompared()
    {
        // Instance ID of the simulated Realtek node. Its first hardware ID is the string passed to
        // cmdRemove below it; the first call passes only a prefix of that ID.
        const QString realtek = QStringLiteral("HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10431F11&REV_1000\\4&2b1e0a37&0&0001");
        GUID media = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
        // A prefix of the first ID matches nothing: the node stays and no class installer runs.
        QCOMPARE(cmdRemove(L"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10431F11", &media), EXIT_OK);
        QVERIFY(machine().pnp().locate(realtek));
        QCOMPARE(machine().trace().count(QStringLiteral("SetupDiCallClassInstaller")), 0);
        // The comparison is case-sensitive too.
        QCOMPARE(cmdRemove(L"root\\lumekovirtualaudiodriver", &media), EXIT_OK);
        // The lower-case spelling leaves the driver node in place.
        QCOMPARE(nodesWith(kHwid).size(), 1);
        QCOMPARE(cmdRemove(L"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10431F11&REV_1000", &media), EXIT_OK);
        // The full first ID removes the node.
        QVERIFY(!machine().pnp().locate(realtek));
        // A null hardware ID is a usage error.
        QCOMPARE(cmdRemove(nullptr, &media), EXIT_USAGE);
    }

    void hardwareIdListsOverOneKilobyte_data()
    {
        QTest::addColumn<int>("ids");
        QTest::addColumn<bool>("read");
        // Each ID is 40 characters and its terminator; the list ends in one more terminator.
        const int perId = 41 * int(sizeof(wchar_t));
        // Where wchar_t is 4 bytes perId is 164: "fits" gives (1024-4)/164 = 6 IDs, 6*164+4 = 988
        // bytes; "too long" gives 1024/164+1 = 7 IDs, 7*164+4 = 1152 bytes, past 1024.
        QTest::newRow("fits") << (1024 - int(sizeof(wchar_t))) / perId << true;
        QTest::newRow("too long") << 1024 / perId + 1 << false;
    }
    void hardwareIdListsOverOneKilobyte()
    {
        QFETCH(int, ids);
        QFETCH(bool, read);
        sim::PlugAndPlay &pnp = machine().pnp();
        // A phantom node of the media class is created without IDs, given the list and then
        // registered, so the present-device enumeration below sees it.
        const DEVINST node = pnp.createPhantom(QStringLiteral("MEDIA"), QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}"), {});
        QStringList list;
        for (int i = 0; i < ids; ++i)
            list << QStringLiteral("ROOT\\longHardwareIdForTheListTest%1").arg(i, 7, 10, QLatin1Char('0'));
        // "ROOT\longHardwareIdForTheListTest" is 33 characters, and the zero-padded seven-digit
        // index makes 40.
        QCOMPARE(list.first().size(), 40);
        pnp.setHardwareIds(node, list);
        pnp.registerNode(node);

        GUID media = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
        HDEVINFO devs = SetupDiGetClassDevsExW(&media, nullptr, nullptr, DIGCF_PRESENT, nullptr, nullptr, nullptr);
        QVERIFY(devs != INVALID_HANDLE_VALUE);
        SP_DEVINFO_DATA info;
        info.cbSize = sizeof(info);
        bool found = false;
        // Walks the present media devices to find the new node and read its hardware-ID property;
        // the reader returns a heap array freed here with delete[], or null when the list could
        // not be read.
        for (DWORD i = 0; SetupDiEnumDeviceInfo(devs, i, &info); ++i) {
            if (info.DevInst != node)
                continue;
            found = true;
            wchar_t *text = getDeviceRegistryString(devs, &info, SPDRP_HARDWAREID);
            QCOMPARE(text != nullptr, read);
            if (text)
                QCOMPARE(QString::fromWCharArray(text), list.first());
            delete[] text;
        }
        SetupDiDestroyDeviceInfoList(devs);
        QVERIFY(found);
        // A device whose list cannot be read is passed over.
        const std::wstring first = w(list.first());
        // Removal by the first ID takes the node away only when its list was readable; an
        // unreadable one is skipped, so the node stays.
        QCOMPARE(cmdRemove(first.c_str(), &media), EXIT_OK);
        QCOMPARE(pnp.node(node).has_value(), !read);
    }

    void relativeInfPathIsMadeAbsolute()
    {
        const QString before = QDir::currentPath();
        // The working directory is put back before any check, so a failing comparison cannot leave
        // later tests in the source directory.
        QDir::setCurrent(QStringLiteral(LUMEKO_SOURCE_DIR));
        const int result = cmdUpdate(L"platform/sim/driver/lumekoaudio.inf", L"ROOT\\lumekoVirtualAudioDriver");
        QDir::setCurrent(before);
        QCOMPARE(result, EXIT_OK);
        const QVector<sim::TraceRecord> calls = machine().trace().calls(QStringLiteral("UpdateDriverForPlugAndPlayDevicesW"));
        QCOMPARE(calls.size(), 1);
        // The trace records the hardware ID and the absolute INF path, joined by a space.
        QCOMPARE(calls[0].args, kHwid + QLatin1Char(' ') + kInf);
        // Logged strings go through QDebug quoting, which doubles each backslash of the ID.
        QVERIFY(m_log->contains(QStringLiteral("Updating drivers for \"ROOT\\\\lumekoVirtualAudioDriver\" from \"%1\" .").arg(kInf)));
    }

    void installingTwiceMakesASecondNode()
    {
        // Installing does not reuse the present node: ROOT\MEDIA\0001 is made beside
        // ROOT\MEDIA\0000.
        QCOMPARE(nodesWith(kHwid), QStringList{QStringLiteral("ROOT\\MEDIA\\0000")});
        QCOMPARE(cmdInstall(w(kInf).c_str(), w(kHwid).c_str()), EXIT_OK);
        QCOMPARE(nodesWith(kHwid), (QStringList{QStringLiteral("ROOT\\MEDIA\\0000"), QStringLiteral("ROOT\\MEDIA\\0001")}));
        QVERIFY(m_log->contains(QStringLiteral("Device node created. Install is complete when drivers are installed...")));
        QVERIFY(m_log->contains(QStringLiteral("Drivers installed successfully.")));
        const QString key = machine().pnp().hardwareKeyPath(machine().pnp().locate(QStringLiteral("ROOT\\MEDIA\\0001")));
        // The new node's hardware key holds KS as the DWORD 1.
        QCOMPARE(machine().registry().value(key, QStringLiteral("KS"))->data, sim::RegistryValue::dword(1).data);
    }

    void installFailures_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("line");
        // Each row injects one failure at a step of cmdInstall and names the line it must log.
        // result is the injected return value: 260 from GetFullPathNameW counts as too long just
        // as 0 does, and -1 from GetFileAttributesW as a missing file. subject limits the
        // class-installer failure to DIF_REGISTERDEVICE.
        const QString inf = QStringLiteral("\"%1\"").arg(kInf);
        QTest::newRow("full path") << "GetFullPathNameW" << "" << 0 << "Inf pathname too long or null : " + inf;
        QTest::newRow("path too long") << "GetFullPathNameW" << "" << 260 << "Inf pathname too long or null : " + inf;
        QTest::newRow("missing") << "GetFileAttributesW" << "" << -1 << "Inf pathname not exist : " + inf;
        QTest::newRow("class") << "SetupDiGetINFClassW" << "" << 0 << "SetupDiGetINFClass FAIL : true";
        QTest::newRow("list") << "SetupDiCreateDeviceInfoList" << "" << 0 << "SetupDiCreateDeviceInfoList FAIL";
        QTest::newRow("create") << "SetupDiCreateDeviceInfoW" << "" << 0 << "SetupDiCreateDeviceInfo FAIL";
        QTest::newRow("hardware ID") << "SetupDiSetDeviceRegistryPropertyW" << "" << 0 << "SetupDiSetDeviceRegistryProperty FAIL";
        QTest::newRow("register") << "SetupDiCallClassInstaller" << "DIF_REGISTERDEVICE" << 0 << "SetupDiCallClassInstaller FAIL";
        QTest::newRow("newdev") << "LoadLibraryW" << "" << 0 << "Can't load newdev dll";
        QTest::newRow("function") << "GetProcAddress" << "" << 0 << "Can't get update function address";
        QTest::newRow("update") << "UpdateDriverForPlugAndPlayDevicesW" << "" << 0 << "Update function return an error";
    }
    void installFailures()
    {
        QFETCH(QString, function);
        QFETCH(QString, subject);
        QFETCH(int, result);
        QFETCH(QString, line);
        machine().injector().failOnce(function, result, 0, subject);
        const int nodes = machine().pnp().nodes(true).size();
        QCOMPARE(cmdInstall(w(kInf).c_str(), w(kHwid).c_str()), EXIT_FAIL);
        QVERIFY2(m_log->texts().contains(line), qPrintable(m_log->texts().join(QLatin1Char('\n'))));
        // No device created by the failed call is left behind, but a registered one stays (with a problem).
        const int after = machine().pnp().nodes(true).size();
        // Failures at LoadLibraryW, GetProcAddress or the update come after the node was
        // registered, so exactly one more node remains; every other failure leaves the count as
        // before.
        QCOMPARE(after, function == QLatin1String("UpdateDriverForPlugAndPlayDevicesW") ||
                                function == QLatin1String("LoadLibraryW") || function == QLatin1String("GetProcAddress")
                            ? nodes + 1
                            : nodes);
    }

    void hardwareIdLength_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("copied");
        QTest::newRow("255") << 255 << true;
        QTest::newRow("256") << 256 << false;
    }
    void hardwareIdLength()
    {
        QFETCH(int, length);
        QFETCH(bool, copied);
        // "ROOT\" is five characters, so 255 gives it plus 250 x's. At 255 the copy succeeds and a
        // node is made, though the install fails because the INF has no driver for it; at 256 the
        // copy fails and no node is made.
        const QString hwid = QStringLiteral("ROOT\\") + QString(length - 5, QLatin1Char('x'));
        QCOMPARE(cmdInstall(w(kInf).c_str(), w(hwid).c_str()), EXIT_FAIL);
        QCOMPARE(m_log->contains(QStringLiteral("StringCchCopy FAIL :")), !copied);
        // A copied ID gets its device node; the INF has no driver for it.
        QCOMPARE(nodesWith(hwid).size(), copied ? 1 : 0);
    }

    void installPackageOnly()
    {
        // The package-only install returns EXIT_FAIL here while logging that no reboot is needed,
        // after exactly one DiInstallDriverW call.
        QCOMPARE(cmdInstallUseDiInstallDriver(w(kInf).c_str(), w(kHwid).c_str()), EXIT_FAIL);
        QVERIFY(m_log->texts().contains(QStringLiteral("Don't need to reboot.")));
        QCOMPARE(machine().trace().count(QStringLiteral("DiInstallDriverW")), 1);
        // A null INF is a usage error.
        QCOMPARE(cmdInstallUseDiInstallDriver(nullptr, w(kHwid).c_str()), EXIT_USAGE);
    }

    void rebootRequests()
    {
        GUID media = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
        // Every DeviceNeedsReboot query for ROOT\MEDIA\0000 answers 1: restart still returns true
        // but logs EXIT_REBOOT, and removal returns EXIT_REBOOT although the node is gone.
        machine().injector().failAlways(QStringLiteral("DeviceNeedsReboot"), 1, 0, QStringLiteral("ROOT\\MEDIA\\0000"));
        auto r = makeRigwright();
        QVERIFY(r->restartDev(kHwid));
        QVERIFY(m_log->texts().contains(QStringLiteral("Rigwright::restartDev EXIT_REBOOT")));
        QCOMPARE(cmdRemove(w(kHwid).c_str(), &media), EXIT_REBOOT);
        QVERIFY(nodesWith(kHwid).isEmpty());
    }

    void restartBringsTheEndpointsBack()
    {
        auto r = makeRigwright();
        QVERIFY(r->restartDev(kHwid));
        QVERIFY(m_log->texts().contains(QStringLiteral("Rigwright::restartDev EXIT_OK")));
        // After the restart the Chat endpoint is active again.
        QCOMPARE(endpoints().state(kChat), DWORD(DEVICE_STATE_ACTIVE));
        // An unknown ID restarts nothing, and says so; a rescan asks the root node.
        QVERIFY(!r->restartDev(QStringLiteral("ROOT\\nothing")));
        QVERIFY(m_log->texts().contains(QStringLiteral("Rigwright::restartDev EXIT_FAIL")));
        // Only the first restart reached the class installer; the unknown ID stopped before it.
        QCOMPARE(machine().trace().count(QStringLiteral("SetupDiCallClassInstaller")), 1);
        QVERIFY(r->rescanDev());
        // rescanDev triggers exactly one re-enumeration.
        QCOMPARE(machine().pnp().reenumerations(), 1);
    }

    // --- Install flow -------------------------------------------------------------------------

    void installOnAMachineWithoutTheDriver()
    {
        GUID media = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
        // Removing the node first gives the machine without the driver that the install must
        // handle.
        QCOMPARE(cmdRemove(w(kHwid).c_str(), &media), EXIT_OK);
        // The endpoints stay known, not present, with their keys.
        QCOMPARE(endpoints().state(kChat), DWORD(DEVICE_STATE_NOTPRESENT));
        // Lookups by adapter name still list all eleven.
        QCOMPARE(getDriverDeviceIDsByDriverName(kAdapter).size(), 11);
        // The install starts only once the machine is idle after the removal.
        machine().waitIdle();
        auto r = makeRigwright();
        // Called with an empty device ID, the INF, the hardware ID, false and true; it returns
        // true and at once has both capture endpoints pending.
        QVERIFY(r->installDev(QString(), kInf, kHwid, false, true));
        QCOMPARE(r->pendingCaptures().size(), 2);
        // Arrivals come through the event loop, so QTRY spins it for up to 10 s until both pending
        // lists drain; completion must then be logged exactly once and each of the eleven
        // endpoints must log one onDeviceAdded line.
        QTRY_VERIFY_WITH_TIMEOUT(r->pendingCaptures().isEmpty() && r->pendingRenders().isEmpty(), 10000);
        QCOMPARE(m_log->count(QtDebugMsg, QStringLiteral("Wait for the installation to complete.")), 1);
        int arrivals = 0;
        for (const QString &t : m_log->texts())
            arrivals += t.startsWith(QLatin1String("onDeviceAdded():")) ? 1 : 0;
        QCOMPARE(arrivals, 11);
        // Hardware acceleration is off on the nine render endpoints, and only there.
        const QByteArray expected = QByteArray::fromHex("0b0000000100000000000000");
        for (const QString &id : driverIds()) {
            const auto value = machine().registry().value(endpoints().registryPath(id) + QStringLiteral("\\Properties"),
                                                          kAccelerationValue);
            if (id.startsWith(QLatin1String("{0.0.0.00000000}."))) {
                QVERIFY2(value.has_value(), qPrintable(id));
                QCOMPARE(value->type, uint32_t(REG_BINARY));
                QCOMPARE(value->data, expected);
            } else {
                QVERIFY(!value.has_value());
            }
        }
        // The package was still in the driver store (this process's pnputil acts on a machine of
        // its own): it is staged under its old name.
        QCOMPARE(getINFFileNameByDriverName(kAdapter), QStringList{QStringLiteral("oem42.inf")});
    }

    void arrivalsAreCountedPerFlow()
    {
        auto r = makeRigwright();
        // An installation that failed still waits for its endpoints.
        machine().injector().failOnce(QStringLiteral("SetupDiCreateDeviceInfoList"), 0);
        machine().injector().failOnce(QStringLiteral("SetupDiCreateDeviceInfoList"), 0);
        QVERIFY(!r->installDev(QString(), kInf, kHwid, false, false));
        QCOMPARE(r->pendingRenders().size(), 9);
        // Pending entries are friendly names kept per flow: the render arrival of the mic removes
        // its name from the render list only, leaving the capture entry of the same name.
        r->onDeviceAdded(kMicRender);
        QVERIFY(!r->pendingRenders().contains(kMicName));
        QVERIFY(r->pendingCaptures().contains(kMicName));
        // A foreign endpoint and an unknown ID change nothing.
        r->onDeviceAdded(endpoints().findByDescription(eRender, QStringLiteral("Speakers")));
        r->onDeviceAdded(QStringLiteral("{9.9.9}.x"));
        // Nine minus the mic leaves 8 renders and captures stay at 2; with entries still pending,
        // completion is not logged.
        QCOMPARE(r->pendingRenders().size(), 8);
        QCOMPARE(r->pendingCaptures().size(), 2);
        QCOMPARE(m_log->count(QtDebugMsg, QStringLiteral("Wait for the installation to complete.")), 0);
    }

    void foreignArrivalCompletesWhenNothingIsPending()
    {
        auto r = makeRigwright();
        // The defaults are saved as they are, so the restore after completion has nothing to
        // change.
        r->saveDefaultEndpoints();
        // With nothing pending, any arrival, even a foreign one, logs completion once; the
        // application then quits by itself with code 0 within the bound.
        r->onDeviceAdded(endpoints().findByDescription(eRender, QStringLiteral("Speakers")));
        QCOMPARE(m_log->count(QtDebugMsg, QStringLiteral("Wait for the installation to complete.")), 1);
        QVERIFY(runUntilQuit(20000));
        QVERIFY(m_log->texts().contains(QStringLiteral("Installation completed.")));
        // The saved defaults were the defaults already: nothing was set.
        QVERIFY(visibilityCalls().isEmpty());
        for (const sim::PolicyCall &c : endpoints().policyCalls())
            QVERIFY(c.slot != 13);
    }

    void defaultEndpointSwitch()
    {
        auto r = makeRigwright();
        const QString speakers = endpoints().findByDescription(eRender, QStringLiteral("Speakers"));
        const QString headphones = endpoints().findByDescription(eRender, QStringLiteral("Headphones"));
        // Switching to the endpoint that already is the default, or to an empty ID, returns false
        // and makes no policy call at all.
        QVERIFY(!r->switchAudioDeviceUseDeviceID(true, speakers));
        QVERIFY(!r->switchAudioDeviceUseDeviceID(true, QString()));
        QVERIFY(endpoints().policyCalls().isEmpty());
        // With true only the console role moves; multimedia stays on the speakers.
        QVERIFY(r->switchAudioDeviceUseDeviceID(true, headphones));
        QCOMPARE(endpoints().defaultEndpoint(eRender, eConsole), headphones);
        QCOMPARE(endpoints().defaultEndpoint(eRender, eMultimedia), speakers);
    }

    void everyRoleOfEitherFlowIsPutBack()
    {
        const QString speakers = endpoints().findByDescription(eRender, QStringLiteral("Speakers"));
        const QString headphones = endpoints().findByDescription(eRender, QStringLiteral("Headphones"));
        // The first active capture endpoint, which must differ from the mic capture so each
        // capture role gets a distinct default.
        const QString headset = endpoints().ids(eCapture, DEVICE_STATE_ACTIVE).value(0);
        const QString micCapture = endpoints().findByName(eCapture, kMicName);
        QVERIFY(!headset.isEmpty() && headset != micCapture);
        // Indexes equal ERole values, so renders[role] and captures[role] are each role's default.
        const QStringList renders = {kChat, headphones, kStreamRender};  // console, multimedia, communications
        const QStringList captures = {micCapture, headset, kStreamCapture};
        for (int role = eConsole; role < ERole_enum_count; ++role) {
            // Every role gets a different default in each flow before they are saved.
            QVERIFY(endpoints().setDefault(eRender, ERole(role), renders[role]));
            QVERIFY(endpoints().setDefault(eCapture, ERole(role), captures[role]));
        }
        auto r = makeRigwright();
        r->saveDefaultEndpoints();
        // Windows moves every role away from the endpoints that go; multimedia stays where it was.
        for (int role = eConsole; role < ERole_enum_count; ++role) {
            if (role != eMultimedia) {
                QVERIFY(endpoints().setDefault(eRender, ERole(role), speakers));
                QVERIFY(endpoints().setDefault(eCapture, ERole(role), headset));
            }
        }
        // Clears the recorded calls so only the restoring ones are checked.
        endpoints().clearPolicyCalls();
        // Any arrival with nothing pending completes the installation, and completion puts the
        // saved defaults back.
        r->onDeviceAdded(speakers);
        QVERIFY(runUntilQuit(20000));
        QVERIFY(m_log->texts().contains(QStringLiteral("Installation completed.")));
        for (int role = eConsole; role < ERole_enum_count; ++role) {
            QCOMPARE(endpoints().defaultEndpoint(eRender, ERole(role)), renders[role]);
            QCOMPARE(endpoints().defaultEndpoint(eCapture, ERole(role)), captures[role]);
        }
        // The roles that were still right were not set again.
        QStringList sets;
        for (const sim::PolicyCall &c : endpoints().policyCalls()) {
            if (c.slot == 13)
                sets << QStringLiteral("%1=%2").arg(c.endpointId).arg(c.argument);
        }
        // Slot-13 calls carry the role number as argument, 0 for console and 2 for communications,
        // render before capture; multimedia never moved and is not set.
        QCOMPARE(sets, (QStringList{kChat + "=0", kStreamRender + "=2", micCapture + "=0", kStreamCapture + "=2"}));
        // The restore goes through switchAudioDeviceUseDeviceID, logged with true and the endpoint
        // ID.
        QVERIFY(m_log->texts().contains(QStringLiteral("Rigwright::switchAudioDeviceUseDeviceID true \"%1\"").arg(kChat)));
    }

    // Arguments that cannot install leave the installed driver alone: no device is removed and no
    // package deleted. The hardware ID must be one that the INF's models for this platform (x64)
    // list, compared without regard to case.
    void installDevChecksItsArgumentsFirst_data()
    {
        QTest::addColumn<QString>("inf");
        QTest::addColumn<QString>("hwid");
        QTest::addColumn<QString>("reason");
        // "ROOT\" plus 250 x's is 255 characters, accepted; the 256 row adds one more x and is
        // rejected.
        const QString longId = "ROOT\\" + QString(250, QLatin1Char('x'));
        // The message gives the ID and the models sections consulted as QDebug prints them:
        // backslashes in the ID doubled, the sections as QList("...").
        const QString notListed = QStringLiteral("checkInstallArguments Hardware ID not in the INF file's models for "
                                                 "this platform : \"%1\" QList(%2)");
        // An empty reason marks a row that passes the checks and must install.
        QTest::newRow("no INF") << "" << kHwid << "checkInstallArguments No INF file given.";
        QTest::newRow("missing INF") << "/nonexistent.inf" << kHwid << "Inf pathname not exist : \"/nonexistent.inf\"";
        QTest::newRow("no hardware ID") << kInf << "" << "checkInstallArguments No hardware ID given.";
        QTest::newRow("255 characters") << writeInf("long.inf", "[Manufacturer]\nTest=Models,NTamd64\n[Models.NTamd64]\n"
                                                                "Long=Test.Install, " + longId)
                                        << longId << "";
        QTest::newRow("256 characters") << kInf << "ROOT\\" + QString(251, QLatin1Char('x'))
                                        << "checkInstallArguments Hardware ID too long : 256";
        // A near miss and another device's ID are both rejected against the lumeko.NTamd64 models
        // section.
        QTest::newRow("one letter off") << kInf << "ROOT\\lumekoVirtualAudioDrivr"
                                        << notListed.arg("ROOT\\\\lumekoVirtualAudioDrivr", "\"lumeko.NTamd64\"");
        QTest::newRow("another device's ID") << kInf << "USB\\Class_01"
                                             << notListed.arg("USB\\\\Class_01", "\"lumeko.NTamd64\"");
        // The old node is found by the ID as it is spelled: another case would leave it beside the new one.
        QTest::newRow("lower case") << kInf << kHwid.toLower()
                                    << "checkInstallArguments Hardware ID spelled otherwise by a present device node : "
                                       "\"root\\\\lumekovirtualaudiodriver\" \"ROOT\\\\MEDIA\\\\0000\" "
                                       "\"ROOT\\\\lumekoVirtualAudioDriver\"";
        // Windows compares hardware IDs without regard to case.
        QTest::newRow("models in another case") << writeInf("case.inf", "[Manufacturer]\nTest=Models,NTamd64\n"
                                                                      "[Models.NTamd64]\nTest=Test.Install, " + kHwid.toLower())
                                                << kHwid << "";
        // An ID later on a models line, after the first one, still counts as listed.
        QTest::newRow("compatible ID") << writeInf("compatible.inf", "[Manufacturer]\nTest=Models,NTamd64\n"
                                                                     "[Models.NTamd64]\nTest=Test.Install, ROOT\\testAudio, "
                                                                     + kHwid)
                                       << kHwid << "";
        // x64 Windows takes the models of an NTamd64 decoration, the best one the system reaches.
        QTest::newRow("undecorated models are for x86")
            << writeInf("x86.inf", "[Manufacturer]\nTest=Models,NTx86\n[Models]\nTest=Test.Install, " + kHwid +
                                       "\n[Models.NTx86]\nTest=Test.Install, " + kHwid)
            << kHwid << "checkInstallArguments The INF file has no models for this platform : \"" + m_infs.filePath("x86.inf") + "\"";
        // The message names only the NTamd64.6.1 section: the 10.0...99999 decoration is not the
        // one taken, and the older section lacks the ID.
        QTest::newRow("models of a later build")
            << writeInf("later.inf", "[Manufacturer]\nTest=Models,NTamd64.10.0...99999,NTamd64.6.1\n"
                                     "[Models.NTamd64.10.0...99999]\nTest=Test.Install, " + kHwid +
                                     "\n[Models.NTamd64.6.1]\nTest=Test.Install, ROOT\\olderAudio")
            << kHwid << notListed.arg("ROOT\\\\lumekoVirtualAudioDriver", "\"Models.NTamd64.6.1\"");
    }
    void installDevChecksItsArgumentsFirst()
    {
        QFETCH(QString, inf);
        QFETCH(QString, hwid);
        QFETCH(QString, reason);
        auto r = makeRigwright();
        const bool usable = reason.isEmpty();
        r->installDev(QString(), inf, hwid, false, true);
        // Usable rows reach the class installer; rejected ones never do.
        QCOMPARE(machine().trace().count(QStringLiteral("SetupDiCallClassInstaller")) > 0, usable);
        if (usable) {
            // What the check lets through, the driver update installs.
            QVERIFY2(m_log->texts().contains(QStringLiteral("Drivers installed successfully.")),
                     qPrintable(m_log->texts().join(QLatin1Char('\n'))));
            return;
        }
        QVERIFY2(m_log->texts().contains(reason), qPrintable(m_log->texts().join(QLatin1Char('\n'))));
        // A rejected call leaves nothing pending, keeps the one driver node and runs neither
        // pnputil nor an uninstall.
        QVERIFY(r->pendingCaptures().isEmpty() && r->pendingRenders().isEmpty());
        QCOMPARE(nodesWith(kHwid), QStringList{QStringLiteral("ROOT\\MEDIA\\0000")});
        QVERIFY(!m_log->contains(QStringLiteral("pnputil")) && !m_log->contains(QStringLiteral("Driver uninstalled")));
    }

    void successfulInstallWaitsBoundedly()
    {
        // A driver that publishes no endpoints: the wait ends at its bound, naming what never came.
        QTemporaryDir dir;
        QFile inf(dir.filePath(QStringLiteral("silent.inf")));
        QVERIFY(inf.open(QIODevice::WriteOnly));
        // The INF installs a service but publishes no endpoints, so none of the awaited names can
        // arrive.
        inf.write("[Version]\nClass=MEDIA\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\nProvider=Test\n"
                  "[Manufacturer]\nTest=Models,NTamd64\n[Models.NTamd64]\nSilent=Silent.Install, ROOT\\silentAudio\n"
                  "[Silent.Install.Services]\nAddService = silentAudio, 2, Silent.Service\n");
        inf.close();
        auto r = makeRigwright();
        // A 200 ms bound ends the wait quickly.
        r->setArrivalWaitMs(200);
        // handleArgvs drives the flow as the command line would; installDev logs EXIT_OK before
        // the wait starts.
        r->handleArgvs({QStringLiteral("--install"), QStringLiteral("--deviceID:none"),
                        QStringLiteral("--infFileName:") + inf.fileName(), QStringLiteral("--deviceHWID:ROOT\\silentAudio")});
        QVERIFY(m_log->texts().contains(QStringLiteral("Rigwright::installDev EXIT_OK")));
        // The wait ends with the loop quitting with code 0, and the log names the missing
        // endpoints, kMicName among them, instead of completion.
        QVERIFY(runUntilQuit(20000));
        QVERIFY(m_log->contains(QStringLiteral("Rigwright::handleArgvs Endpoints that never arrived:")));
        QVERIFY(m_log->contains(kMicName));
        QVERIFY(!m_log->texts().contains(QStringLiteral("Installation completed.")));
    }

    void withoutASinkNothingIsAwaited()
    {
        // Notification registration fails once, so the object gets an enumerator but no
        // notification client.
        machine().injector().failOnce(QStringLiteral("IMMDeviceEnumerator::RegisterEndpointNotificationCallback"), E_FAIL);
        auto r = makeRigwright();
        QVERIFY(r->hasEnumerator());
        QVERIFY(!r->hasNotificationClient());
        QCOMPARE(m_log->count(QtCriticalMsg, QStringLiteral("Failed to register notification callback.")), 1);
        // The installation goes through but counts as unsuccessful: nothing can report the arrivals.
        QVERIFY(!r->installDev(QString(), kInf, kHwid, false, true));
        QVERIFY(r->pendingCaptures().isEmpty() && r->pendingRenders().isEmpty());
        // The device install step still logged EXIT_OK exactly once.
        QCOMPARE(m_log->count(QtDebugMsg, QStringLiteral("Rigwright::installDev EXIT_OK")), 1);
    }

    void withoutAnEnumeratorNoDefaultsAreSaved()
    {
        // CoCreateInstance failing once leaves no enumerator while the notification client is
        // still made.
        machine().injector().failOnce(QStringLiteral("CoCreateInstance"), REGDB_E_CLASSNOTREG);
        auto r = makeRigwright();
        QVERIFY(!r->hasEnumerator());
        QVERIFY(r->hasNotificationClient());
        QCOMPARE(m_log->count(QtCriticalMsg, QStringLiteral("Rigwright::Rigwright CoCreateInstance faild!")), 1);
        r->saveDefaultEndpoints();
        // Without an enumerator no default is saved and name lookups give empty strings.
        QVERIFY(r->savedDefaultRenderId().isEmpty() && r->savedDefaultCaptureId().isEmpty());
        QCOMPARE(r->getRenderDeviceName(kChat, DEVICE_STATEMASK_ALL), QString());
    }

    void emptyInfStillRunsPnputil()
    {
        auto r = makeRigwright();
        // An empty INF name is logged as such, yet pnputil still runs; the simulated pnputil found
        // through PATH exits with 87, which is logged as the failure code.
        r->pnputilUninstall(QString());
        QVERIFY(m_log->texts().contains(QStringLiteral("Driver inf is empty!")));
        QVERIFY2(m_log->texts().contains(QStringLiteral("Failed to uninstall driver, exit code: 87")),
                 qPrintable(m_log->texts().join(QLatin1Char('\n'))));
    }

    // The wait bound that the program tests shorten is a setting of the simulated build only: the
    // Windows build of the program compiles its timings in.
    void waitSettingOnlyInTheSimulatedBuild_data()
    {
        QTest::addColumn<QString>("compiler");
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<bool>("reads");
        QTest::newRow("Windows") << "x86_64-w64-mingw32-g++-posix" << QStringList{"-DUNICODE", "-D_UNICODE"} << false;
        QTest::newRow("simulated") << LUMEKO_CXX_COMPILER << QStringList{"-fPIC"} << true;
    }
    void waitSettingOnlyInTheSimulatedBuild()
    {
        QFETCH(QString, compiler);
        QFETCH(QStringList, flags);
        QFETCH(bool, reads);
        // findExecutable searches PATH; a compiler given as a path that is executable is used as
        // it is; otherwise the row is skipped.
        const QString cxx = QStandardPaths::findExecutable(compiler);
        if (cxx.isEmpty() && !QFileInfo(compiler).isExecutable())
            QSKIP(qPrintable(compiler + QStringLiteral(" is not installed (scripts/setup.sh)")));
        const QString qt = QLibraryInfo::path(QLibraryInfo::HeadersPath);
        QProcess p;
        // Preprocesses only main.cpp (-E, with -P leaving out line markers) using Qt's and the
        // project's include paths plus the row's flags.
        p.start(cxx.isEmpty() ? compiler : cxx,
                QStringList{"-std=c++17", "-E", "-P", "-I" + qt, "-I" + qt + "/QtCore",
                            QStringLiteral("-I" LUMEKO_SOURCE_DIR "/common"),
                            QStringLiteral("-I" LUMEKO_SOURCE_DIR "/platform"),
                            QStringLiteral("-I" LUMEKO_SOURCE_DIR "/endpoints")} + flags
                    + QStringList{QStringLiteral(LUMEKO_SOURCE_DIR "/Rigwright/main.cpp")});
        QVERIFY(p.waitForFinished(120000));
        const QByteArray errors = p.readAllStandardError();
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, errors.constData());
        // The setting counts as read when its name survives preprocessing.
        QCOMPARE(p.readAllStandardOutput().contains("LUMEKO_RIGWRIGHT_WAIT_MS"), reads);
    }

    // --- Command line -------------------------------------------------------------------------

    void visibilityCommands_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("calls");
        // _data functions run before init(), so the machine is reset here to list the IDs of a
        // fresh machine, the state each row then starts from.
        machine().reset();
        const QString driver = QStringLiteral("--driverName:") + kAdapter;
        QStringList allHidden;
        // Every driver endpoint with "=0", in the order the adapter lookup returns them.
        for (const QString &id : getDriverDeviceIDsByDriverName(kAdapter))
            allHidden << id + QStringLiteral("=0");
        QTest::newRow("one ID") << QStringList{"--disable", "--deviceID:" + kChat} << QStringList{kChat + "=0"};
        // With both commands given, disable wins and every endpoint is hidden.
        QTest::newRow("disable comes before enable") << QStringList{"--enable", "--disable", driver} << allHidden;
        QTest::newRow("no endpoint option") << QStringList{"--disable"} << QStringList{};
        // Description and adapter are joined by ';', the adapter written as --driverName:...
        QTest::newRow("description and adapter")
            << QStringList{"--enable", "--deviceName:lumeko - Chat;" + driver} << QStringList{kChat + "=1"};
        // The part after ';' loses its first 13 characters unchecked, the length of
        // "--driverName:", so "0123456789abc" works as well; a further ';' part is ignored.
        QTest::newRow("13 characters dropped unchecked")
            << QStringList{"--enable", "--deviceName:lumeko - Stream;0123456789abc" + kAdapter + ";ignored"}
            << QStringList{kStreamRender + "=1", kStreamCapture + "=1"};
        // A description without an adapter changes nothing; --deviceID given ahead of --driverName
        // decides alone.
        QTest::newRow("description alone") << QStringList{"--enable", "--deviceName:lumeko - Chat"} << QStringList{};
        QTest::newRow("the first endpoint option decides")
            << QStringList{"--enable", "--deviceID:" + kChat, driver} << QStringList{kChat + "=1"};
        // Commands must match whole: another case or added text is not a command.
        QTest::newRow("commands compared whole") << QStringList{"--Disable", "--disable=1", driver} << QStringList{};
    }
    void visibilityCommands()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, calls);
        auto r = makeRigwright();
        r->handleArgvs(args);
        QCOMPARE(visibilityCalls(), calls);
        QVERIFY(runUntilQuit(20000));  // at once: nothing waits
    }

    void installOptions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("packageApi");
        QTest::addColumn<QString>("cleanUpAdapter");
        QTest::addColumn<QStringList>("hidden");
        machine().reset();
        const QString inf = QStringLiteral("--infFileName:") + kInf;
        const QString hwid = QStringLiteral("--deviceHWID:") + kHwid;
        // Only lower-case "true" selects the package API; "TRUE" and "1" take the device install
        // path. Every row hides the driver's endpoints, or only the --deviceID one when it comes
        // first, and cleans up under kAdapter.
        QTest::newRow("useDiAPI true") << QStringList{"--install", inf, hwid, "--useDiAPI:true"} << true << kAdapter
                                       << driverIdsStatic();
        QTest::newRow("useDiAPI TRUE") << QStringList{"--install", inf, hwid, "--useDiAPI:TRUE"} << false << kAdapter
                                       << driverIdsStatic();
        QTest::newRow("useDiAPI 1") << QStringList{"--uninstall", "--install", inf, hwid, "--useDiAPI:1"} << false << kAdapter
                                    << driverIdsStatic();
        QTest::newRow("device ID before adapter")
            << QStringList{"--install", "--deviceID:" + kChat, "--driverName:Realtek(R) Audio", inf, hwid} << false
            << kAdapter << QStringList{kChat};
    }
    // Lists the adapter's IDs for the data rows, after the reset in installOptions_data.
    static QStringList driverIdsStatic()
    {
        return getDriverDeviceIDsByDriverName(QStringLiteral("lumeko Virtual Audio Device"));
    }
    void installOptions()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, packageApi);
        QFETCH(QString, cleanUpAdapter);
        QFETCH(QStringList, hidden);
        auto r = makeRigwright();
        // Short where nothing can arrive; generous where everything must.
        r->setArrivalWaitMs(packageApi ? 300 : 20000);
        r->handleArgvs(args);
        QStringList hides;
        for (const QString &c : visibilityCalls())
            hides << c.left(c.size() - 2);
        QCOMPARE(hides, hidden);
        // The package API calls DiInstallDriverW once and never creates a device info list; the
        // device path does the reverse, once.
        QCOMPARE(machine().trace().count(QStringLiteral("DiInstallDriverW")), packageApi ? 1 : 0);
        QCOMPARE(machine().trace().count(QStringLiteral("SetupDiCreateDeviceInfoList")), packageApi ? 0 : 1);
        QVERIFY(m_log->texts().contains(QStringLiteral("getINFFileNameByDriverName \"%1\"").arg(cleanUpAdapter)));
        // The package API installs no device: nothing arrives, and the tool quits after its wait.
        QVERIFY(runUntilQuit(30000));
        // Only the device path, whose endpoints arrive, logs completion.
        QCOMPARE(m_log->texts().contains(QStringLiteral("Installation completed.")), !packageApi);
    }
};

LUMEKO_TEST_MAIN(TstRigwright)
#include "tst_rigwright.moc"
