// The installer as the setup package runs it: the Rigwright program on a machine kept in a state
// folder, with the machine's own pnputil on the PATH. The test prepares the folder from its own
// machine and loads it back to see what the program did.
#include "sim/machine.h"
#include "testinf.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>

namespace {

const QString kHwid = QStringLiteral("ROOT\\lumekoVirtualAudioDriver");
const QString kInfOption = QStringLiteral("--infFileName:" LUMEKO_DRIVER_INF);
const QString kHwidOption = QStringLiteral("--deviceHWID:") + kHwid;
const QString kChat = QStringLiteral("{0.0.0.00000000}.{f2733a2c-deee-4f14-b290-f4452f9e4df7}");
const QString kAccelerationValue = QStringLiteral("{b3f8fa53-0004-438e-9003-51a46e139bfc},25");
const QString kMicName = QStringLiteral("lumeko - Microphone (lumeko Virtual Audio Device)");
const QString kSpeakersHwid = QStringLiteral("HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10431F11&REV_1000");
const QString kMediaClassGuid = QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}");

// The text as UTF-16LE, each character in two bytes, low byte first.
QByteArray utf16le(const QString &text)
{
    QByteArray bytes;
    for (const QChar c : text) {
        bytes.append(char(c.unicode() & 0xff));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

// The device blocks of "pnputil /enum-devices" (or the package blocks of /enum-drivers), without the
// tool's title.
QStringList pnputilBlocks(const QString &output)
{
    QStringList blocks = output.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts);
    blocks.removeAll(QStringLiteral("Microsoft PnP Utility"));
    return blocks;
}

struct Run {
    int exitCode = -1;
    QString out;  // the per-device status lines
    QString err;  // the log
    int count(const QString &line) const { return err.split(QLatin1Char('\n')).count(line); }
};

} // namespace

class TstRigwrightProgram : public QObject {
    Q_OBJECT

    sim::Machine &machine() { return sim::Machine::instance(); }
    std::unique_ptr<QTemporaryDir> m_dir;
    QTemporaryDir m_infs;  // INF files the tests write

    QString folder() const { return m_dir->path() + QStringLiteral("/pc"); }
    // What an installation from the driver's own INF file leaves.
    QString m_reference;
    QJsonObject m_referenceSnapshot;

    // A machine's state without where its packages were staged from and the hardware IDs as their
    // INF files spell them (in the package, and as the ID the driver matched, which its endpoints
    // carry): the INF files of two installations that Windows treats alike may differ there.
    static QJsonObject comparable(QJsonObject snapshot)
    {
        QJsonArray packages = snapshot.value(QStringLiteral("driverStore")).toArray();
        for (int i = 0; i < packages.size(); ++i) {
            QJsonObject p = packages[i].toObject();
            p.remove(QStringLiteral("sourcePath"));
            p.remove(QStringLiteral("hardwareIds"));
            packages[i] = p;
        }
        snapshot.insert(QStringLiteral("driverStore"), packages);
        const std::function<QJsonObject(QJsonObject)> withoutMatchingId = [&withoutMatchingId](QJsonObject key) {
            QJsonArray values = key.value(QStringLiteral("values")).toArray();
            for (int i = values.size() - 1; i >= 0; --i) {
                if (values[i].toObject().value(QStringLiteral("name")).toString() ==
                    QLatin1String("{a8b865dd-2e3d-4094-ad97-e593a70c75d6},8"))
                    values.removeAt(i);
            }
            if (key.contains(QStringLiteral("values")))
                key.insert(QStringLiteral("values"), values);
            QJsonArray keys = key.value(QStringLiteral("keys")).toArray();
            for (int i = 0; i < keys.size(); ++i)
                keys[i] = withoutMatchingId(keys[i].toObject());
            if (key.contains(QStringLiteral("keys")))
                key.insert(QStringLiteral("keys"), keys);
            return key;
        };
        QJsonObject registry = snapshot.value(QStringLiteral("registry")).toObject();
        for (const QString &hive : registry.keys())
            registry.insert(hive, withoutMatchingId(registry.value(hive).toObject()));
        snapshot.insert(QStringLiteral("registry"), registry);
        return snapshot;
    }

