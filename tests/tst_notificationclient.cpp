// The endpoint notification sinks, driven through the simulated machine: Windows calls them on the
// machine's own thread. Built twice: as the controller has it, and as the installer has it
// (LUMEKO_RIGWRIGHT: key-property rows 1 to 14 only, no log lines).
#include "audiodeviceeventnotificationclient.h"
#ifndef LUMEKO_RIGWRIGHT
#include "audioendpointvolumecallback.h"
#endif
#include "logcapture.h"
#include "sim/machine.h"
#include "testsupport.h"
#include "wallclock.h"

#include <QSignalSpy>
#include <QThread>

namespace {

#ifdef LUMEKO_RIGWRIGHT
constexpr bool kInstallerBuild = true;
#else
constexpr bool kInstallerBuild = false;
#endif

const qint64 kStart = 1'800'000'000'000;  // an arbitrary wall-clock time for frozen clocks

GUID guidOf(const char *text)
{
    return sim::guidFromString(QString::fromLatin1(text));
}

PROPERTYKEY keyOf(const char *fmtid, DWORD pid)
{
    return PROPERTYKEY{guidOf(fmtid), pid};
}

const GUID kOwnContext = {0x1b2c3d4e, 0x5f60, 0x4172, {0x83, 0x94, 0xa5, 0xb6, 0xc7, 0xd8, 0xe9, 0xf0}};
const GUID kOtherContext = {0x99999999, 0x8888, 0x7777, {0x66, 0x66, 0x55, 0x55, 0x44, 0x44, 0x33, 0x33}};

// Records the thread each signal came on, next to the spy that keeps its arguments.
struct ThreadProbe {
    QMutex mutex;
    QVector<QThread *> threads;
    void hit()
    {
        QMutexLocker lock(&mutex);
        threads.append(QThread::currentThread());
    }
    QVector<QThread *> seen()
    {
        QMutexLocker lock(&mutex);
        return threads;
    }
};

} // namespace

class tst_NotificationClient : public QObject {
    Q_OBJECT

    sim::AudioEndpoints &endpoints() { return sim::Machine::instance().endpoints(); }

    // The enumerator that the sinks are registered with, as a program would create it.
    IMMDeviceEnumerator *m_enumerator = nullptr;
    AudioDeviceEventNotificationClient *m_client = nullptr;
    std::unique_ptr<LogCapture> m_log;
    QString m_speakers;
    QString m_chat;

    void registerClient()
    {
        m_client = new AudioDeviceEventNotificationClient;
        QCOMPARE(m_enumerator->RegisterEndpointNotificationCallback(m_client), S_OK);
    }

    // Lets the machine deliver everything pending; the sinks emit on its thread, directly to spies.
    static void settle() { QVERIFY(sim::Machine::instance().waitIdle()); }

