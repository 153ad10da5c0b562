// A machine kept in a state folder that cannot be read: a machine.json cut short, empty, not JSON,
// or with a section missing or of the wrong type is refused with one line naming the file and what
// is wrong, and left as it is; every program that reads the folder (the controller, the installer,
// pnputil) stops there with that line. An empty folder is still the default machine.
#include "sim/machine.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>

namespace {

const QString kHwid = QStringLiteral("ROOT\\lumekoVirtualAudioDriver");

sim::Machine &machine()
{
    return sim::Machine::instance();
}

// A whole state file of the default machine, as a program writes it.
QJsonObject defaultState()
{
    machine().reset();
    QJsonObject state = sim::MachineState::snapshot(machine());
    state.insert(QStringLiteral("generation"), 1);
    return state;
}

QByteArray json(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

QByteArray withSection(const QString &name, const QJsonValue &value)
{
    QJsonObject state = defaultState();
    if (value.isUndefined())
        state.remove(name);
    else
        state.insert(name, value);
    return json(state);
}

// The rows of unreadable states: the file's bytes and what the line says is wrong with it (a pattern).
void addUnreadableRows()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("what");
    const QByteArray whole = json(defaultState());
    const QString notJson = QStringLiteral("it is not JSON: [a-z ]+ at byte \\d+ of %1");
    QTest::newRow("truncated") << whole.left(whole.size() / 2) << notJson.arg(whole.size() / 2);
    QTest::newRow("truncated after the last brace") << whole.left(whole.lastIndexOf('}'))
                                                    << notJson.arg(whole.lastIndexOf('}'));
    QTest::newRow("empty") << QByteArray() << QStringLiteral("it is empty");
    QTest::newRow("white space") << QByteArray("\n \t\n") << QStringLiteral("it is empty");
    QTest::newRow("garbage") << QByteArray("\x7f" "ELF\x02\x01\x01\0\0\0", 10) << notJson.arg(10);
    QTest::newRow("an array") << QByteArray("[{\"registry\": {}}]\n") << QStringLiteral("it holds an array, not an object");
    QTest::newRow("registry a string") << withSection(QStringLiteral("registry"), QStringLiteral("HKLM"))
                                       << QStringLiteral("its \"registry\" section is a string, not an object");
    QTest::newRow("endpoints null") << withSection(QStringLiteral("endpoints"), QJsonValue())
                                    << QStringLiteral("its \"endpoints\" section is null, not an object");
    QTest::newRow("driver store an object") << withSection(QStringLiteral("driverStore"), QJsonObject())
                                            << QStringLiteral("its \"driverStore\" section is an object, not an array");
    QTest::newRow("devices an array") << withSection(QStringLiteral("devices"), QJsonArray{1, 2})
                                      << QStringLiteral("its \"devices\" section is an array, not an object");
    QTest::newRow("devices missing") << withSection(QStringLiteral("devices"), QJsonValue(QJsonValue::Undefined))
                                     << QStringLiteral("it has no \"devices\" section");
    QTest::newRow("generation a string") << withSection(QStringLiteral("generation"), QStringLiteral("7"))
                                         << QStringLiteral("its \"generation\" is a string, not a number");
}

// The whole line a program writes for that file.
QRegularExpression refusal(const QString &file, const QString &what)
{
    return QRegularExpression(QStringLiteral("^LUMEKO_SIM_STATE: cannot start on %1: %2; the file is left as it is$")
                                  .arg(QRegularExpression::escape(file), what));
}

QStringList driverNodes()
{
    QStringList list;
    for (const sim::DeviceNode &n : machine().pnp().nodes()) {
        if (n.hardwareIds.value(0) == kHwid)
            list << n.instanceId;
    }
    return list;
}

} // namespace

