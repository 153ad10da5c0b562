// The arguments of one control request, with the checks every command shares. A bad or missing
// argument throws CommandError with a message for the person at the tool; the server answers it
// as the request's error.
#pragma once

#include "../../winplatform.h"

#include <QString>
#include <QStringList>
#include <stdexcept>

namespace sim::control {

class CommandError : public std::runtime_error {
public:
    explicit CommandError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

class CommandArgs {
public:
    // `workingFolder`: where the tool ran, against which relative file paths are resolved.
    CommandArgs(const QString &command, const QStringList &args, const QString &workingFolder);

    const QStringList &all() const { return m_args; }
    int size() const { return int(m_args.size()); }
    bool has(int index) const { return index < m_args.size(); }

    // Throws unless there are between `min` and `max` arguments.
    void expect(int min, int max) const;

    QString text(int index) const;
    int integer(int index, int min, int max) const;
    bool flag(int index) const;  // on/off, true/false, 1/0, yes/no
    // An absolute path; a relative one is taken from the tool's working folder.
    QString path(int index) const;
    // An endpoint by ID, friendly name or device description ("render:" or "capture:" in front
    // limits the search to one flow); names are tried on render endpoints first.
    QString endpoint(int index) const;
    // A driver filter by its name ("lumeko.Chat.WaveSpeaker") or its channel's ("Chat",
    // "lumeko - Chat", "Gaming"); a channel names its render filter.
    QString filter(int index) const;
    // An audio session by its instance identifier, or by "<pid>" when that process has one session.
    QString session(int index) const;

    [[noreturn]] void fail(const QString &message) const;

private:
    QString m_command;
    QStringList m_args;
    QString m_workingFolder;
};

// Text forms shared by the commands' answers.
QString stateName(DWORD state);
QString flowName(EDataFlow flow);
QString guidText(const GUID &guid);

} // namespace sim::control