    QStringList keyLogLines() const
    {
        QStringList out;
        for (const LogCapture::Line &line : m_log->lines()) {
            if (line.text.contains(QStringLiteral(" 关键属性变更: ")))
                out.append(line.text);
        }
        return out;
    }

private slots:
    void init()
    {
        sim::Machine::instance().reset();
        m_log = std::make_unique<LogCapture>();
        QCOMPARE(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void **>(&m_enumerator)),
                 S_OK);
        m_speakers = endpoints().findByName(eRender, QStringLiteral("Speakers (Realtek(R) Audio)"));
        m_chat = endpoints().findByDescription(eRender, QStringLiteral("lumeko - Chat"));
        QVERIFY(!m_speakers.isEmpty());
        QVERIFY(!m_chat.isEmpty());
    }

    void cleanup()
    {
        WallClock::release();
        if (m_client) {
            m_enumerator->UnregisterEndpointNotificationCallback(m_client);
            delete m_client;
            m_client = nullptr;
        }
        if (m_enumerator)
            m_enumerator->Release();
        m_enumerator = nullptr;
        m_log.reset();
        QCOMPARE(endpoints().liveObjects(), 0);
    }

    void comIdentity()
    {
        AudioDeviceEventNotificationClient client;
        void *out = reinterpret_cast<void *>(1);
        QCOMPARE(client.QueryInterface(IID_IMMDeviceEnumerator, &out), E_NOINTERFACE);
        QCOMPARE(out, nullptr);
        QCOMPARE(client.QueryInterface(IID_IMMNotificationClient, &out), S_OK);
        QCOMPARE(out, static_cast<void *>(static_cast<IMMNotificationClient *>(&client)));
        QCOMPARE(client.QueryInterface(IID_IUnknown, &out), S_OK);
        QCOMPARE(client.Release(), ULONG(2));
        QCOMPARE(client.Release(), ULONG(1));
#ifndef LUMEKO_RIGWRIGHT
        auto *callback = new AudioEndpointVolumeCallback(kOwnContext, QStringLiteral("id"));
        QCOMPARE(callback->QueryInterface(IID_IMMNotificationClient, &out), E_NOINTERFACE);
        QCOMPARE(out, nullptr);
        QCOMPARE(callback->QueryInterface(IID_IAudioEndpointVolumeCallback, &out), S_OK);
        QCOMPARE(callback->Release(), ULONG(1));
        QSignalSpy destroyed(callback, &QObject::destroyed);
        QCOMPARE(callback->Release(), ULONG(0));  // deletes itself
        QCOMPARE(destroyed.count(), 1);
#endif
    }

    // Every change Windows reports becomes one signal with the endpoint ID, on Windows' thread.
    void stateChangesBecomeSignals()
    {
        registerClient();
        QSignalSpy active(m_client, &AudioDeviceEventNotificationClient::sigDeviceActive);
        QSignalSpy disabled(m_client, &AudioDeviceEventNotificationClient::sigDeviceDisabled);
        QSignalSpy notPresent(m_client, &AudioDeviceEventNotificationClient::sigDeviceNotPresent);
        QSignalSpy unplugged(m_client, &AudioDeviceEventNotificationClient::sigDeviceUnplugged);
        QSignalSpy added(m_client, &AudioDeviceEventNotificationClient::sigDeviceAdded);
        QSignalSpy removed(m_client, &AudioDeviceEventNotificationClient::sigDeviceRemoved);
        ThreadProbe probe;
        for (auto signal : {&AudioDeviceEventNotificationClient::sigDeviceActive,
                            &AudioDeviceEventNotificationClient::sigDeviceDisabled,
                            &AudioDeviceEventNotificationClient::sigDeviceNotPresent,
                            &AudioDeviceEventNotificationClient::sigDeviceUnplugged,
                            &AudioDeviceEventNotificationClient::sigDeviceAdded,
                            &AudioDeviceEventNotificationClient::sigDeviceRemoved})
            connect(m_client, signal, m_client, [&probe] { probe.hit(); }, Qt::DirectConnection);

        endpoints().setEnabled(m_chat, false);
        endpoints().setEnabled(m_chat, true);
        endpoints().setPresent(m_chat, false);
        endpoints().setPresent(m_chat, true);
        endpoints().setPlugged(m_speakers, false);
        sim::EndpointSpec spec;
        spec.deviceDescription = QStringLiteral("Speakers");
        spec.interfaceName = QStringLiteral("USB Dock");
        const QString dock = endpoints().add(spec);
        endpoints().remove(dock);
        settle();

        QCOMPARE(disabled.count(), 1);
        QCOMPARE(disabled.at(0).at(0).toString(), m_chat);
        QCOMPARE(active.count(), 2);  // shown again, and present again
        QCOMPARE(active.at(1).at(0).toString(), m_chat);
        QCOMPARE(notPresent.count(), 1);
        QCOMPARE(notPresent.at(0).at(0).toString(), m_chat);
        QCOMPARE(unplugged.count(), 1);
        QCOMPARE(unplugged.at(0).at(0).toString(), m_speakers);
        QCOMPARE(added.count(), 1);
        QCOMPARE(added.at(0).at(0).toString(), dock);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.at(0).at(0).toString(), dock);

        const QVector<QThread *> threads = probe.seen();
        QVERIFY(!threads.isEmpty());
        for (QThread *thread : threads)
            QVERIFY(thread != QThread::currentThread());
    }

    void unknownStatesEmitNothing_data()
    {
        QTest::addColumn<uint>("state");
        QTest::newRow("0") << 0u;
        QTest::newRow("3") << 3u;
        QTest::newRow("16") << 16u;
        QTest::newRow("all states") << 15u;
    }

    void unknownStatesEmitNothing()
    {
        QFETCH(uint, state);
        registerClient();
        int emitted = 0;
        for (auto signal : {&AudioDeviceEventNotificationClient::sigDeviceActive,
                            &AudioDeviceEventNotificationClient::sigDeviceDisabled,
                            &AudioDeviceEventNotificationClient::sigDeviceNotPresent,
                            &AudioDeviceEventNotificationClient::sigDeviceUnplugged})
            connect(m_client, signal, m_client, [&emitted] { ++emitted; }, Qt::DirectConnection);
        endpoints().sendStateNotification(m_chat, state);
        endpoints().sendStateNotification(m_chat, DEVICE_STATE_UNPLUGGED);  // still heard afterwards
        settle();
        QCOMPARE(emitted, 1);
    }

    // One change of the default endpoint reaches the sink once per role; only the console role's call,
    // the role of every default the program reports, is passed on.
    void defaultChangesByFlow()
    {
        registerClient();
        QSignalSpy render(m_client, &AudioDeviceEventNotificationClient::sigDefaultRenderDeviceChanged);
        QSignalSpy capture(m_client, &AudioDeviceEventNotificationClient::sigDefaultCaptureDeviceChanged);
        const QString headphones = endpoints().findByName(eRender, QStringLiteral("Headphones (USB Headset)"));
        for (ERole role : {eConsole, eMultimedia, eCommunications})
            QVERIFY(endpoints().setDefault(eRender, role, headphones));
        endpoints().sendDefaultNotification(eAll, eConsole, headphones);
        endpoints().sendDefaultNotification(eCapture, eConsole, QString());  // no default left: a null ID
        // Only the communications default moves: the console default, and so the signal, stays.
        const QString speakers = endpoints().findByName(eRender, QStringLiteral("Speakers (Realtek(R) Audio)"));
        QVERIFY(endpoints().setDefault(eRender, eCommunications, speakers));
        endpoints().sendDefaultNotification(eCapture, eMultimedia, QString());
        settle();

        QCOMPARE(render.count(), 1);
        QCOMPARE(render.at(0).at(0).toString(), headphones);
        QCOMPARE(capture.count(), 1);
        QVERIFY(capture.at(0).at(0).toString().isEmpty());
    }

    void keyPropertyFilter_data()
    {
        QTest::addColumn<QString>("fmtid");
        QTest::addColumn<uint>("pid");
        QTest::addColumn<bool>("passes");     // in the controller's build
        QTest::addColumn<bool>("installer");  // in the installer's build

        const struct {
            const char *fmtid;
            uint pid;
            bool passes;
            bool installer;
        } rows[] = {
            {"{E4870E26-3CC5-4CD2-BA46-CA0A9A70ED04}", 0, true, true},
            {"{E4870E26-3CC5-4CD2-BA46-CA0A9A70ED04}", 1, true, true},
            {"{E4870E26-3CC5-4CD2-BA46-CA0A9A70ED04}", 3, false, false},
            {"{624F56DE-FD24-473E-814A-DE40AACAED16}", 3, true, true},
            {"{624F56DE-FD24-473E-814A-DE40AACAED16}", 2, false, false},
            {"{F19F064D-082C-4E27-854B-EA96B946427D}", 77, true, true},
            {"{3F966BD9-FB77-4734-8478-E994E4558426}", 0, true, true},
            {"{6F69810E-5A7E-4E7E-8C72-0978C874C36F}", 5, true, true},
            {"{A45C254E-DF1C-4EFD-8020-67D146A850E0}", 14, true, true},
            {"{A45C254E-DF1C-4EFD-8020-67D146A850E0}", 2, true, true},
            {"{17EAB2DA-8062-4C9E-B725-F7136B9BAC64}", 9, true, true},
            {"{0BD7A1BE-7A1A-44DB-8397-CC5392387B5E}", 1, true, true},
            {"{A8B865DD-2E3D-4094-AD97-E593A70C75D6}", 8, true, true},
            {"{1BE09788-6894-4089-8586-9A2A6C265AC5}", 0, true, true},
            {"{D666063F-1587-4E43-81F1-B948E807363F}", 4, true, true},
            {"{523F4E44-4D3C-4D4F-9B6D-360B647F610F}", 1, true, true},
            {"{4340A6C5-93FA-4706-972C-7B648008A5A7}", 2, true, true},
            {"{540B947E-8B40-453E-9F3E-373F5442E0B7}", 3, true, true},
            {"{8A845654-D6C3-4CD7-B4EB-243D4BD99032}", 2, true, false},
            {"{8A845654-D6C3-4CD7-B4EB-243D4BD99032}", 1, false, false},
            {"{A45429A4-AA63-4480-B7F8-3F2552DAEE93}", 2, true, false},
            {"{A45429A4-AA63-4480-B7F8-3F2552DAEE93}", 6, true, false},
            {"{A45429A4-AA63-4480-B7F8-3F2552DAEE93}", 7, false, false},
            {"{A45429A4-AA63-4480-B7F8-3F2552DAEE93}", 1, false, false},
            {"{B3F8FA53-0004-438E-9003-51A46E139BFC}", 6, false, false},
        };
        for (const auto &row : rows)
            QTest::addRow("%s,%u", row.fmtid, row.pid)
                << QString::fromLatin1(row.fmtid) << row.pid << row.passes << row.installer;
    }

    void keyPropertyFilter()
    {
        QFETCH(QString, fmtid);
        QFETCH(uint, pid);
        QFETCH(bool, passes);
        QFETCH(bool, installer);
        const bool expected = kInstallerBuild ? installer : passes;

        WallClock::freeze(kStart);
        registerClient();
        QSignalSpy changed(m_client, &AudioDeviceEventNotificationClient::sigPropertyValueChanged);
        WallClock::advance(1000);  // well past the window that starts at construction
        endpoints().notifyPropertyChanged(m_chat, PROPERTYKEY{sim::guidFromString(fmtid), pid});
        settle();

        QCOMPARE(changed.count(), expected ? 1 : 0);
        if (expected)
            QCOMPARE(changed.at(0).at(0).toString(), m_chat);
        if (kInstallerBuild || !expected) {
            QVERIFY(m_log->lines().isEmpty());
        } else {
            QCOMPARE(m_log->lines().size(), 1);
            const LogCapture::Line line = m_log->lines().at(0);
            QCOMPARE(line.type, QtInfoMsg);
            QVERIFY2(line.text.endsWith(QStringLiteral(" 关键属性变更: \"%1\"").arg(m_chat)), qPrintable(line.text));
            QVERIFY2(line.text.startsWith(QStringLiteral("QDateTime(")), qPrintable(line.text));
        }
    }

    // One window of 500 ms for all endpoints and keys, moved only by a change that passed.
    void propertyWindow_data()
    {
        QTest::addColumn<QList<int>>("offsets");  // wall-clock ms after construction of each change
        QTest::addColumn<QList<bool>>("passed");

        QTest::newRow("499 after a passed change") << QList<int>{1000, 1499} << QList<bool>{true, false};
        QTest::newRow("500 after a passed change") << QList<int>{1000, 1500} << QList<bool>{true, true};
        QTest::newRow("dropped changes do not move it")
            << QList<int>{1000, 1000, 1300, 1600} << QList<bool>{true, false, false, true};
        QTest::newRow("a pass restarts it") << QList<int>{1000, 1500, 1999, 2000}
                                            << QList<bool>{true, true, false, true};
        QTest::newRow("starts at construction") << QList<int>{0, 499, 500} << QList<bool>{false, false, true};
    }

    void propertyWindow()
    {
        QFETCH(QList<int>, offsets);
        QFETCH(QList<bool>, passed);

        WallClock::freeze(kStart);
        registerClient();
        QSignalSpy changed(m_client, &AudioDeviceEventNotificationClient::sigPropertyValueChanged);
        const QString endpointsInTurn[] = {m_chat, m_speakers};
        const PROPERTYKEY keys[] = {PKEY_Device_FriendlyName, keyOf("{F19F064D-082C-4E27-854B-EA96B946427D}", 3)};
        qint64 now = 0;
        int expected = 0;
        for (int i = 0; i < offsets.size(); ++i) {
            WallClock::advance(offsets.at(i) - now);
            now = offsets.at(i);
            endpoints().notifyPropertyChanged(endpointsInTurn[i % 2], keys[i % 2]);
            settle();
            if (passed.at(i))
                ++expected;
            QCOMPARE(changed.count(), expected);
            if (passed.at(i))
                QCOMPARE(changed.last().at(0).toString(), endpointsInTurn[i % 2]);
        }

        const QStringList lines = keyLogLines();
        if (kInstallerBuild) {
            QVERIFY(m_log->lines().isEmpty());
        } else {
            QCOMPARE(lines.size(), offsets.size());
            QCOMPARE(m_log->count(QtInfoMsg, QStringLiteral("500ms内多次触发关键属性变更")),
                     int(passed.count(false)));
        }
    }