class TstMachineState : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString folder() const { return m_dir->path() + QStringLiteral("/pc"); }
    QString file() const { return folder() + QStringLiteral("/machine.json"); }

    void writeFile(const QByteArray &content)
    {
        QVERIFY(QDir().mkpath(folder()));
        QFile f(file());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(content), qint64(content.size()));
    }
    QByteArray readFile() const
    {
        QFile f(file());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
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

    void unreadableStateIsRefused_data() { addUnreadableRows(); }
    void unreadableStateIsRefused()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, what);
        writeFile(content);
        // Nothing of the file reaches the machine either: it stays as it was, here without the driver.
        machine().pnp().fromJson(QJsonObject(), true);
        QVERIFY(!machine().state().attach(folder()));
        const QString line = machine().state().lastError();
        QVERIFY2(refusal(file(), what).match(line).hasMatch(), qPrintable(line));
        QVERIFY(!machine().state().attached());
        QVERIFY(driverNodes().isEmpty());
        QCOMPARE(readFile(), content);
    }

    void emptyFolderIsTheDefaultMachine()
    {
        QVERIFY(QDir().mkpath(folder()));
        QVERIFY(machine().state().attach(folder()));
        QVERIFY(machine().state().lastError().isEmpty());
        QCOMPARE(driverNodes(), QStringList{QStringLiteral("ROOT\\MEDIA\\0000")});
        const QJsonObject written = QJsonDocument::fromJson(readFile()).object();
        QCOMPARE(written.value(QStringLiteral("generation")).toInteger(), qint64(1));
        QCOMPARE(written.value(QStringLiteral("devices")).toObject(), machine().pnp().toJson());
    }

    // Each program that reads the folder refuses it: the line on standard error, a non-zero exit
    // code, the file unchanged.
    void programsRefuseIt_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("what");
        const QByteArray whole = json(defaultState());
        const QByteArray truncated = whole.left(whole.size() / 3);
        const QByteArray wrongType = withSection(QStringLiteral("devices"), QStringLiteral("none"));
        const struct {
            const char *name;
            QString path;
            QStringList arguments;
        } programs[] = {{"lumekoMixwarden", QStringLiteral(LUMEKO_MIXWARDEN_PATH), {}},
                        {"Rigwright", QStringLiteral(LUMEKO_RIGWRIGHT_PATH), {QStringLiteral("--rescan")}},
                        {"pnputil", QStringLiteral(LUMEKO_SIMBIN_DIR "/pnputil"), {QStringLiteral("/enum-devices")}}};
        for (const auto &p : programs) {
            QTest::addRow("%s, truncated", p.name)
                << p.path << p.arguments << truncated
                << QStringLiteral("it is not JSON: [a-z ]+ at byte \\d+ of %1").arg(truncated.size());
            QTest::addRow("%s, empty", p.name) << p.path << p.arguments << QByteArray() << QStringLiteral("it is empty");
            QTest::addRow("%s, garbage", p.name) << p.path << p.arguments << QByteArray("not a machine\n")
                                                 << QStringLiteral("it is not JSON: [a-z ]+ at byte \\d+ of 14");
            QTest::addRow("%s, a section of the wrong type", p.name)
                << p.path << p.arguments << wrongType
                << QStringLiteral("its \"devices\" section is a string, not an object");
        }
    }
    void programsRefuseIt()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, content);
        QFETCH(QString, what);
        writeFile(content);
        const QString home = m_dir->path() + QStringLiteral("/home");
        for (const char *sub : {"data", "run", "tmp"})
            QVERIFY(QDir().mkpath(home + QLatin1Char('/') + QLatin1String(sub)));
        QFile::setPermissions(home + QStringLiteral("/run"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUMEKO_SIM_STATE"), folder());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
        env.insert(QStringLiteral("TMPDIR"), home + QStringLiteral("/tmp"));
        env.insert(QStringLiteral("PATH"), QStringLiteral(LUMEKO_SIMBIN_DIR ":") + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("LUMEKO_RIGWRIGHT_WAIT_MS"), QStringLiteral("0"));
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(program, arguments);
        QVERIFY(p.waitForStarted(30000));
        // It ends, or (when it took the folder for another machine) it writes over the file.
        QTRY_VERIFY_WITH_TIMEOUT(p.state() == QProcess::NotRunning || readFile() != content, 60000);
        const QByteArray left = readFile();
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(30000);
        }
        QCOMPARE(left, content);
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), sim::MachineState::kUnusableExitCode);
        const QStringList errors = QString::fromLocal8Bit(p.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QRegularExpression line = refusal(file(), what);
        QVERIFY2(errors.count() >= 1 && line.match(errors.last()).hasMatch(), qPrintable(errors.join(QLatin1Char('\n'))));
        // It stopped before anything of its own: no log, nothing in its temp folder.
        QVERIFY(QDir(home + QStringLiteral("/tmp")).isEmpty());
        QVERIFY(!QDir(home + QStringLiteral("/data/lumeko/Mixwarden/logs")).exists());
    }

    void pnputilStartsAnEmptyFolderAsTheDefaultMachine()
    {
        QVERIFY(QDir().mkpath(folder()));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LUMEKO_SIM_STATE"), folder());
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(LUMEKO_SIMBIN_DIR "/pnputil"), {QStringLiteral("/enum-devices")});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(p.readAllStandardOutput().contains("Instance ID:                ROOT\\MEDIA\\0000\n"));
        QVERIFY(QJsonDocument::fromJson(readFile()).isObject());
    }
};

LUMEKO_TEST_MAIN(TstMachineState)
#include "tst_machinestate.moc"
