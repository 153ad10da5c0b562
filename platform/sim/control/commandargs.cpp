#include "commandargs.h"

#include "../machine.h"

#include <QDir>
#include <QUuid>

namespace sim::control {

CommandArgs::CommandArgs(const QString &command, const QStringList &args, const QString &workingFolder)
    : m_command(command), m_args(args), m_workingFolder(workingFolder)
{
}

void CommandArgs::fail(const QString &message) const
{
    throw CommandError(QStringLiteral("%1: %2").arg(m_command, message));
}

void CommandArgs::expect(int min, int max) const
{
    if (m_args.size() < min)
        fail(QStringLiteral("needs %1 argument(s), got %2").arg(min).arg(m_args.size()));
    if (m_args.size() > max)
        fail(QStringLiteral("takes at most %1 argument(s), got %2").arg(max).arg(m_args.size()));
}

QString CommandArgs::text(int index) const
{
    if (!has(index))
        fail(QStringLiteral("argument %1 is missing").arg(index + 1));
    return m_args.at(index);
}

int CommandArgs::integer(int index, int min, int max) const
{
    bool ok = false;
    const int value = text(index).toInt(&ok);
    if (!ok || value < min || value > max)
        fail(QStringLiteral("\"%1\" is not a whole number from %2 to %3").arg(text(index)).arg(min).arg(max));
    return value;
}

bool CommandArgs::flag(int index) const
{
    const QString t = text(index).toLower();
    if (t == QLatin1String("on") || t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("yes"))
        return true;
    if (t == QLatin1String("off") || t == QLatin1String("false") || t == QLatin1String("0") || t == QLatin1String("no"))
        return false;
    fail(QStringLiteral("\"%1\" is not on or off").arg(text(index)));
}

QString CommandArgs::path(int index) const
{
    const QString p = text(index);
    if (p.isEmpty())
        fail(QStringLiteral("the file name is empty"));
    return QDir::isAbsolutePath(p) ? QDir::cleanPath(p) : QDir(m_workingFolder).absoluteFilePath(p);
}

QString CommandArgs::endpoint(int index) const
{
    QString name = text(index);
    QVector<EDataFlow> flows{eRender, eCapture};
    if (name.startsWith(QLatin1String("render:"))) {
        flows = {eRender};
        name = name.mid(7);
    } else if (name.startsWith(QLatin1String("capture:"))) {
        flows = {eCapture};
        name = name.mid(8);
    }
    AudioEndpoints &endpoints = Machine::instance().endpoints();
    for (EDataFlow flow : flows) {
        if (endpoints.ids(flow).contains(name))
            return name;
    }
    for (EDataFlow flow : flows) {
        const QString id = endpoints.findByName(flow, name);
        if (!id.isEmpty())
            return id;
    }
    for (EDataFlow flow : flows) {
        const QString id = endpoints.findByDescription(flow, name);
        if (!id.isEmpty())
            return id;
    }
    fail(QStringLiteral("no endpoint \"%1\" (give an ID, a friendly name or a description; list shows them)").arg(name));
}

QString CommandArgs::filter(int index) const
{
    const QString name = text(index);
    const QStringList filters = LumekoDriver::filterNames();
    for (const QString &f : filters) {
        if (f.compare(name, Qt::CaseInsensitive) == 0)
            return f;
    }
    QString channel = name;
    if (channel.startsWith(QLatin1String("lumeko - ")))
        channel = channel.mid(9);
    if (channel.compare(QLatin1String("Gaming"), Qt::CaseInsensitive) == 0)
        channel = QStringLiteral("Game");
    else if (channel.compare(QLatin1String("Microphone"), Qt::CaseInsensitive) == 0)
        channel = QStringLiteral("ChatCapture");
    for (const QString &f : filters) {
        if (f.compare(QStringLiteral("lumeko.%1.WaveSpeaker").arg(channel), Qt::CaseInsensitive) == 0)
            return f;
    }
    fail(QStringLiteral("no driver filter or channel \"%1\" (one of %2)").arg(name, filters.join(QStringLiteral(", "))));
}

QString CommandArgs::session(int index) const
{
    const QString key = text(index);
    AudioSessions &sessions = Machine::instance().sessions();
    if (sessions.session(key))
        return key;
    bool isPid = false;
    const uint pid = key.toUInt(&isPid);
    if (isPid) {
        QStringList found;
        for (const SessionInfo &s : sessions.sessions()) {
            if (s.pid == pid)
                found << s.instanceIdentifier;
        }
        if (found.size() == 1)
            return found.first();
        if (found.size() > 1)
            fail(QStringLiteral("process %1 has %2 sessions; name one by its instance identifier").arg(pid).arg(found.size()));
    }
    fail(QStringLiteral("no session \"%1\" (sessions lists them)").arg(key));
}

QString stateName(DWORD state)
{
    switch (state) {
    case DEVICE_STATE_ACTIVE:
        return QStringLiteral("active");
    case DEVICE_STATE_DISABLED:
        return QStringLiteral("disabled");
    case DEVICE_STATE_NOTPRESENT:
        return QStringLiteral("notPresent");
    case DEVICE_STATE_UNPLUGGED:
        return QStringLiteral("unplugged");
    default:
        return QString::number(state);
    }
}

QString flowName(EDataFlow flow)
{
    return flow == eCapture ? QStringLiteral("capture") : QStringLiteral("render");
}

QString guidText(const GUID &g)
{
    return QUuid(g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                 g.Data4[6], g.Data4[7])
        .toString(QUuid::WithBraces);
}

} // namespace sim::control