#ifndef LUMEKO_RIGWRIGHT
    // The volume passed on is the percentage plus one half, which the receiver truncates.
    void volumeRounding_data()
    {
        QTest::addColumn<float>("level");
        QTest::addColumn<int>("truncated");
        QTest::newRow("0.505") << 0.505f << 51;
        QTest::newRow("0.504") << 0.504f << 50;
        QTest::newRow("0") << 0.0f << 0;
        QTest::newRow("1") << 1.0f << 100;
        QTest::newRow("0.005") << 0.005f << 1;
        QTest::newRow("0.994") << 0.994f << 99;
    }

    void volumeRounding()
    {
        QFETCH(float, level);
        QFETCH(int, truncated);

        IMMDevice *device = nullptr;
        const std::wstring id = m_chat.toStdWString();
        QCOMPARE(m_enumerator->GetDevice(id.c_str(), &device), S_OK);
        IAudioEndpointVolume *volume = nullptr;
        QCOMPARE(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void **>(&volume)),
                 S_OK);
        device->Release();
        auto *callback = new AudioEndpointVolumeCallback(kOwnContext, m_chat);
        QSignalSpy foreign(callback, &AudioEndpointVolumeCallback::sigDeviceControlChanged);
        QSignalSpy own(callback, &AudioEndpointVolumeCallback::sigDeviceStateChanged);
        QCOMPARE(volume->RegisterControlChangeNotify(callback), S_OK);

        endpoints().setVolumeFromOutside(m_chat, level == 0.0f ? 0.25f : 0.0f, kOtherContext);
        settle();
        foreign.clear();
        endpoints().setVolumeFromOutside(m_chat, level, kOtherContext);
        settle();

        QCOMPARE(foreign.count(), 1);
        QCOMPARE(own.count(), 0);
        const QList<QVariant> args = foreign.at(0);
        QCOMPARE(args.at(0).toString(), m_chat);
        QCOMPARE(static_cast<int>(args.at(2).toFloat()), truncated);
        QVERIFY(args.at(3).value<GUID>() == kOtherContext);

        volume->UnregisterControlChangeNotify(callback);
        volume->Release();
        callback->Release();
    }

    // Own changes are told from everybody else's by the event context, mute included.
    void eventContextDecides_data()
    {
        QTest::addColumn<GUID>("ownContext");
        QTest::addColumn<GUID>("changeContext");
        QTest::addColumn<bool>("own");
        QTest::newRow("own context") << kOwnContext << kOwnContext << true;
        QTest::newRow("other program") << kOwnContext << kOtherContext << false;
        QTest::newRow("no context") << kOwnContext << GUID_NULL << false;
        QTest::newRow("no context, owner without one") << GUID_NULL << GUID_NULL << true;
    }

    void eventContextDecides()
    {
        QFETCH(GUID, ownContext);
        QFETCH(GUID, changeContext);
        QFETCH(bool, own);

        IMMDevice *device = nullptr;
        const std::wstring id = m_speakers.toStdWString();
        QCOMPARE(m_enumerator->GetDevice(id.c_str(), &device), S_OK);
        IAudioEndpointVolume *volume = nullptr;
        QCOMPARE(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void **>(&volume)),
                 S_OK);
        device->Release();
        auto *callback = new AudioEndpointVolumeCallback(ownContext, m_speakers);
        QSignalSpy foreign(callback, &AudioEndpointVolumeCallback::sigDeviceControlChanged);
        QSignalSpy mine(callback, &AudioEndpointVolumeCallback::sigDeviceStateChanged);
        ThreadProbe probe;
        connect(callback, &AudioEndpointVolumeCallback::sigDeviceControlChanged, callback, [&probe] { probe.hit(); },
                Qt::DirectConnection);
        connect(callback, &AudioEndpointVolumeCallback::sigDeviceStateChanged, callback, [&probe] { probe.hit(); },
                Qt::DirectConnection);
        QCOMPARE(volume->RegisterControlChangeNotify(callback), S_OK);

        const bool wasMuted = endpoints().muted(m_speakers);
        endpoints().setMuteFromOutside(m_speakers, !wasMuted, changeContext);
        settle();

        QSignalSpy &expected = own ? mine : foreign;
        QCOMPARE(expected.count(), 1);
        QCOMPARE((own ? foreign : mine).count(), 0);
        QCOMPARE(expected.at(0).at(1).toInt() != 0, !wasMuted);
        QVERIFY(expected.at(0).at(3).value<GUID>() == changeContext);
        QCOMPARE(probe.seen().size(), 1);
        QVERIFY(probe.seen().at(0) != QThread::currentThread());

        QCOMPARE(callback->OnNotify(nullptr), E_INVALIDARG);
        QCOMPARE(foreign.count() + mine.count(), 1);

        volume->UnregisterControlChangeNotify(callback);
        volume->Release();
        callback->Release();
    }
#endif
};

LUMEKO_TEST_MAIN(tst_NotificationClient)
#include "tst_notificationclient.moc"
