#include "inffile.h"

#include <QFile>
#include <QMap>
#include <QRegularExpression>

namespace sim {

namespace {

using Sections = QMap<QString, QStringList>;  // lower-case name -> lines, comments dropped

Sections sections(const QString &text)
{
    Sections result;
    QString current;
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("\r?\n")));
    for (QString line : lines) {
        // A ';' outside quotes starts a comment.
        bool quoted = false;
        for (int i = 0; i < line.size(); ++i) {
            if (line[i] == QLatin1Char('"'))
                quoted = !quoted;
            else if (line[i] == QLatin1Char(';') && !quoted) {
                line.truncate(i);
                break;
            }
        }
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            current = line.mid(1, line.size() - 2).trimmed().toLower();
            result[current];
            continue;
        }
        if (!current.isEmpty())
            result[current] << line;
    }
    return result;
}

QString unquote(QString value)
{
    value = value.trimmed();
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
        value = value.mid(1, value.size() - 2);
    return value;
}

// key = value lines of a section, keys in lower case.
QMap<QString, QString> entries(const QStringList &lines)
{
    QMap<QString, QString> result;
    for (const QString &line : lines) {
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            result.insert(line.left(eq).trimmed().toLower(), line.mid(eq + 1).trimmed());
    }
    return result;
}

} // namespace

std::optional<InfFile> InfFile::read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return parse(QString::fromUtf8(file.readAll()));
}

std::optional<InfFile> InfFile::parse(const QString &text)
{
    const Sections all = sections(text);
    if (!all.contains(QStringLiteral("version")))
        return std::nullopt;
    const QMap<QString, QString> strings = entries(all.value(QStringLiteral("strings")));
    const auto resolve = [&strings](QString value) {
        value = unquote(value);
        static const QRegularExpression token(QStringLiteral("%([^%]+)%"));
        QRegularExpressionMatch m;
        while ((m = token.match(value)).hasMatch() && strings.contains(m.captured(1).toLower()))
            value.replace(m.capturedStart(), m.capturedLength(), unquote(strings.value(m.captured(1).toLower())));
        return value;
    };

    InfFile inf;
    const QMap<QString, QString> version = entries(all.value(QStringLiteral("version")));
    inf.className = resolve(version.value(QStringLiteral("class")));
    inf.classGuid = resolve(version.value(QStringLiteral("classguid"))).toLower();
    inf.provider = resolve(version.value(QStringLiteral("provider")));
    inf.driverVersion = resolve(version.value(QStringLiteral("driverver")));

    // [Manufacturer]: name = models section[, decorations]; each decoration names "section.decoration".
    for (const QString &value : entries(all.value(QStringLiteral("manufacturer")))) {
        const QStringList parts = value.split(QLatin1Char(','));
        const QString base = parts.value(0).trimmed().toLower();
        QStringList models{base};
        for (int i = 1; i < parts.size(); ++i)
            models << base + QLatin1Char('.') + parts[i].trimmed().toLower();
        for (const QString &model : models) {
            for (const QString &line : all.value(model)) {
                const int eq = line.indexOf(QLatin1Char('='));
                if (eq <= 0)
                    continue;
                const QStringList fields = line.mid(eq + 1).split(QLatin1Char(','));
                if (fields.size() < 2)
                    continue;
                if (inf.installSection.isEmpty()) {
                    inf.installSection = fields[0].trimmed();
                    inf.deviceDescription = resolve(line.left(eq));
                }
                for (int i = 1; i < fields.size(); ++i) {
                    const QString id = fields[i].trimmed();
                    if (!id.isEmpty() && !inf.hardwareIds.contains(id, Qt::CaseInsensitive))
                        inf.hardwareIds << id;
                }
            }
        }
    }
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        if (!it.key().endsWith(QLatin1String(".services")))
            continue;
        for (const QString &line : it.value()) {
            const int eq = line.indexOf(QLatin1Char('='));
            if (eq > 0 && line.left(eq).trimmed().compare(QLatin1String("AddService"), Qt::CaseInsensitive) == 0) {
                const QString name = line.mid(eq + 1).split(QLatin1Char(',')).value(0).trimmed();
                if (!name.isEmpty() && !inf.services.contains(name, Qt::CaseInsensitive))
                    inf.services << name;
            }
        }
    }
    return inf;
}

} // namespace sim
