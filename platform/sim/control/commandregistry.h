// The commands of the simulated machine's control socket, by name.
//
// Each source file of this folder registers its own commands with a file-level Registration, so a
// new command is a new file (or a new row in one) and nothing else changes:
//
//   static const sim::control::Registration mute{"mute", "<endpoint> on|off",
//       "sets the endpoint's mute as another program would", [](const CommandArgs &args) { ... }};
//
// A handler reads and checks all its arguments first (CommandArgs throws CommandError for a bad
// one) and only then changes the machine, so a refused request changes nothing. It returns the
// answer's fields; the server adds "ok".
//
// A command whose work would hold the program's main thread (reading a file) registers a handler
// that checks the arguments and returns that work instead; the socket runs it on a thread of its
// own and answers when it is done, while the main thread goes on answering other requests. The
// work may throw CommandError as well.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>

namespace sim::control {

class CommandArgs;

// What is left to do once the arguments are checked, off the main thread; returns the answer's fields.
using CommandWork = std::function<QJsonObject()>;

struct Command {
    QString name;
    QString usage;    // the arguments, e.g. "<endpoint> <0-100>"
    QString summary;  // one line on what it does
    std::function<QJsonObject(const CommandArgs &args)> run;
    // In place of run, for a command whose work is done off the main thread.
    std::function<CommandWork(const CommandArgs &args)> prepare;
};

class CommandRegistry {
public:
    static CommandRegistry &instance();

    // A second command with a name already taken is a programming error and stops the program.
    void add(const Command &command);
    const Command *find(const QString &name) const;
    // By name.
    QList<Command> commands() const;

private:
    QList<Command> m_commands;
};

// Registers one command while the program's statics are built.
struct Registration {
    Registration(const char *name, const char *usage, const char *summary,
                 std::function<QJsonObject(const CommandArgs &args)> run);
    Registration(const char *name, const char *usage, const char *summary,
                 std::function<CommandWork(const CommandArgs &args)> prepare);
};

} // namespace sim::control
