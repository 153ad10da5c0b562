// A driver's setup information file as the simulated setup reads it: the setup class of [Version],
// the hardware IDs its models match, the services it installs and its %strings% resolved.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace sim {

class InfFile {
public:
    // Reads and parses the file; nothing when it cannot be read or has no [Version] section.
    static std::optional<InfFile> read(const QString &path);
    static std::optional<InfFile> parse(const QString &text);

    QString className;   // [Version] Class
    QString classGuid;   // [Version] ClassGuid, "{...}" in lower case
    QString provider;
    QString driverVersion;
    QStringList hardwareIds;   // of the models sections, in order
    QStringList services;      // AddService names
    QString deviceDescription; // of the first model
    QString installSection;    // of the first model
};

} // namespace sim
