// Control commands on the audio endpoints: listing them, and what another program, the user or
// Windows does to them (volume, mute, plugging, hiding, removing, the default endpoint).
#include "commandargs.h"
#include "commandregistry.h"

#include "../machine.h"

#include <QJsonArray>
#include <QUuid>
#include <cmath>

namespace sim::control {
namespace {

// Every endpoint command goes through this accessor to the machine's single AudioEndpoints.
AudioEndpoints &endpoints()
{
    return Machine::instance().endpoints();
}

// Any id that lacks the "{0.0.1." prefix, malformed ones included, is taken as render.
EDataFlow flowOf(const QString &id)
{
    return id.startsWith(QLatin1String("{0.0.1.")) ? eCapture : eRender;
}

// The defaults list holds each role whose default for this flow is this id, so an endpoint that is
// default for console and multimedia shows ["console", "multimedia"]. The volume scalar is shown
// as a rounded percentage: 0.257 becomes 26.
QJsonObject endpointRecord(const QString &id)
{
    AudioEndpoints &e = endpoints();
    const EDataFlow flow = flowOf(id);
    QJsonArray defaults;
    for (ERole role : {eConsole, eMultimedia, eCommunications}) {
        if (e.defaultEndpoint(flow, role) == id)
            defaults.append(role == eConsole ? QStringLiteral("console")
                                             : role == eMultimedia ? QStringLiteral("multimedia")
                                                                   : QStringLiteral("communications"));
    }
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("flow"), flowName(flow)},
        {QStringLiteral("name"), e.property(id, PKEY_Device_FriendlyName)},
        {QStringLiteral("description"), e.property(id, PKEY_Device_DeviceDesc)},
        {QStringLiteral("state"), stateName(e.state(id))},
        {QStringLiteral("visible"), e.visible(id)},
        {QStringLiteral("volume"), int(std::lround(e.volume(id) * 100.0f))},
        {QStringLiteral("muted"), e.muted(id)},
        {QStringLiteral("defaults"), defaults},
    };
}

// A context of no program of this machine, as another program's change would carry.
GUID foreignContext()
{
    // Each call makes a new random UUID and copies it field by field into a GUID, so every volume
    // or mute change carries a context of its own.
    const QUuid u = QUuid::createUuid();
    GUID g{};
    g.Data1 = u.data1;
    g.Data2 = u.data2;
    g.Data3 = u.data3;
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = u.data4[i];
    return g;
}

// Every command that changes an endpoint answers through this, so its record is read only after
// waitIdle returns, not straight after the setter.
QJsonObject afterChange(const QString &id)
{
    Machine::instance().waitIdle();
    return {{QStringLiteral("endpoint"), endpointRecord(id)}};
}

const Registration list{"list", "[render|capture]",
                        "the endpoints with state, volume, mute, visibility and default roles",
                        [](const CommandArgs &args) {
                            args.expect(0, 1);
                            // Both flows are listed by default, render first; the argument must be
                            // exactly "render" or "capture".
                            QVector<EDataFlow> flows{eRender, eCapture};
                            if (args.has(0)) {
                                if (args.text(0) == QLatin1String("render"))
                                    flows = {eRender};
                                else if (args.text(0) == QLatin1String("capture"))
                                    flows = {eCapture};
                                else
                                    args.fail(QStringLiteral("\"%1\" is not render or capture").arg(args.text(0)));
                            }
                            QJsonArray out;
                            for (EDataFlow flow : flows) {
                                for (const QString &id : endpoints().ids(flow))
                                    out.append(endpointRecord(id));
                            }
                            return QJsonObject{{QStringLiteral("endpoints"), out}};
                        }};

const Registration volume{"volume", "<endpoint> <0-100>", "sets the endpoint's volume as another program would",
                          [](const CommandArgs &args) {
                              args.expect(2, 2);
                              const QString id = args.endpoint(0);
                              const int percent = args.integer(1, 0, 100);
                              const GUID context = foreignContext();
                              // 0–100 maps onto 0.0–1.0, so 40 becomes 0.4.
                              endpoints().setVolumeFromOutside(id, float(percent) / 100.0f, context);
                              QJsonObject out = afterChange(id);
                              // The generated context is returned because the caller has no other
                              // way to learn it.
                              out.insert(QStringLiteral("eventContext"), guidText(context));
                              return out;
                          }};

