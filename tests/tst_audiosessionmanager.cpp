// The session manager on the simulated machine: its lists of every endpoint, its worker thread,
// endpoint arrivals, removals and default changes, and its failures.
#include "audiosessionmanager.h"
#include "logcapture.h"
#include "sim/machine.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QThread>

namespace {

QStringList processNames(const QJsonArray &infos)
{
    QStringList names;
    for (const QJsonValue &v : infos)
        names << v.toObject().value(QStringLiteral("sessionProcessName")).toString();
    return names;
}

} // namespace

class tst_AudioSessionManager : public QObject {
    Q_OBJECT

    sim::Machine &machine() { return sim::Machine::instance(); }
    sim::AudioEndpoints &endpoints() { return machine().endpoints(); }
    QString m_speakers, m_headphones, m_microphone, m_aux, m_gaming;

    QString startSession(const QString &endpoint, uint32_t pid, bool notify = false)
    {
        sim::SessionSpec spec;
        spec.pid = pid;
        spec.state = AudioSessionStateActive;
        return machine().sessions().create(endpoint, spec, notify);
    }

    void settle()
    {
        QVERIFY(machine().waitIdle());
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The device IDs of the lists the manager relays, in order, received on this thread.
    struct Updates {
        QStringList ids;
        QVector<QJsonArray> lists;
    };

private slots:
    void init()
    {
        machine().reset();
        m_speakers = endpoints().findByDescription(eRender, QStringLiteral("Speakers"));
        m_headphones = endpoints().findByDescription(eRender, QStringLiteral("Headphones"));
        m_microphone = endpoints().findByDescription(eCapture, QStringLiteral("Microphone"));
        m_aux = endpoints().findByDescription(eRender, QStringLiteral("lumeko - Aux"));
        m_gaming = endpoints().findByDescription(eRender, QStringLiteral("lumeko - Gaming"));
    }

    void cleanup()
    {
        settle();
        QCOMPARE(machine().sessions().liveObjects(), 0);
        QCOMPARE(machine().sessions().notificationSinkCount(m_speakers), 0);
    }

    void listsEveryApplicationOnEveryEndpoint()
    {
        AudioSessionManager manager(true);
        QVERIFY(manager.thread() != QThread::currentThread());
        const QJsonObject all = manager.getAudioSessionInfos(false);
        QCOMPARE(all.size(), 14);
        QCOMPARE(processNames(all.value(m_speakers).toArray()),
                 (QStringList{QStringLiteral("Contoso Player"), QStringLiteral("Contoso Tunes")}));
        QCOMPARE(processNames(all.value(m_headphones).toArray()), QStringList{QStringLiteral("Fabrikam Chat")});
        QCOMPARE(processNames(all.value(m_microphone).toArray()), QStringList{QStringLiteral("Fabrikam Chat")});
        QCOMPARE(processNames(all.value(m_gaming).toArray()), QStringList{QStringLiteral("Northwind.exe")});
        QCOMPARE(processNames(manager.getDeviceAudioSessionInfos(m_speakers)), processNames(all.value(m_speakers).toArray()));
        QCOMPARE(manager.getDeviceAudioSessionInfos(QStringLiteral("{0.0.0.00000000}.{unknown}")), QJsonArray());
        QCOMPARE(manager.getDefaultRenderDeviceID(), m_speakers);
        QCOMPARE(manager.getDefaultCaptureDeviceID(), m_microphone);
        QCOMPARE(manager.getAudioSessionInfos(true).size(), 14);
    }

    void relaysOnItsOwnThread()
    {
        AudioSessionManager manager(true);
        QMutex mutex;
        QVector<QThread *> threads;
        QStringList devices;
        connect(&manager, &AudioSessionManager::sigAudioSessionStateInactive, &manager,
                [&](QString deviceID) {
                    QMutexLocker lock(&mutex);
                    threads << QThread::currentThread();
                    devices << deviceID;
                },
                Qt::DirectConnection);
        QVector<QStringList> names;
        connect(&manager, &AudioSessionManager::sigDisplayNameChanged, &manager,
                [&](QString deviceID, QString, QString, QString, int, QString processName, QString name) {
                    QMutexLocker lock(&mutex);
                    names << QStringList{deviceID, processName, name};
                },
                Qt::DirectConnection);
        const QString key = machine().sessions().sessions(m_headphones).at(0).instanceIdentifier;
        machine().sessions().setState(key, AudioSessionStateInactive);
        machine().sessions().rename(key, QStringLiteral("Call"));
        QTRY_VERIFY([&] {
            QMutexLocker lock(&mutex);
            return names.size() == 1;
        }());
        QMutexLocker lock(&mutex);
        QCOMPARE(devices, QStringList{m_headphones});
        QCOMPARE(threads.at(0), manager.thread());
        QCOMPARE(names.at(0), (QStringList{m_headphones, QStringLiteral("Fabrikam Chat"), QStringLiteral("Call")}));
    }

    void arrivalsAndRemovals()
    {
        AudioSessionManager manager(true);
        QSignalSpy updates(&manager, &AudioSessionManager::sigUpdateDeviceAudioSessionInfos);
        sim::EndpointSpec spec;
        spec.deviceDescription = QStringLiteral("Speakers");
        spec.interfaceName = QStringLiteral("USB DAC");
        const QString dac = endpoints().add(spec);
        startSession(dac, 2816);
        spec.flow = eCapture;
        spec.deviceDescription = QStringLiteral("Line In");
        const QString lineIn = endpoints().add(spec);
        startSession(lineIn, 3392);

        manager.onRenderDeviceAdded(lineIn);  // not a render endpoint
        manager.onCaptureDeviceAdded(dac);    // not a capture endpoint
        QCOMPARE(updates.count(), 0);

        manager.onRenderDeviceAdded(dac);
        QCOMPARE(updates.count(), 1);  // on this thread, during the call
        QCOMPARE(updates.at(0).at(0).toString(), dac);
        QCOMPARE(processNames(updates.at(0).at(1).toJsonArray()), QStringList{QStringLiteral("Contoso Player")});
        manager.onCaptureDeviceAdded(lineIn);
        QCOMPARE(updates.count(), 2);
        QCOMPARE(processNames(updates.at(1).at(1).toJsonArray()), QStringList{QStringLiteral("Fabrikam Chat")});
        QVERIFY(manager.getAudioSessionInfos(false).contains(dac));

        manager.onDeviceRemoved(dac);
        QVERIFY(!manager.getAudioSessionInfos(false).contains(dac));
        QVERIFY(manager.getAudioSessionInfos(false).contains(lineIn));

        // A hidden endpoint is not active.
        endpoints().setEnabled(dac, false);
        manager.onRenderDeviceAdded(dac);
        QCOMPARE(updates.count(), 2);
    }

    void defaultChangesRefreshNewThenOld()
    {
        AudioSessionManager manager(true);
        QStringList order;
        connect(&manager, &AudioSessionManager::sigUpdateDeviceAudioSessionInfos, this,
                [&order](QString deviceID) { order << deviceID; });
        startSession(m_aux, 4710);
        manager.tryToUpdateDeviceAudioSessionsInfo(m_aux);
        QTRY_COMPARE(order, QStringList{m_aux});
        order.clear();
        manager.onDefaultRenderDeviceChanged(m_headphones);
        QTRY_COMPARE(order, (QStringList{m_headphones, m_speakers}));
        order.clear();
        manager.onDefaultRenderDeviceChanged(m_aux);
        QTRY_COMPARE(order, (QStringList{m_aux, m_headphones}));
        order.clear();
        const QString lumekoMic = endpoints().findByDescription(eCapture, QStringLiteral("lumeko - Microphone"));
        startSession(lumekoMic, 3392);
        manager.onDefaultCaptureDeviceChanged(lumekoMic);
        QTRY_COMPARE(order, (QStringList{lumekoMic, m_microphone}));
    }

    void withoutEnumerator()
    {
        LogCapture log;
        machine().injector().failAlways(QStringLiteral("CoCreateInstance"), REGDB_E_CLASSNOTREG);
        AudioSessionManager manager(false);
        QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("AudioSessionManager::AudioSessionManager CoCreateInstance faild!")), 1);
        QCOMPARE(manager.getAudioSessionInfos(false), QJsonObject());
        QCOMPARE(manager.getDefaultRenderDeviceID(), QString());
        QSignalSpy updates(&manager, &AudioSessionManager::sigUpdateDeviceAudioSessionInfos);
        manager.onRenderDeviceAdded(m_speakers);
        QCOMPARE(updates.count(), 0);
    }

    void enumerationFailures()
    {
        LogCapture log;
        machine().injector().failAlways(QStringLiteral("IMMDeviceEnumerator::EnumAudioEndpoints"), E_FAIL, 0, QStringLiteral("eCapture"));
        machine().injector().failAlways(QStringLiteral("IMMDevice::Activate"), E_FAIL, 0, m_headphones);
        AudioSessionManager manager(true);
        const QJsonObject all = manager.getAudioSessionInfos(false);
        QCOMPARE(all.size(), 10);  // the render endpoints but the headphones
        QVERIFY(!all.contains(m_headphones));
        QCOMPARE(log.count(QtCriticalMsg,
                           QStringLiteral("AudioSessionManager::resetAllDeviceAudioSessionInfos eCapture EnumAudioEndpoints faild!")),
                 1);
        manager.onCaptureDeviceAdded(m_microphone);
        QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("AudioSessionManager::onCaptureDeviceAdded eCapture EnumAudioEndpoints faild!")),
                 1);
        machine().injector().clear();
        machine().injector().failAlways(QStringLiteral("IMMDeviceEnumerator::EnumAudioEndpoints"), S_OK, 0, QStringLiteral("eRender"));
        manager.onRenderDeviceAdded(m_speakers);
        QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("AudioSessionManager::onRenderDeviceAdded No eRender endpoints found.")), 1);
    }
};

LUMEKO_TEST_MAIN(tst_AudioSessionManager)
#include "tst_audiosessionmanager.moc"
