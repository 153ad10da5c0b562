// What the lumeko driver publishes once it runs on a device node: its nine render and two capture
// endpoints, each with its MMDevices registry key, and its kernel-streaming filters (lumekodriver.h)
// at the node's instance index.
//
// The endpoints are those of the default machine (captured from it when it is built), so an
// installation gives the same endpoint IDs back. Their keys name the device node's instance index
// in the filter path, the published INF name and the hardware ID the driver matched.
//
// Publishing one by one adds each endpoint in its own job on the machine's dispatcher thread, so
// notification clients see the arrivals one after another (OnDeviceAdded), as the audio service
// reports a new adapter's endpoints; an endpoint still known from an earlier installation arrives
// anew. Withdrawing (the node is removed or its driver goes) takes the filters down and leaves the
// endpoints not present (OnDeviceStateChanged), their MMDevices keys in place, as Windows does;
// publishing still in progress stops.
#pragma once

#include "audioendpoints.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>

namespace sim {

class Machine;

class DriverEndpoints {
public:
    static QString adapterName() { return QStringLiteral("lumeko Virtual Audio Device"); }

    explicit DriverEndpoints(Machine &machine);

    // Takes the driver's endpoints (adapter name above) as the machine has them now.
    void capture();
    QStringList ids() const;  // of the captured endpoints, in publishing order

    void publish(const QString &indexText, const QString &inf, const QString &hardwareId, bool oneByOne);
    void withdraw();
    // The endpoints go not present and come back, the filters are published anew.
    void restart();
    bool published() const;
    QString indexText() const;
    // The endpoints are already there (the default machine publishes them itself): taken as
    // published at this index.
    void adopt(const QString &indexText);
    // Nothing published any more, without touching the endpoints (the machine is being cleared).
    void forget();

private:
    void addOne(int index, int generation, bool chain);

    Machine &m_machine;
    mutable QMutex m_mutex;
    QVector<EndpointSpec> m_captured;
    QVector<EndpointSpec> m_publishing;
    int m_generation = 0;
    bool m_published = false;
    QString m_index;
};

} // namespace sim
