#include "commandregistry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim::control {

CommandRegistry &CommandRegistry::instance()
{
    static CommandRegistry registry;
    return registry;
}

void CommandRegistry::add(const Command &command)
{
    if (find(command.name)) {
        std::fprintf(stderr, "control command %s registered twice\n", qPrintable(command.name));
        std::abort();
    }
    m_commands.append(command);
}

const Command *CommandRegistry::find(const QString &name) const
{
    for (const Command &command : m_commands) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

QList<Command> CommandRegistry::commands() const
{
    QList<Command> sorted = m_commands;
    std::sort(sorted.begin(), sorted.end(), [](const Command &a, const Command &b) { return a.name < b.name; });
    return sorted;
}

Registration::Registration(const char *name, const char *usage, const char *summary,
                           std::function<QJsonObject(const CommandArgs &args)> run)
{
    CommandRegistry::instance().add(
        {QLatin1String(name), QString::fromUtf8(usage), QString::fromUtf8(summary), std::move(run), {}});
}

Registration::Registration(const char *name, const char *usage, const char *summary,
                           std::function<CommandWork(const CommandArgs &args)> prepare)
{
    CommandRegistry::instance().add(
        {QLatin1String(name), QString::fromUtf8(usage), QString::fromUtf8(summary), {}, std::move(prepare)});
}

} // namespace sim::control