    // waitMs bounds the installer's waits for endpoints: short where none can come.
    Run run(const QStringList &args, const QString &faults = {}, int waitMs = 20000)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUMEKO_SIM_STATE"), folder());
        env.insert(QStringLiteral("PATH"), QStringLiteral(LUMEKO_SIMBIN_DIR ":") + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("LUMEKO_RIGWRIGHT_WAIT_MS"), QString::number(waitMs));
        env.remove(QStringLiteral("LUMEKO_SIM_FAULTS"));
        if (!faults.isEmpty())
            env.insert(QStringLiteral("LUMEKO_SIM_FAULTS"), faults);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(LUMEKO_RIGWRIGHT_PATH), args);
        Run r;
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
        r.err = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }
    // Loads the folder's machine into this process's machine, to look at it.
    bool load()
    {
        machine().reset();
        const bool ok = machine().state().attach(folder());
        machine().state().detach();
        return ok;
    }
    // Writes this process's machine into the folder.
    void prepare() { QVERIFY(sim::MachineState::write(machine(), folder())); }

    QStringList nodesWithDriver()
    {
        QStringList list;
        for (const sim::DeviceNode &n : machine().pnp().nodes()) {
            if (n.hardwareIds.value(0) == kHwid)
                list << n.instanceId + QLatin1Char(' ') + n.driver + QStringLiteral(" problem=%1").arg(n.problem);
        }
        return list;
    }
    bool packaged(const QString &name) { return machine().pnp().store().find(name).has_value(); }

    // What the machine's pnputil prints for the command on the folder's machine.
    QString pnputil(const char *command)
    {
        QProcess pnputil;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUMEKO_SIM_STATE"), folder());
        env.remove(QStringLiteral("LUMEKO_SIM_FAULTS"));
        pnputil.setProcessEnvironment(env);
        pnputil.start(QStringLiteral(LUMEKO_SIMBIN_DIR "/pnputil"), {QLatin1String(command)});
        if (!pnputil.waitForFinished(30000) || pnputil.exitCode() != 0)
            return QStringLiteral("pnputil %1 failed").arg(QLatin1String(command));
        return QString::fromLocal8Bit(pnputil.readAllStandardOutput());
    }
    // What the machine's own tools show of the folder's machine: pnputil's device nodes and driver
    // packages, then each driver endpoint's visibility and state.
    QString toolsView()
    {
        QString view = pnputil("/enum-devices") + pnputil("/enum-drivers");
        if (!load())
            return QStringLiteral("the folder's machine does not load");
        for (const QString &id : machine().pnp().driverEndpoints().ids())
            view += QStringLiteral("%1 visible=%2 state=%3\n")
                        .arg(id)
                        .arg(machine().endpoints().visible(id))
                        .arg(machine().endpoints().state(id));
        return view;
    }

    // Runs the tool on the prepared machine and checks that it left the machine as it was (the state and
    // what pnputil and the endpoints show) and printed no device's status; `r` is the run.
    void runChangingNothing(const QStringList &args, const QString &faults, int waitMs, Run &r)
    {
        prepare();
        const QJsonObject before = sim::MachineState::snapshot(machine());
        const QString toolsBefore = toolsView();
        r = run(args, faults, waitMs);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(toolsView(), toolsBefore);
        QVERIFY(load());
        QCOMPARE(sim::MachineState::snapshot(machine()), before);
        QVERIFY(nodesWithDriver().contains(QStringLiteral("ROOT\\MEDIA\\0000 oem42.inf problem=0")));
        QVERIFY(machine().endpoints().visible(kChat));
        QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
    }
    // An INF file of the media class whose [Manufacturer] entry and models sections are `models`.
    QString writeInf(const QString &name, const QString &models)
    {
        return testsupport::writeMediaInf(m_infs.filePath(name), models);
    }
    // The driver's own INF file as text.
    static QString driverInf()
    {
        QFile file(QStringLiteral(LUMEKO_DRIVER_INF));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // A copy of the driver's INF under its own name in a folder of its own; the path.
    QString writeDriverInf(const QString &folder, const QByteArray &bytes)
    {
        QDir().mkpath(m_infs.filePath(folder));
        QFile inf(m_infs.filePath(folder + QStringLiteral("/lumekoaudio.inf")));
        if (!inf.open(QIODevice::WriteOnly) || inf.write(bytes) != bytes.size())
            return {};
        return inf.fileName();
    }
    // A registered device node ROOT\MEDIA\<next> with the hardware ID, and the package's driver on it;
    // without a package, a node whose driver is missing (problem 28).
    void addNode(const QString &hwid, const QString &driver)
    {
        sim::PlugAndPlay &pnp = machine().pnp();
        const DEVINST node = pnp.createPhantom(QStringLiteral("MEDIA"), kMediaClassGuid, QStringLiteral("Another device"));
        QVERIFY(pnp.setHardwareIds(node, {hwid}));
        QVERIFY(pnp.registerNode(node));
        if (!driver.isEmpty())
            QVERIFY(pnp.installDriver(node, driver));
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        machine().reset();
    }
    void cleanup()
    {
        machine().state().detach();
        machine().reset();
    }

    void stateFolderKeepsTheMachine()
    {
        sim::MachineState &state = machine().state();
        QVERIFY(state.attach(folder()));
        QVERIFY(QFile::exists(folder() + QStringLiteral("/machine.json")));
        machine().endpoints().setEnabled(kChat, false);
        machine().registry().setString(QStringLiteral("HKCU\\Software\\lumeko"), QStringLiteral("kept"), QStringLiteral("yes"));
        state.commit();
        state.detach();
        QVERIFY(load());
        QCOMPARE(machine().endpoints().state(kChat), DWORD(DEVICE_STATE_DISABLED));
        QCOMPARE(machine().registry().stringValue(QStringLiteral("HKCU\\Software\\lumeko"), QStringLiteral("kept")),
                 QStringLiteral("yes"));

        // Another program changes the device tree meanwhile: this machine takes it over, with the
        // driver's endpoints going, the next time it looks at the devices.
        QVERIFY(state.attach(folder()));
        QProcess pnputil;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUMEKO_SIM_STATE"), folder());
        pnputil.setProcessEnvironment(env);
        pnputil.start(QStringLiteral(LUMEKO_SIMBIN_DIR "/pnputil"), {QStringLiteral("/delete-driver"), QStringLiteral("oem42.inf")});
        QVERIFY(pnputil.waitForFinished(30000));
        QCOMPARE(pnputil.exitCode(), 0xE000023D & 0xFF);  // in use, and neither /uninstall nor /force
        pnputil.start(QStringLiteral(LUMEKO_SIMBIN_DIR "/pnputil"),
                      {QStringLiteral("/delete-driver"), QStringLiteral("oem42.inf"), QStringLiteral("/uninstall")});
        QVERIFY(pnputil.waitForFinished(30000));
        QCOMPARE(pnputil.exitCode(), 0);
        const QString media = QStringLiteral("{0.0.0.00000000}.{3b46718d-ace5-4cfc-960a-3c2623097ea4}");
        QCOMPARE(machine().endpoints().state(media), DWORD(DEVICE_STATE_ACTIVE));
        state.refresh();
        QCOMPARE(machine().endpoints().state(media), DWORD(DEVICE_STATE_NOTPRESENT));
        QCOMPARE(nodesWithDriver(), QStringList{QStringLiteral("ROOT\\MEDIA\\0000  problem=28")});
        state.detach();
    }

    void uninstallThenInstall()
    {
        // A fresh folder: the first program starts on the default machine, driver installed.
        const Run removed = run({QStringLiteral("--uninstall"), kHwidOption});
        QCOMPARE(removed.exitCode, 0);
        QVERIFY2(removed.out.contains(QRegularExpression(QStringLiteral("^ROOT\\\\MEDIA\\\\0000 +: Device\\(s\\) were removed\\.$"),
                                                         QRegularExpression::MultilineOption)),
                 qPrintable(removed.out));
        QCOMPARE(removed.count(QStringLiteral("Rigwright::uninstallDev EXIT_OK")), 1);
        QCOMPARE(removed.count(QStringLiteral("Driver uninstalled successfully!")), 1);
        QVERIFY(load());
        QVERIFY(nodesWithDriver().isEmpty());
        QVERIFY(!packaged(QStringLiteral("oem42.inf")));
        // As on Windows, the endpoints stay known, not present, with their registry keys.
        QCOMPARE(machine().endpoints().state(kChat), DWORD(DEVICE_STATE_NOTPRESENT));
        QVERIFY(machine().registry().keyExists(machine().endpoints().registryPath(kChat)));
        QVERIFY(!machine().driver().installed());

        // The user's defaults are not the first endpoints; they are put back after the installation.
        const QString headphones = machine().endpoints().findByDescription(eRender, QStringLiteral("Headphones"));
        QVERIFY(machine().endpoints().setDefault(eRender, eConsole, headphones));
        prepare();

        const Run installed = run({QStringLiteral("--install"), kInfOption, kHwidOption});
        QCOMPARE(installed.exitCode, 0);
        // The old keys still name the deleted package: its deletion fails, and the install goes on.
        QCOMPARE(installed.count(QStringLiteral("Failed to uninstall driver, exit code: 2")), 1);
        QCOMPARE(installed.err.count(QStringLiteral("onDeviceAdded():")), 11);
        QCOMPARE(installed.count(QStringLiteral("Rigwright::installDev EXIT_OK")), 1);
        QCOMPARE(installed.count(QStringLiteral("Installation completed.")), 1);
        QVERIFY(installed.err.contains(QStringLiteral("Rigwright::switchAudioDeviceUseDeviceID true \"%1\"").arg(headphones)));
        QVERIFY(load());
        QCOMPARE(nodesWithDriver(), QStringList{QStringLiteral("ROOT\\MEDIA\\0000 oem0.inf problem=0")});
        QVERIFY(packaged(QStringLiteral("oem0.inf")));
        QVERIFY(machine().driver().installed());
        const QStringList ids = machine().pnp().driverEndpoints().ids();
        QCOMPARE(ids.size(), 11);
        for (const QString &id : ids) {
            QCOMPARE(machine().endpoints().state(id), DWORD(DEVICE_STATE_ACTIVE));
            const QString properties = machine().endpoints().registryPath(id) + QStringLiteral("\\Properties");
            QCOMPARE(machine().registry().stringValue(properties, QStringLiteral("{a8b865dd-2e3d-4094-ad97-e593a70c75d6},5")),
                     QStringLiteral("oem0.inf"));
            QCOMPARE(machine().registry().value(properties, kAccelerationValue).has_value(),
                     id.startsWith(QLatin1String("{0.0.0.00000000}.")));
        }
        QCOMPARE(machine().endpoints().defaultEndpoint(eRender, eConsole), headphones);
    }

    void installOverAnExistingInstallation()
    {
        const Run r = run({QStringLiteral("--install"), kInfOption, kHwidOption});
        QCOMPARE(r.exitCode, 0);
        // The old endpoints are hidden, the old node removed and its package deleted first.
        QCOMPARE(r.err.count(QStringLiteral("Fail to disable device:")), 0);
        QVERIFY(r.out.contains(QStringLiteral("Device(s) were removed.")));
        QCOMPARE(r.count(QStringLiteral("Driver uninstalled successfully!")), 1);
        QVERIFY(r.err.indexOf(QStringLiteral("Driver uninstalled successfully!")) < r.err.indexOf(QStringLiteral("cmdInstall")));
        QCOMPARE(r.count(QStringLiteral("Installation completed.")), 1);
        QVERIFY(load());
        QVERIFY(!packaged(QStringLiteral("oem42.inf")));
        QCOMPARE(nodesWithDriver(), QStringList{QStringLiteral("ROOT\\MEDIA\\0000 oem0.inf problem=0")});
    }

    void brokenNodeIsRepairedBySecondPass()
    {
        // The driver fails to start once: the node is removed and installed again.
        const Run r = run({QStringLiteral("--install"), kInfOption, kHwidOption}, QStringLiteral("DriverStart=10*1"));
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err.count(QStringLiteral("cmdInstall ")), 2);
        QCOMPARE(r.count(QStringLiteral("Rigwright::installDev EXIT_OK")), 2);
        QCOMPARE(r.count(QStringLiteral("Installation completed.")), 1);
        QVERIFY(load());
        QCOMPARE(nodesWithDriver(), QStringList{QStringLiteral("ROOT\\MEDIA\\0000 oem0.inf problem=0")});
        QCOMPARE(machine().endpoints().state(kChat), DWORD(DEVICE_STATE_ACTIVE));
    }

    void restartAndRescan()
    {
        const Run restarted = run({QStringLiteral("--restart"), kHwidOption});
        QCOMPARE(restarted.exitCode, 0);
        QVERIFY2(restarted.out.contains(QRegularExpression(QStringLiteral("^ROOT\\\\MEDIA\\\\0000 +: Restarted\\.$"),
                                                           QRegularExpression::MultilineOption)),
                 qPrintable(restarted.out));
        QCOMPARE(restarted.count(QStringLiteral("Rigwright::restartDev EXIT_OK")), 1);
        const Run rescanned = run({QStringLiteral("--rescan"), QStringLiteral("--restart")});
        QCOMPARE(rescanned.count(QStringLiteral("Scanning for new hardware.")), 1);
        QCOMPARE(rescanned.count(QStringLiteral("Scanning completed.")), 1);
        QCOMPARE(rescanned.count(QStringLiteral("Rigwright::rescanDev EXIT_OK")), 1);
        QCOMPARE(rescanned.count(QStringLiteral("Rigwright::restartDev EXIT_OK")), 0);
        QVERIFY(load());
        QCOMPARE(machine().endpoints().state(kChat), DWORD(DEVICE_STATE_ACTIVE));
    }

    void failureLines_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("faults");
        QTest::addColumn<QStringList>("lines");   // log lines
        QTest::addColumn<QString>("status");      // a per-device status, or empty
        QTest::newRow("rescan, root node") << QStringList{"--rescan"} << "CM_Locate_DevNodeW=13"
                                           << QStringList{"CM_Locate_DevNode FAIL", "Rigwright::rescanDev EXIT_FAIL"} << "";
        QTest::newRow("rescan, enumeration") << QStringList{"--rescan"} << "CM_Reenumerate_DevNode=19"
                                             << QStringList{"CM_Reenumerate_DevNode FAIL", "Rigwright::rescanDev EXIT_FAIL"} << "";
        QTest::newRow("restart, device list") << QStringList{"--restart", kHwidOption} << "SetupDiGetClassDevsExW=0"
                                              << QStringList{"SetupDiGetClassDevsEx FAIL", "Rigwright::restartDev EXIT_FAIL"} << "";
        QTest::newRow("restart, class installer")
            << QStringList{"--restart", kHwidOption} << "SetupDiCallClassInstaller@DIF_PROPERTYCHANGE=0"
            << QStringList{"Rigwright::restartDev EXIT_OK"} << "Restart failed.";
        QTest::newRow("uninstall, class installer")
            << QStringList{"--uninstall", kHwidOption} << "SetupDiCallClassInstaller@DIF_REMOVE=0"
            << QStringList{"Rigwright::uninstallDev EXIT_OK"} << "Device remove fail.";
        QTest::newRow("uninstall, pnputil") << QStringList{"--uninstall", kHwidOption} << "pnputil=5"
                                            << QStringList{"Failed to uninstall driver, exit code: 5"} << "";
        QTest::newRow("install, registration")
            << QStringList{"--install", kInfOption, kHwidOption} << "SetupDiCallClassInstaller@DIF_REGISTERDEVICE=0"
            << QStringList{"SetupDiCallClassInstaller FAIL", "Rigwright::installDev EXIT_FAIL"} << "";
        QTest::newRow("disable, policy") << QStringList{"--disable", "--deviceID:" + kChat}
                                         << "IPolicyConfig::SetEndpointVisibility=0x80070005"
                                         << QStringList{"Fail to disable device: \"" + kChat + "\""} << "";
    }
    void failureLines()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, faults);
        QFETCH(QStringList, lines);
        QFETCH(QString, status);
        const Run r = run(args, faults, 300);
        QCOMPARE(r.exitCode, 0);
        for (const QString &line : lines)
            QVERIFY2(r.count(line) == 1, qPrintable(line + QStringLiteral("\n---\n") + r.err));
        if (!status.isEmpty())
            QVERIFY2(r.out.contains(QStringLiteral(": ") + status), qPrintable(r.out));
        QVERIFY(!r.err.contains(QStringLiteral("Installation completed.")));
    }

    // An entry of LUMEKO_SIM_FAULTS that cannot be taken, malformed or naming a function the machine
    // does not have, is said in one line and left out; the others are taken.
    void faultsFromTheEnvironment_data()
    {
        QTest::addColumn<QString>("faults");
        QTest::addColumn<QStringList>("refusals");
        QTest::addColumn<QString>("outcome");
        const QString unknown =
            QStringLiteral("LUMEKO_SIM_FAULTS: cannot take \"%1\": the simulated machine has no function \"%2\"");
        QTest::newRow("garbage") << "garbage" << QStringList{"LUMEKO_SIM_FAULTS: cannot read \"garbage\""}
                                 << "Rigwright::rescanDev EXIT_OK";
        QTest::newRow("a function the machine does not know")
            << "DriverStrat=10" << QStringList{unknown.arg("DriverStrat=10", "DriverStrat")} << "Rigwright::rescanDev EXIT_OK";
        QTest::newRow("a misspelled one beside one that is taken")
            << "CM_Reenumerate_DevNod=19;CM_Reenumerate_DevNode=19"
            << QStringList{unknown.arg("CM_Reenumerate_DevNod=19", "CM_Reenumerate_DevNod")}
            << "Rigwright::rescanDev EXIT_FAIL";
        QTest::newRow("known ones") << "DriverStart=10*1;SetupDiCallClassInstaller@DIF_REMOVE=0" << QStringList()
                                    << "Rigwright::rescanDev EXIT_OK";
    }
    void faultsFromTheEnvironment()
    {
        QFETCH(QString, faults);
        QFETCH(QStringList, refusals);
        QFETCH(QString, outcome);
        prepare();
        const Run r = run({QStringLiteral("--rescan")}, faults, 300);
        QCOMPARE(r.exitCode, 0);
        const QStringList lines = r.err.split(QLatin1Char('\n'));
        QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^LUMEKO_SIM_FAULTS"))), refusals);
        QVERIFY2(r.count(outcome) == 1, qPrintable(r.err));
    }

    // Input that matches nothing is said in one line, and no success is logged: a restart of a
    // hardware ID that no node has, or without one; a visibility command that matches no endpoint;
    // a missing or unknown command (the line names the commands); an option written with "=".
    void unmatchedInputIsSaid_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("lines");  // once each
        QTest::addColumn<QStringList>("absent");
        const QString commands =
            QStringLiteral("- the commands are --install, --uninstall, --rescan, --restart, --disable, --enable.");
        const QString equals = QStringLiteral("Rigwright::handleArgvs Option written with \"=\" instead of \":\", not read : ");
        const QStringList restartOk{"Rigwright::restartDev EXIT_OK"};
        QTest::newRow("restart, a hardware ID no node has")
            << QStringList{"--restart", "--deviceHWID:ROOT\\lumekoVirtualAudioDrivr"}
            << QStringList{"Rigwright::restartDev No device node has the hardware ID : \"ROOT\\\\lumekoVirtualAudioDrivr\"",
                           "Rigwright::restartDev EXIT_FAIL"}
            << restartOk;
        QTest::newRow("restart, no hardware ID") << QStringList{"--restart"}
                                                 << QStringList{"Rigwright::restartDev No hardware ID given.",
                                                                "Rigwright::restartDev EXIT_USAGE"}
                                                 << restartOk;
        QTest::newRow("restart, the option with =")
            << QStringList{"--restart", "--deviceHWID=" + kHwid}
            << QStringList{equals + "\"--deviceHWID=ROOT\\\\lumekoVirtualAudioDriver\"",
                           "Rigwright::restartDev No hardware ID given."}
            << restartOk;
        QTest::newRow("disable, an adapter no endpoint has")
            << QStringList{"--disable", "--driverName:lumeko Virtual Audio Devic"}
            << QStringList{"Rigwright::handleArgvs No endpoint matches the options: none was hidden."} << QStringList();
        QTest::newRow("disable, no endpoint option")
            << QStringList{"--disable"} << QStringList{"Rigwright::handleArgvs No endpoint matches the options: none was hidden."}
            << QStringList();
        QTest::newRow("enable, a description without its adapter")
            << QStringList{"--enable", "--deviceName:lumeko - Chat"}
            << QStringList{"Rigwright::handleArgvs No endpoint matches the options: none was shown."} << QStringList();
        QTest::newRow("no arguments") << QStringList() << QStringList{"Rigwright::handleArgvs No command given " + commands}
                                      << QStringList();
        QTest::newRow("a misspelled command")
            << QStringList{"--instal", kInfOption, kHwidOption}
            << QStringList{"Rigwright::handleArgvs Unknown command : \"--instal\" " + commands} << QStringList{"checkInstallArguments"};
        QTest::newRow("--help") << QStringList{"--help"} << QStringList{"Rigwright::handleArgvs Unknown command : \"--help\" " + commands}
                                << QStringList();
        QTest::newRow("install, the INF option with =")
            << QStringList{"--install", "--infFileName=" LUMEKO_DRIVER_INF, kHwidOption}
            << QStringList{equals + "\"--infFileName=" LUMEKO_DRIVER_INF "\"", "checkInstallArguments No INF file given."}
            << QStringList{"cmdInstall"};
    }
    void unmatchedInputIsSaid()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, absent);
        Run r;
        runChangingNothing(args, {}, 300, r);
        if (QTest::currentTestFailed())
            return;
        for (const QString &line : lines)
            QVERIFY2(r.count(line) == 1, qPrintable(line + QStringLiteral("\n---\n") + r.err));
        for (const QString &line : absent)
            QVERIFY2(!r.err.contains(line), qPrintable(line + QStringLiteral("\n---\n") + r.err));
    }

    // Arguments that cannot install keep the driver that works: the tool checks them before it
    // hides, removes or deletes anything.
    void unusableInstallArgumentsChangeNothing_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("faults");
        QTest::addColumn<QString>("reason");  // the log line that says why
        const QString missing = QStringLiteral("/nonexistent/lumekoaudio.inf");
        const QString longPath = QStringLiteral("/") + QString(MAX_PATH, QLatin1Char('x')) + QStringLiteral(".inf");
        const QString longHwid = QStringLiteral("ROOT\\") + QString(LINE_LEN - 5, QLatin1Char('x'));
        QTest::newRow("no options") << QStringList{"--install"} << "" << "checkInstallArguments No INF file given.";
        QTest::newRow("no INF") << QStringList{"--install", kHwidOption, "--useDiAPI:true"} << ""
                                << "checkInstallArguments No INF file given.";
        QTest::newRow("empty INF") << QStringList{"--install", "--infFileName:", kHwidOption} << ""
                                   << "checkInstallArguments No INF file given.";
        QTest::newRow("missing INF") << QStringList{"--install", "--infFileName:" + missing, kHwidOption} << ""
                                     << "Inf pathname not exist : \"" + missing + "\"";
        QTest::newRow("INF path too long") << QStringList{"--install", "--infFileName:" + longPath, kHwidOption} << ""
                                           << "Inf pathname too long or null : \"" + longPath + "\"";
        QTest::newRow("INF is a folder") << QStringList{"--install", "--infFileName:" LUMEKO_SOURCE_DIR, kHwidOption} << ""
                                         << "checkInstallArguments Inf file can't be read : \"" LUMEKO_SOURCE_DIR "\"";
        QTest::newRow("unreadable INF") << QStringList{"--install", kInfOption, kHwidOption} << "SetupDiGetINFClassW=0/5"
                                        << "checkInstallArguments Inf file can't be read : \"" LUMEKO_DRIVER_INF "\"";
        QTest::newRow("no hardware ID") << QStringList{"--install", kInfOption} << ""
                                        << "checkInstallArguments No hardware ID given.";
        QTest::newRow("empty hardware ID") << QStringList{"--install", kInfOption, "--deviceHWID:"} << ""
                                           << "checkInstallArguments No hardware ID given.";
        QTest::newRow("hardware ID too long") << QStringList{"--install", kInfOption, "--deviceHWID:" + longHwid} << ""
                                              << "checkInstallArguments Hardware ID too long : 256";
        // The INF's models for x64 must list the ID: the driver update looks for it there.
        const QString notListed = QStringLiteral("checkInstallArguments Hardware ID not in the INF file's models for "
                                                 "this platform : \"%1\" QList(\"lumeko.NTamd64\")");
        QTest::newRow("hardware ID one letter off")
            << QStringList{"--install", kInfOption, "--deviceHWID:ROOT\\lumekoVirtualAudioDrivr"} << ""
            << notListed.arg("ROOT\\\\lumekoVirtualAudioDrivr");
        QTest::newRow("another device's hardware ID")
            << QStringList{"--install", kInfOption, "--deviceHWID:USB\\Class_01", "--useDiAPI:true"} << ""
            << notListed.arg("USB\\\\Class_01");
        // The old node is found by the ID as it is spelled: in another case it would stay beside the new
        // one, and get the driver too.
        QTest::newRow("hardware ID in lower case")
            << QStringList{"--install", kInfOption, "--deviceHWID:" + kHwid.toLower()} << ""
            << "checkInstallArguments Hardware ID spelled otherwise by a present device node : "
               "\"root\\\\lumekovirtualaudiodriver\" \"ROOT\\\\MEDIA\\\\0000\" \"ROOT\\\\lumekoVirtualAudioDriver\"";
        const QString x86 = writeInf("x86.inf", "[Manufacturer]\nTest=Models\n[Models]\nTest=Test.Install, " + kHwid);
        QTest::newRow("INF with models for x86 only") << QStringList{"--install", "--infFileName:" + x86, kHwidOption} << ""
                                                      << "checkInstallArguments The INF file has no models for this "
                                                         "platform : \"" + x86 + "\"";
    }
    void unusableInstallArgumentsChangeNothing()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, faults);
        QFETCH(QString, reason);
        Run r;
        runChangingNothing(args, faults, 20000, r);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(packaged(QStringLiteral("oem42.inf")));
        QCOMPARE(machine().endpoints().state(kChat), DWORD(DEVICE_STATE_ACTIVE));
        for (const char *step : {"Rigwright::switchAudioDeviceUseDeviceID", "cmdRemove", "pnputil", "Driver uninstalled",
                                 "Failed to uninstall driver", "cmdInstall"})
            QVERIFY2(!r.err.contains(QLatin1String(step)), step);
        // It says why, and that it left the driver alone.
        QVERIFY2(r.count(reason) == 1, qPrintable(reason + QStringLiteral("\n---\n") + r.err));
        QCOMPARE(r.count(QStringLiteral("Rigwright::handleArgvs Nothing was changed: the driver is left as it is.")), 1);
    }

    // A removal with a hardware ID that no device node has would delete the packages of a node that
    // stays: the tool says why and changes nothing.
    void unusableUninstallArgumentsChangeNothing_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("faults");
        QTest::addColumn<QString>("reason");  // the log line that says why
        const QString noNode = QStringLiteral("checkUninstallArguments No device node has the hardware ID : \"%1\"");
        QTest::newRow("hardware ID one letter off") << QStringList{"--uninstall", "--deviceHWID:ROOT\\lumekoVirtualAudioDrivr"}
                                                    << "" << noNode.arg("ROOT\\\\lumekoVirtualAudioDrivr");
        // The removal compares the device's first hardware ID exactly.
        QTest::newRow("hardware ID in lower case") << QStringList{"--uninstall", "--deviceHWID:" + kHwid.toLower()} << ""
                                                   << noNode.arg("root\\\\lumekovirtualaudiodriver");
        QTest::newRow("no hardware ID") << QStringList{"--uninstall", "--driverName:lumeko Virtual Audio Device"} << ""
                                        << "checkUninstallArguments No hardware ID given.";
        QTest::newRow("no options") << QStringList{"--uninstall"} << "" << "checkUninstallArguments No hardware ID given.";
        QTest::newRow("empty hardware ID") << QStringList{"--uninstall", "--deviceHWID:"} << ""
                                           << "checkUninstallArguments No hardware ID given.";
        QTest::newRow("devices cannot be listed") << QStringList{"--uninstall", kHwidOption} << "SetupDiGetClassDevsExW=0"
                                                  << "checkUninstallArguments Device nodes can't be listed.";
        // A node whose driver cannot be read may be another driver's: it is left alone.
        QTest::newRow("the node's driver cannot be read")
            << QStringList{"--uninstall", kHwidOption} << "SetupDiGetDevicePropertyW@ROOT\\MEDIA\\0000=0/13"
            << "checkUninstallArguments Device node left alone, its driver can't be read : \"ROOT\\\\MEDIA\\\\0000\"";
    }
    void unusableUninstallArgumentsChangeNothing()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, faults);
        QFETCH(QString, reason);
        Run r;
        runChangingNothing(args, faults, 300, r);
        if (QTest::currentTestFailed())
            return;
        for (const char *step : {"cmdRemove", "Rigwright::uninstallDev", "Driver uninstalled successfully!",
                                 "Failed to uninstall driver", "Fail to disable device"})
            QVERIFY2(!r.err.contains(QLatin1String(step)), step);
        QVERIFY2(r.count(reason) == 1, qPrintable(reason + QStringLiteral("\n---\n") + r.err));
        QCOMPARE(r.count(QStringLiteral("Rigwright::handleArgvs Nothing was changed: the driver is left as it is.")), 1);
    }

    // A node that the class installer does not remove keeps its driver packages, and the tool does
    // not say that the driver was uninstalled. An installation stops there: a new node beside the
    // old one would take the driver too. It says so, creates no node, and shows the old endpoints
    // again.
    void packagesStayWithANodeThatWasNotRemoved_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("caller");
        QTest::addColumn<QString>("stop");  // the line of an installation that stops
        QTest::newRow("uninstall") << QStringList{"--uninstall", kHwidOption} << "Rigwright::handleArgvs" << "";
        QTest::newRow("install") << QStringList{"--install", kInfOption, kHwidOption} << "Rigwright::installDev"
                                 << "Rigwright::installDev The old device node was not removed: nothing more was "
                                    "changed, the driver is left as it is.";
    }
    void packagesStayWithANodeThatWasNotRemoved()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, caller);
        QFETCH(QString, stop);
        const Run r = run(args, QStringLiteral("SetupDiCallClassInstaller@DIF_REMOVE=0"), 20000);
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.out.contains(QRegularExpression(QStringLiteral("^ROOT\\\\MEDIA\\\\0000 +: Device remove fail\\.$"),
                                                   QRegularExpression::MultilineOption)),
                 qPrintable(r.out));
        QCOMPARE(r.out.count(QLatin1Char('\n')), 1);
        QVERIFY2(r.count(caller + QStringLiteral(" Device nodes not removed: 1 - their driver packages are kept.")) == 1,
                 qPrintable(r.err));
        for (const char *step : {"Driver uninstalled successfully!", "pnputil", "cmdInstall", "Rigwright::installDev EXIT_OK",
                                 "Installation completed."})
            QVERIFY2(!r.err.contains(QLatin1String(step)), step);
        if (!stop.isEmpty())
            QVERIFY2(r.count(stop) == 1, qPrintable(r.err));
        QVERIFY(load());
        QCOMPARE(nodesWithDriver(), QStringList{QStringLiteral("ROOT\\MEDIA\\0000 oem42.inf problem=0")});
        QVERIFY(packaged(QStringLiteral("oem42.inf")));
        QCOMPARE(machine().endpoints().visible(kChat), !stop.isEmpty());
        QCOMPARE(machine().endpoints().state(kChat), DWORD(stop.isEmpty() ? DEVICE_STATE_DISABLED : DEVICE_STATE_ACTIVE));
    }

    // The driver's node whose package is gone (deleted by hand, problem 28) is still the driver's: its
    // hardware ID is the one the driver's endpoints were installed for. A removal takes it, and an
    // installation puts the driver on a new node in its place.
    void aNodeOfTheDriverWithoutItsPackageIsTheDriversStill_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("nodes");  // nodesWithDriver() after
        QTest::newRow("uninstall") << QStringList{"--uninstall", kHwidOption} << QStringList();
        QTest::newRow("install") << QStringList{"--install", kInfOption, kHwidOption}
                                 << QStringList{"ROOT\\MEDIA\\0000 oem0.inf problem=0"};
    }
    void aNodeOfTheDriverWithoutItsPackageIsTheDriversStill()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, nodes);
        prepare();
        QProcess pnputil;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUMEKO_SIM_STATE"), folder());
        env.remove(QStringLiteral("LUMEKO_SIM_FAULTS"));
        pnputil.setProcessEnvironment(env);
        pnputil.start(QStringLiteral(LUMEKO_SIMBIN_DIR "/pnputil"),
                      {QStringLiteral("/delete-driver"), QStringLiteral("oem42.inf"), QStringLiteral("/uninstall")});
        QVERIFY(pnputil.waitForFinished(30000));
        QCOMPARE(pnputil.exitCode(), 0);
        QVERIFY(load());
        QCOMPARE(nodesWithDriver(), QStringList{QStringLiteral("ROOT\\MEDIA\\0000  problem=28")});

        const Run r = run(args, {}, 20000);
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(!r.err.contains(QStringLiteral("Nothing was changed")), qPrintable(r.err));
        QVERIFY2(r.out.contains(QRegularExpression(QStringLiteral("^ROOT\\\\MEDIA\\\\0000 +: Device\\(s\\) were removed\\.$"),
                                                   QRegularExpression::MultilineOption)),
                 qPrintable(r.out));
        QCOMPARE(r.count(QStringLiteral("Installation completed.")), nodes.isEmpty() ? 0 : 1);
        QVERIFY(load());
        QCOMPARE(nodesWithDriver(), nodes);
    }

    // The user's defaults on the driver's endpoints go away with the old endpoints; every role
    // of both flows is put back once the new ones have arrived.
    void everyDefaultRoleIsPutBack()
    {
        const QString microphone = machine().endpoints().findByName(eCapture, kMicName);
        QVERIFY(!microphone.isEmpty());
        for (ERole role : {eConsole, eMultimedia, eCommunications}) {
            QVERIFY(machine().endpoints().setDefault(eRender, role, kChat));
            QVERIFY(machine().endpoints().setDefault(eCapture, role, microphone));
        }
        prepare();
        const Run r = run({QStringLiteral("--install"), kInfOption, kHwidOption});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.count(QStringLiteral("Installation completed.")), 1);
        QVERIFY(load());
        for (ERole role : {eConsole, eMultimedia, eCommunications}) {
            QCOMPARE(machine().endpoints().defaultEndpoint(eRender, role), kChat);
            QCOMPARE(machine().endpoints().defaultEndpoint(eCapture, role), microphone);
        }
    }

    // A removal takes only the nodes of the driver: a node with the hardware ID that another driver
    // drives is left alone and named, and with no node of the driver the tool changes nothing. An
    // installation that the removal would leave another driver's node with the ID beside (the
    // driver update would put the driver on it too) changes nothing either.
    void nodesOfAnotherDriverAreLeftAlone_data()
    {
        QTest::addColumn<QString>("extraHwid");  // of a device node added to the default machine
        QTest::addColumn<QString>("extraDriver");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("reasons");  // log lines that say why
        QTest::newRow("uninstall, the speakers' hardware ID")
            << "" << "" << QStringList{"--uninstall", "--deviceHWID:" + kSpeakersHwid}
            << QStringList{"checkUninstallArguments Device node left alone, another driver drives it : "
                           "\"HDAUDIO\\\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10431F11&REV_1000\\\\4&2b1e0a37&0&0001\" \"oem7.inf\"",
                           "checkUninstallArguments No device node of the driver has the hardware ID : "
                           "\"HDAUDIO\\\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10431F11&REV_1000\""};
        // A node whose driver is missing is any device's: only the hardware ID that the driver's
        // packages list makes it the driver's.
        QTest::newRow("uninstall, another device's node without a driver")
            << "ROOT\\OtherVendorPending" << "" << QStringList{"--uninstall", "--deviceHWID:ROOT\\OtherVendorPending"}
            << QStringList{"checkUninstallArguments Device node left alone, it has no driver and the driver's packages "
                           "don't list its hardware ID : \"ROOT\\\\MEDIA\\\\0001\" \"ROOT\\\\OtherVendorPending\"",
                           "checkUninstallArguments No device node of the driver has the hardware ID : "
                           "\"ROOT\\\\OtherVendorPending\""};
        QTest::newRow("install, another driver's node with the hardware ID")
            << kHwid << "wdma_usb.inf" << QStringList{"--install", kInfOption, kHwidOption}
            << QStringList{"checkInstallArguments Device node left alone, another driver drives it : "
                           "\"ROOT\\\\MEDIA\\\\0001\" \"wdma_usb.inf\"",
                           "checkInstallArguments Hardware ID of a device node that another driver drives : "
                           "\"ROOT\\\\lumekoVirtualAudioDriver\" \"ROOT\\\\MEDIA\\\\0001\""};
    }
    void nodesOfAnotherDriverAreLeftAlone()
    {
        QFETCH(QString, extraHwid);
        QFETCH(QString, extraDriver);
        QFETCH(QStringList, args);
        QFETCH(QStringList, reasons);
        if (!extraHwid.isEmpty())
            addNode(extraHwid, extraDriver);
        if (QTest::currentTestFailed())
            return;
        Run r;
        runChangingNothing(args, {}, 300, r);
        if (QTest::currentTestFailed())
            return;
        for (const char *step : {"cmdRemove", "pnputil", "Driver uninstalled", "Failed to uninstall driver", "cmdInstall"})
            QVERIFY2(!r.err.contains(QLatin1String(step)), step);
        for (const QString &reason : reasons)
            QVERIFY2(r.count(reason) == 1, qPrintable(reason + QStringLiteral("\n---\n") + r.err));
        QCOMPARE(r.count(QStringLiteral("Rigwright::handleArgvs Nothing was changed: the driver is left as it is.")), 1);
    }

    // A driver package is deleted only once no device node uses it: a node that the removal leaves
    // (another hardware ID than the one given) keeps it, with a line that names it, and the tool does
    // not say that the driver was uninstalled. What the removal takes and what stays shows in pnputil,
    // the machine's device tree and driver store, and the driver's endpoints.
    void packagesGoOnlyWithTheirLastNode_data()
    {
        QTest::addColumn<QString>("extraHwid");  // of a device node ROOT\MEDIA\0001 added to the default machine
        QTest::addColumn<QString>("extraDriver");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("lines");      // log lines, once each
        QTest::addColumn<QString>("removedNode");    // the node that goes, if any
        QTest::addColumn<QString>("addedNode");      // "<instance ID> <driver>" of a new node, if any
        QTest::addColumn<bool>("packageDeleted");    // oem42.inf
        QTest::addColumn<bool>("endpointsPresent");  // the driver's endpoints
        const QString kept = QStringLiteral("%1 Driver package kept, a device node uses it : \"oem42.inf\" \"%2\"");
        QTest::newRow("uninstall, another driver's node with the hardware ID stays")
            << kHwid << "wdma_usb.inf" << QStringList{"--uninstall", kHwidOption}
            << QStringList{"cmdRemove Device node left alone, another driver drives it : \"ROOT\\\\MEDIA\\\\0001\" \"wdma_usb.inf\"",
                           "Driver uninstalled successfully!"}
            << "ROOT\\MEDIA\\0000" << "" << true << false;
        QTest::newRow("uninstall, the package stays with a node of another hardware ID")
            << "ROOT\\lumekoAlt" << "oem42.inf" << QStringList{"--uninstall", kHwidOption}
            << QStringList{kept.arg("Rigwright::handleArgvs", "ROOT\\\\MEDIA\\\\0001")} << "ROOT\\MEDIA\\0000" << ""
            << false << true;
        const QString alternative = writeDriverInf(
            QStringLiteral("alternative"),
            // A later version of the driver, whose models list an alternative ID too.
            driverInf()
                .replace(QStringLiteral("1.0.2511.0"), QStringLiteral("1.0.2512.0"))
                .replace(QStringLiteral("lumekoAudio.Install, ROOT\\lumekoVirtualAudioDriver"),
                         QStringLiteral("lumekoAudio.Install, ROOT\\lumekoVirtualAudioDriver\n"
                                        "%DeviceDescription% = lumekoAudio.Install, ROOT\\lumekoAlt"))
                .toUtf8());
        QTest::newRow("install, an alternative hardware ID that no node has")
            << "" << "" << QStringList{"--install", "--infFileName:" + alternative, "--deviceHWID:ROOT\\lumekoAlt"}
            << QStringList{kept.arg("Rigwright::installDev", "ROOT\\\\MEDIA\\\\0000"), "Rigwright::installDev EXIT_OK"}
            << "" << "ROOT\\MEDIA\\0001 oem0.inf" << false << true;
    }
    void packagesGoOnlyWithTheirLastNode()
    {
        QFETCH(QString, extraHwid);
        QFETCH(QString, extraDriver);
        QFETCH(QStringList, args);
        QFETCH(QStringList, lines);
        QFETCH(QString, removedNode);
        QFETCH(QString, addedNode);
        QFETCH(bool, packageDeleted);
        QFETCH(bool, endpointsPresent);
        if (!extraHwid.isEmpty())
            addNode(extraHwid, extraDriver);
        if (QTest::currentTestFailed())
            return;
        prepare();
        const QJsonObject before = sim::MachineState::snapshot(machine());
        const QStringList devicesBefore = pnputilBlocks(pnputil("/enum-devices"));
        const QStringList driversBefore = pnputilBlocks(pnputil("/enum-drivers"));

        const Run r = run(args, {}, 300);
        QCOMPARE(r.exitCode, 0);
        for (const QString &line : lines)
            QVERIFY2(r.count(line) == 1, qPrintable(line + QStringLiteral("\n---\n") + r.err));
        QCOMPARE(r.count(QStringLiteral("Driver uninstalled successfully!")), packageDeleted ? 1 : 0);
        QVERIFY(!r.err.contains(QStringLiteral("Installation completed.")));
        QVERIFY(!r.err.contains(QStringLiteral("Nothing was changed")));
        if (!removedNode.isEmpty())
            QVERIFY2(r.out.contains(QRegularExpression(QStringLiteral("^%1 +: Device\\(s\\) were removed\\.$")
                                                           .arg(QRegularExpression::escape(removedNode)),
                                                       QRegularExpression::MultilineOption)),
                     qPrintable(r.out));
        else
            QVERIFY2(r.out.isEmpty(), qPrintable(r.out));

        // pnputil: the removed node and the deleted package are gone, a new node and its package
        // came; everything else is as it was.
        QStringList devices = devicesBefore;
        if (!removedNode.isEmpty())
            QCOMPARE(devices.removeAll(QStringLiteral("Instance ID:                %1\n"
                                                      "Device Description:         lumeko Virtual Audio Device\n"
                                                      "Class Name:                 MEDIA\n"
                                                      "Class GUID:                 %2\n"
                                                      "Status:                     Started\n"
                                                      "Driver Name:                oem42.inf")
                                           .arg(removedNode, kMediaClassGuid)),
                     1);
        if (!addedNode.isEmpty())
            devices << QStringLiteral("Instance ID:                %1\n"
                                      "Device Description:         lumeko Virtual Audio Device\n"
                                      "Class Name:                 MEDIA\n"
                                      "Class GUID:                 %2\n"
                                      "Status:                     Started\n"
                                      "Driver Name:                %3")
                           .arg(addedNode.section(QLatin1Char(' '), 0, 0), kMediaClassGuid,
                                addedNode.section(QLatin1Char(' '), 1));
        QCOMPARE(pnputilBlocks(pnputil("/enum-devices")), devices);
        QStringList drivers = driversBefore;
        if (packageDeleted) {
            for (int i = drivers.size() - 1; i >= 0; --i) {
                if (drivers[i].startsWith(QLatin1String("Published Name:     oem42.inf\n")))
                    drivers.removeAt(i);
            }
            QCOMPARE(drivers.size(), driversBefore.size() - 1);
        }
        const QStringList driversAfter = pnputilBlocks(pnputil("/enum-drivers"));
        if (!addedNode.isEmpty()) {
            QCOMPARE(driversAfter.size(), drivers.size() + 1);
            QVERIFY2(driversAfter.last().startsWith(QStringLiteral("Published Name:     ") + addedNode.section(QLatin1Char(' '), 1)),
                     qPrintable(driversAfter.last()));
            drivers << driversAfter.last();
        }
        QCOMPARE(driversAfter, drivers);

        // The machine: the same nodes and packages but those.
        QVERIFY(load());
        const QJsonObject after = sim::MachineState::snapshot(machine());
        const auto withoutNode = [](QJsonArray nodes, const QString &instanceId) {
            for (int i = nodes.size() - 1; i >= 0; --i) {
                if (nodes[i].toObject().value(QStringLiteral("instanceId")).toString() == instanceId)
                    nodes.removeAt(i);
            }
            return nodes;
        };
        QJsonArray nodesAfter = after.value(QStringLiteral("devices")).toObject().value(QStringLiteral("nodes")).toArray();
        if (!addedNode.isEmpty())
            nodesAfter = withoutNode(nodesAfter, addedNode.section(QLatin1Char(' '), 0, 0));
        QCOMPARE(nodesAfter, withoutNode(before.value(QStringLiteral("devices")).toObject().value(QStringLiteral("nodes")).toArray(),
                                         removedNode));
        QCOMPARE(packaged(QStringLiteral("oem42.inf")), !packageDeleted);
        QJsonArray packagesAfter = after.value(QStringLiteral("driverStore")).toArray();
        if (!addedNode.isEmpty())
            packagesAfter.removeLast();
        QJsonArray packagesBefore = before.value(QStringLiteral("driverStore")).toArray();
        for (int i = packagesBefore.size() - 1; packageDeleted && i >= 0; --i) {
            if (packagesBefore[i].toObject().value(QStringLiteral("publishedName")).toString() == QLatin1String("oem42.inf"))
                packagesBefore.removeAt(i);
        }
        QCOMPARE(packagesAfter, packagesBefore);
        // The driver's endpoints are there while a node runs it; the other endpoints are as they were.
        const QStringList driverIds = machine().pnp().driverEndpoints().ids();
        QCOMPARE(driverIds.size(), 11);
        for (const QString &id : driverIds) {
            const DWORD state = machine().endpoints().state(id);
            QVERIFY2((state != DEVICE_STATE_NOTPRESENT) == endpointsPresent, qPrintable(id));
        }
        const auto otherEndpoints = [&driverIds](const QJsonObject &snapshot) {
            QJsonArray list;
            for (const QJsonValue &e : snapshot.value(QStringLiteral("endpoints")).toObject().value(QStringLiteral("endpoints")).toArray()) {
                if (!driverIds.contains(e.toObject().value(QStringLiteral("id")).toString()))
                    list << e;
            }
            return list;
        };
        QCOMPARE(otherEndpoints(after), otherEndpoints(before));
    }

    // Installs that Windows carries out: models that spell the hardware ID in another case (Windows
    // compares hardware IDs without regard to case), a continued line, and the INF saved as UTF-16LE
    // (with or without a byte-order mark) or as UTF-8 with one. Each leaves the machine as an
    // installation from the driver's own INF file does.
    void installsThatWindowsCarriesOut_data()
    {
        QTest::addColumn<QByteArray>("inf");
        const QString inf = driverInf();
        const QString crlf = QString(inf).replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
        QTest::newRow("models in lower case")
            << QString(inf).replace(QStringLiteral("lumekoAudio.Install, ROOT\\lumekoVirtualAudioDriver"),
                                    QStringLiteral("lumekoAudio.Install, root\\lumekovirtualaudiodriver")).toUtf8();
        QTest::newRow("[Manufacturer] line continued")
            << QString(inf).replace(QStringLiteral("%ProviderName% = lumeko, NTamd64"),
                                    QStringLiteral("%ProviderName% = lumeko, \\ ; for x64\n    NTamd64")).toUtf8();
        QTest::newRow("UTF-16LE with a byte-order mark") << QByteArray("\xFF\xFE") + utf16le(crlf);
        QTest::newRow("UTF-16LE without a byte-order mark") << utf16le(crlf);
        // The mark right before [Version], with no comment before it.
        QTest::newRow("UTF-8 with a byte-order mark")
            << QByteArray("\xEF\xBB\xBF") + inf.mid(inf.indexOf(QStringLiteral("[Version]"))).toUtf8();
        // Windows compares hardware IDs by each character's upper case: the dotless i is an I.
        QTest::newRow("models with a dotless i")
            << QString(inf).replace(QStringLiteral("lumekoAudio.Install, ROOT\\lumekoVirtualAudioDriver"),
                                    QStringLiteral("lumekoAudio.Install, ROOT\\lumekoV\u0131rtualAud\u0131oDriver")).toUtf8();
        // Setup reads a field as a C string: what follows a NUL in it is not part of it.
        const QString model = QStringLiteral("lumekoAudio.Install, ROOT\\lumekoVirtualAudioDriver");
        QTest::newRow("a NUL after the hardware ID")
            << QString(inf).replace(model, model + QChar(0) + QStringLiteral("junk")).toUtf8();
        // Text that is not valid UTF-16 is read as it is, in a comment or in a value that is not used.
        const QChar lone(char16_t(0xD800));
        QTest::newRow("UTF-16LE with an unpaired surrogate in comments and a string")
            << QByteArray("\xFF\xFE") +
                   utf16le(QString(crlf)
                               .replace(QStringLiteral("; nine render"), QStringLiteral("; nine ") + lone + QStringLiteral(" render"))
                               .replace(model + QStringLiteral("\r\n"), model + QStringLiteral(" ; ") + lone + QStringLiteral("\r\n"))
                               .replace(QStringLiteral("[Strings]\r\n"),
                                        QStringLiteral("[Strings]\r\nUnused = \"") + lone + QStringLiteral("%x%\"\r\n")));
    }
    void installsThatWindowsCarriesOut()
    {
        QFETCH(QByteArray, inf);
        // What an installation from the driver's own INF file leaves, once per run of the suite.
        if (m_reference.isEmpty()) {
            const QString path = writeDriverInf(QStringLiteral("reference"), driverInf().toUtf8());
            const Run r = run({QStringLiteral("--install"), QStringLiteral("--infFileName:") + path, kHwidOption});
            QCOMPARE(r.count(QStringLiteral("Installation completed.")), 1);
            m_reference = toolsView();
            m_referenceSnapshot = comparable(sim::MachineState::snapshot(machine()));
            init();
        }
        const QString path = writeDriverInf(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')), inf);
        QVERIFY(!path.isEmpty());
        const Run r = run({QStringLiteral("--install"), QStringLiteral("--infFileName:") + path, kHwidOption});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(!r.err.contains(QStringLiteral("Nothing was changed")), qPrintable(r.err));
        QCOMPARE(r.count(QStringLiteral("Driver uninstalled successfully!")), 1);
        QCOMPARE(r.count(QStringLiteral("Rigwright::installDev EXIT_OK")), 1);
        QCOMPARE(r.count(QStringLiteral("Installation completed.")), 1);
        QCOMPARE(toolsView(), m_reference);
        QCOMPARE(comparable(sim::MachineState::snapshot(machine())), m_referenceSnapshot);
        QCOMPARE(nodesWithDriver(), QStringList{QStringLiteral("ROOT\\MEDIA\\0000 oem0.inf problem=0")});
    }

    // scripts/rigwright.sh configures the build folder only when it is not configured as the test
    // command configures it; otherwise it only builds (the build runs CMake again by itself when a
    // CMakeLists.txt has changed) and runs the tool. A stand-in cmake on the PATH notes its calls.
    void scriptConfiguresOnlyABuildNotConfigured_data()
    {
        QTest::addColumn<QString>("cache");  // the build folder's CMakeCache.txt, none when empty
        QTest::addColumn<bool>("ninjaFile");  // the folder has a build.ninja
        QTest::addColumn<QStringList>("calls");  // cmake's, by their first argument
        const QString configured = QStringLiteral("CMAKE_GENERATOR:INTERNAL=Ninja\nLUMEKO_WERROR:BOOL=ON\n"
                                                  "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n");
        const QStringList build{"--build"};
        const QStringList configureAndBuild{"-S", "--build"};
        QTest::newRow("configured as the test command configures it") << configured << true << build;
        QTest::newRow("not configured") << "" << false << configureAndBuild;
        QTest::newRow("a cache without build.ninja") << configured << false << configureAndBuild;
        QTest::newRow("configured for debugging")
            << QString(configured).replace("RelWithDebInfo", "Debug") << true << configureAndBuild;
        QTest::newRow("configured without warnings as errors")
            << QString(configured).replace("WERROR:BOOL=ON", "WERROR:BOOL=OFF") << true << configureAndBuild;
    }
    void scriptConfiguresOnlyABuildNotConfigured()
    {
        QFETCH(QString, cache);
        QFETCH(bool, ninjaFile);
        QFETCH(QStringList, calls);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto write = [](const QString &path, const QString &text, bool executable) {
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) != text.toUtf8().size())
                return false;
            return !executable || file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
        };
        // A copy of the script in a tree of its own, whose set-up has nothing to do.
        QFile script(QStringLiteral(LUMEKO_SOURCE_DIR "/scripts/rigwright.sh"));
        QVERIFY(script.open(QIODevice::ReadOnly));
        QVERIFY(write(dir.filePath("root/scripts/rigwright.sh"), QString::fromUtf8(script.readAll()), false));
        QVERIFY(write(dir.filePath("root/scripts/setup.sh"), "exit 0\n", false));
        QVERIFY(write(dir.filePath("tools/cmake"), "#!/bin/sh\necho \"$*\" >> \"$CMAKE_CALLS\"\n", true));
        QVERIFY(write(dir.filePath("build/bin/Rigwright"), "#!/bin/sh\necho \"Rigwright $*\"\n", true));
        if (!cache.isEmpty())
            QVERIFY(write(dir.filePath("build/CMakeCache.txt"), cache, false));
        if (ninjaFile)
            QVERIFY(write(dir.filePath("build/build.ninja"), "", false));

        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), dir.filePath("tools") + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("LUMEKO_BUILD_DIR"), dir.filePath("build"));
        env.insert(QStringLiteral("CMAKE_CALLS"), dir.filePath("calls"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("bash"), {dir.filePath("root/scripts/rigwright.sh"), QStringLiteral("--rescan")});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(p.readAllStandardOutput()), QStringLiteral("Rigwright --rescan\n"));
        QFile noted(dir.filePath("calls"));
        QVERIFY(noted.open(QIODevice::ReadOnly));
        QStringList firsts;
        for (const QString &line : QString::fromUtf8(noted.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            firsts << line.section(QLatin1Char(' '), 0, 0);
        QCOMPARE(firsts, calls);
    }

    void visibilityOnTheSharedMachine()
    {
        const QString chatByName = QStringLiteral("--deviceName:lumeko - Chat;--driverName:lumeko Virtual Audio Device");
        QCOMPARE(run({QStringLiteral("--enable"), QStringLiteral("--disable"), chatByName}).exitCode, 0);
        QVERIFY(load());
        QCOMPARE(machine().endpoints().state(kChat), DWORD(DEVICE_STATE_DISABLED));
        const QString media = QStringLiteral("{0.0.0.00000000}.{3b46718d-ace5-4cfc-960a-3c2623097ea4}");
        QCOMPARE(machine().endpoints().state(media), DWORD(DEVICE_STATE_ACTIVE));
        QCOMPARE(run({QStringLiteral("--enable"), QStringLiteral("--deviceID:") + kChat}).exitCode, 0);
        QVERIFY(load());
        QCOMPARE(machine().endpoints().state(kChat), DWORD(DEVICE_STATE_ACTIVE));
    }
};

LUMEKO_TEST_MAIN(TstRigwrightProgram)
#include "tst_rigwrightprogram.moc"
