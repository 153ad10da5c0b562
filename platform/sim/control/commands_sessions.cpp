// Control commands on audio sessions: an application starts, renames, regroups and ends its
// session on an endpoint.
#include "commandargs.h"
#include "commandregistry.h"

#include "../machine.h"

#include <QJsonArray>
#include <QUuid>

namespace sim::control {
namespace {

AudioSessions &sessions()
{
    return Machine::instance().sessions();
}

QString sessionStateName(int state)
{
    switch (state) {
    case AudioSessionStateInactive:
        return QStringLiteral("inactive");
    case AudioSessionStateActive:
        return QStringLiteral("active");
    case AudioSessionStateExpired:
        return QStringLiteral("expired");
    default:
        return QString::number(state);
    }
}

int sessionState(const CommandArgs &args, int index)
{
    const QString t = args.text(index);
    if (t == QLatin1String("inactive"))
        return AudioSessionStateInactive;
    if (t == QLatin1String("active"))
        return AudioSessionStateActive;
    if (t == QLatin1String("expired"))
        return AudioSessionStateExpired;
    args.fail(QStringLiteral("\"%1\" is not active, inactive or expired").arg(t));
}

QJsonObject sessionRecord(const SessionInfo &s)
{
    return {
        {QStringLiteral("endpoint"), s.endpointId},
        {QStringLiteral("identifier"), s.identifier},
        {QStringLiteral("instanceIdentifier"), s.instanceIdentifier},
        {QStringLiteral("pid"), qint64(s.pid)},
        {QStringLiteral("displayName"), s.displayName},
        {QStringLiteral("iconPath"), s.iconPath},
        {QStringLiteral("grouping"), guidText(s.grouping)},
        {QStringLiteral("state"), sessionStateName(s.state)},
        {QStringLiteral("systemSounds"), s.systemSounds},
    };
}

QJsonObject afterChange(const QString &key)
{
    Machine::instance().waitIdle();
    const std::optional<SessionInfo> s = sessions().session(key);
    return {{QStringLiteral("session"), s ? sessionRecord(*s) : QJsonObject()}};
}

const Registration list{"sessions", "[endpoint]", "the audio sessions, of every endpoint or of one",
                        [](const CommandArgs &args) {
                            args.expect(0, 1);
                            const QString id = args.has(0) ? args.endpoint(0) : QString();
                            QJsonArray out;
                            for (const SessionInfo &s : sessions().sessions(id))
                                out.append(sessionRecord(s));
                            return QJsonObject{{QStringLiteral("sessions"), out}};
                        }};

const Registration start{
    "session-start", "<endpoint> <pid> [display name] [active|inactive]",
    "an application's new audio session on the endpoint (active unless told)", [](const CommandArgs &args) {
        args.expect(2, 4);
        SessionSpec spec;
        const QString id = args.endpoint(0);
        spec.pid = uint32_t(args.integer(1, 1, 0x7fffffff));
        spec.displayName = args.has(2) ? args.text(2) : QString();
        spec.state = args.has(3) ? sessionState(args, 3) : AudioSessionStateActive;
        if (spec.state == AudioSessionStateExpired)
            args.fail(QStringLiteral("a new session is active or inactive"));
        if (Machine::instance().endpoints().state(id) == DEVICE_STATE_NOTPRESENT)
            args.fail(QStringLiteral("%1 is not present").arg(id));
        return afterChange(sessions().create(id, spec));
    }};

const Registration rename{"session-rename", "<session> <display name>", "the application renames its session",
                          [](const CommandArgs &args) {
                              args.expect(2, 2);
                              const QString key = args.session(0);
                              sessions().rename(key, args.text(1));
                              return afterChange(key);
                          }};

const Registration regroup{"session-regroup", "<session> <grouping GUID>",
                           "the application moves its session into another group", [](const CommandArgs &args) {
                               args.expect(2, 2);
                               const QString key = args.session(0);
                               const QUuid u(args.text(1));
                               if (u.isNull())
                                   args.fail(QStringLiteral("\"%1\" is not a GUID").arg(args.text(1)));
                               GUID g{};
                               g.Data1 = u.data1;
                               g.Data2 = u.data2;
                               g.Data3 = u.data3;
                               for (int i = 0; i < 8; ++i)
                                   g.Data4[i] = u.data4[i];
                               sessions().setGrouping(key, g);
                               return afterChange(key);
                           }};

const Registration state{"session-state", "<session> active|inactive|expired", "the session's state changes",
                         [](const CommandArgs &args) {
                             args.expect(2, 2);
                             const QString key = args.session(0);
                             sessions().setState(key, sessionState(args, 1));
                             return afterChange(key);
                         }};

const Registration end{"session-end", "<session>", "the application ends its session (it expires)",
                       [](const CommandArgs &args) {
                           args.expect(1, 1);
                           const QString key = args.session(0);
                           sessions().setState(key, AudioSessionStateExpired);
                           return afterChange(key);
                       }};

} // namespace
} // namespace sim::control