const Registration mute{"mute", "<endpoint> on|off", "sets the endpoint's mute as another program would",
                        [](const CommandArgs &args) {
                            args.expect(2, 2);
                            const QString id = args.endpoint(0);
                            // args.flag reads the on|off argument.
                            const bool muted = args.flag(1);
                            const GUID context = foreignContext();
                            endpoints().setMuteFromOutside(id, muted, context);
                            QJsonObject out = afterChange(id);
                            out.insert(QStringLiteral("eventContext"), guidText(context));
                            return out;
                        }};

// The state changes a user or Windows makes.
QJsonObject changeState(const CommandArgs &args, void (AudioEndpoints::*set)(const QString &, bool), bool value)
{
    // The member pointer lets four commands share one body: unplug calls setPlugged(id, false),
    // and enable calls setEnabled(id, true).
    args.expect(1, 1);
    const QString id = args.endpoint(0);
    (endpoints().*set)(id, value);
    return afterChange(id);
}

const Registration unplug{"unplug", "<endpoint>", "unplugs the endpoint's jack",
                          [](const CommandArgs &a) { return changeState(a, &AudioEndpoints::setPlugged, false); }};
const Registration plug{"plug", "<endpoint>", "plugs the endpoint's jack back in",
                        [](const CommandArgs &a) { return changeState(a, &AudioEndpoints::setPlugged, true); }};
const Registration disable{"disable", "<endpoint>", "disables (hides) the endpoint as the Sound settings do",
                           [](const CommandArgs &a) { return changeState(a, &AudioEndpoints::setEnabled, false); }};
const Registration enable{"enable", "<endpoint>", "enables (shows) the endpoint again",
                          [](const CommandArgs &a) { return changeState(a, &AudioEndpoints::setEnabled, true); }};

const Registration remove{"remove", "<endpoint>", "Windows forgets the endpoint (its registry key stays)",
                          [](const CommandArgs &args) {
                              args.expect(1, 1);
                              const QString id = args.endpoint(0);
                              // Unlike the other changes, this command answers with just the
                              // removed id, after waitIdle, rather than the endpoint's record.
                              endpoints().remove(id);
                              Machine::instance().waitIdle();
                              return QJsonObject{{QStringLiteral("removed"), id}};
                          }};

const Registration moveDefault{
    "default", "<endpoint> [console|multimedia|communications]",
    "makes the active endpoint the default of its flow, for one role or all three", [](const CommandArgs &args) {
        args.expect(1, 2);
        const QString id = args.endpoint(0);
        // All three roles are set unless one is named, and the role name must match exactly.
        QVector<ERole> roles{eConsole, eMultimedia, eCommunications};
        if (args.has(1)) {
            const QString r = args.text(1);
            if (r == QLatin1String("console"))
                roles = {eConsole};
            else if (r == QLatin1String("multimedia"))
                roles = {eMultimedia};
            else if (r == QLatin1String("communications"))
                roles = {eCommunications};
            else
                args.fail(QStringLiteral("\"%1\" is not console, multimedia or communications").arg(r));
        }
        // This check comes after the role is parsed, so a bad role name is reported before an
        // inactive endpoint. Only DEVICE_STATE_ACTIVE endpoints can become default.
        if (endpoints().state(id) != DEVICE_STATE_ACTIVE)
            args.fail(QStringLiteral("%1 is not active").arg(id));
        // flowOf picks the flow from the id, so the endpoint becomes default only within its own
        // flow.
        for (ERole role : roles)
            endpoints().setDefault(flowOf(id), role, id);
        return afterChange(id);
    }};

const Registration help{"help", "", "the commands", [](const CommandArgs &args) {
                            args.expect(0, 0);
                            QJsonArray out;
                            // The list covers every command that a Registration has put into the
                            // registry, those of all these files included, in the order the
                            // registry returns them.
                            for (const Command &c : CommandRegistry::instance().commands())
                                out.append(QJsonObject{{QStringLiteral("name"), c.name},
                                                       {QStringLiteral("usage"), c.usage},
                                                       {QStringLiteral("summary"), c.summary}});
                            return QJsonObject{{QStringLiteral("commands"), out}};
                        }};

} // namespace
} // namespace sim::control
