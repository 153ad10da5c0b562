// A driver's setup information file as the simulated setup reads it: its sections and lines (what
// SetupAPI's INF functions walk), the setup class of [Version], the hardware IDs that its models
// for this machine's platform match, the services it installs and its %strings% resolved.
//
// The simulated machine is 64-bit Windows 10 (NT 10.0, a workstation, build 19045). A [Manufacturer]
// entry names its models section and, after it, the TargetOSVersion decorations it has models for;
// on x64 only a decoration for that architecture ("NTamd64", with optional ".major.minor.product
// type.suite mask.build" parts that the machine must reach) gives the entry a models section: the
// undecorated section, like "NT" and "NTx86", is for x86 systems.
//
// As Windows' INF parser, it reads UTF-16LE (the usual encoding of a driver's INF) and UTF-8, with
// or without a byte-order mark, and joins a line that ends in an unquoted backslash with the next.
// A field (and a key) ends at a NUL, as setup reads fields as C strings, so that what SetupAPI's
// field functions give and what the driver update matches are one reading. Text that is not valid
// UTF-16 (an unpaired surrogate) is read as it is.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <optional>

namespace sim {

class InfFile {
public:
    // One line of a section: the key left of "=" (empty when there is none) and the comma-separated
    // fields, with quotes taken off and %strings% put in.
    struct Line {
        QString key;
        QStringList fields;
    };
    struct Section {
        QString name;  // as first written
        QVector<Line> lines;
    };

    // Reads and parses the file; nothing when it cannot be read or has no [Version] section.
    static std::optional<InfFile> read(const QString &path);
    // The file's text as setup reads it: UTF-16LE or UTF-8, with or without a byte-order mark.
    static QString decode(const QByteArray &bytes);
    static std::optional<InfFile> parse(const QString &text);

    // The models section that a [Manufacturer] entry gives this machine's platform: the section
    // name with the entry's best decoration for it ("lumeko.NTamd64"); empty when it has none.
    static QString platformModelsSection(const Line &manufacturerEntry);

    // Whether two hardware IDs are one, as Windows compares them: without regard to case, each code
    // unit by its simple upper-case mapping (as CompareStringOrdinal does).
    static bool sameHardwareId(const QString &a, const QString &b);
    static bool listsHardwareId(const QStringList &ids, const QString &id);

    // The section of that name (compared case-insensitively), or null.
    const Section *section(const QString &name) const;
    int sectionIndex(const QString &name) const;  // -1: none

    QString className;   // [Version] Class
    QString classGuid;   // [Version] ClassGuid, "{...}" in lower case
    QString provider;
    QString driverVersion;
    QStringList hardwareIds;   // of this platform's models sections, in order
    QStringList services;      // AddService names
    QString deviceDescription; // of the first model
    QString installSection;    // of the first model
    QVector<Section> sections; // in the order of the file; a section written twice is one
};

} // namespace sim
