#include "inffile.h"

#include <QFile>
#include <QMap>
#include <array>

namespace sim {

namespace {

// The platform of the simulated machine, as TargetOSVersion decorations name it.
constexpr uint kMajorVersion = 10;
constexpr uint kMinorVersion = 0;
constexpr uint kProductType = 1;         // VER_NT_WORKSTATION
constexpr uint kSuiteMask = 0x00000100;  // VER_SUITE_SINGLEUSERTS
constexpr uint kBuildNumber = 19045;
const QString kArchitecture = QStringLiteral("amd64");

// Cuts `text` at each `separator` outside double quotes; with `once`, at the first one only.
QStringList splitOutsideQuotes(const QString &text, QChar separator, bool once = false)
{
    QStringList parts;
    bool quoted = false;
    int start = 0;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('"'))
            quoted = !quoted;
        else if (text[i] == separator && !quoted) {
            parts << text.mid(start, i - start);
            start = i + 1;
            if (once)
                break;
        }
    }
    parts << text.mid(start);
    return parts;
}

// A field ends at a NUL, as setup reads it as a C string.
QString endAtNul(const QString &value)
{
    const int nul = int(value.indexOf(QChar(0)));
    return nul < 0 ? value : value.left(nul);
}

QString unquote(QString value)
{
    value = value.trimmed();
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
        value = value.mid(1, value.size() - 2);
    return value;
}

// The file's lines with comments taken off and continued lines joined: a backslash outside quotes
// that ends a line (before its comment and trailing blanks) joins the next line to it, without
// the backslash. Lines end at "\n" or "\r\n", whatever the text between is (an unpaired surrogate
// included).
QStringList logicalLines(const QString &text)
{
    QStringList result;
    QString pending;
    bool continued = false;
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    for (QString line : qAsConst(lines)) {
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
        if (!quoted && line.endsWith(QLatin1Char('\\'))) {
            line.chop(1);
            pending += line;
            continued = true;
            continue;
        }
        result << (pending + line).trimmed();
        pending.clear();
        continued = false;
    }
    if (continued)
        result << pending.trimmed();
    return result;
}

// The file's sections with their lines as written (comments and blank lines dropped), in order;
// a section written twice continues where it was.
QVector<InfFile::Section> rawSections(const QString &text)
{
    QVector<InfFile::Section> result;
    QMap<QString, int> index;  // lower-case name -> position
    int current = -1;
    for (const QString &line : logicalLines(text)) {
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            const QString name = line.mid(1, line.size() - 2).trimmed();
            const QString lower = name.toLower();
            if (!index.contains(lower)) {
                index.insert(lower, result.size());
                result.append({name, {}});
            }
            current = index.value(lower);
            continue;
        }
        if (current < 0)
            continue;
        InfFile::Line parsed;
        const QStringList keyAndValue = splitOutsideQuotes(line, QLatin1Char('='), true);
        QString value = line;
        if (keyAndValue.size() == 2) {
            parsed.key = keyAndValue[0].trimmed();
            value = keyAndValue[1];
        }
        for (const QString &field : splitOutsideQuotes(value, QLatin1Char(',')))
            parsed.fields << field.trimmed();
        result[current].lines << parsed;
    }
    return result;
}

// How well a TargetOSVersion decoration fits the machine (higher is better); nothing when it
// does not apply to it.
std::optional<std::array<uint, 4>> fit(const QString &decoration)
{
    const QStringList parts = decoration.trimmed().split(QLatin1Char('.'));
    const QString platform = parts[0].toLower();
    if (!platform.startsWith(QLatin1String("nt")) || platform.mid(2) != kArchitecture || parts.size() > 6)
        return std::nullopt;
    // Major and minor version, product type, suite mask, build number; each may be left out.
    uint values[5] = {};
    bool given[5] = {};
    uint specified = 0;
    for (int i = 1; i < parts.size(); ++i) {
        const QString part = parts[i].trimmed();
        if (part.isEmpty())
            continue;
        bool ok = false;
        values[i - 1] = part.toUInt(&ok, 0);
        if (!ok)
            return std::nullopt;
        given[i - 1] = true;
        ++specified;
    }
    const uint major = values[0], minor = values[1];
    if (major > kMajorVersion || (major == kMajorVersion && minor > kMinorVersion))
        return std::nullopt;
    if (given[2] && values[2] != 0 && values[2] != kProductType)
        return std::nullopt;
    if (given[3] && (values[3] & ~kSuiteMask) != 0)
        return std::nullopt;
    if (given[4] && values[4] > kBuildNumber)
        return std::nullopt;
    return std::array<uint, 4>{major, minor, values[4], specified};
}

} // namespace

QString InfFile::decode(const QByteArray &bytes)
{
    // An unpaired surrogate becomes U+FFFD, as invalid UTF-8 does: every reader of the text (the
    // wide strings that SetupAPI hands out included) then sees the same characters.
    const auto utf16le = [&bytes](int from) {
        QString text;
        text.reserve(int((bytes.size() - from) / 2));
        for (int i = from; i + 1 < bytes.size(); i += 2)
            text += QChar(char16_t(uchar(bytes[i]) | (uchar(bytes[i + 1]) << 8)));
        for (int i = 0; i < text.size(); ++i) {
            const bool paired = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
            if (paired)
                ++i;
            else if (text[i].isSurrogate())
                text[i] = QChar::ReplacementCharacter;
        }
        return text;
    };
    if (bytes.startsWith("\xFF\xFE"))
        return utf16le(2);
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes.mid(3));
    // Without a byte-order mark, UTF-16LE shows in the high bytes of the INF syntax's ASCII
    // characters: zero at most odd offsets, and hardly any at even ones (8-bit text has no zero
    // byte at all).
    const int pairs = int(qMin<qsizetype>(bytes.size(), 4096) / 2);
    int oddZeros = 0, evenZeros = 0;
    for (int i = 0; i < pairs; ++i) {
        evenZeros += bytes[2 * i] == 0 ? 1 : 0;
        oddZeros += bytes[2 * i + 1] == 0 ? 1 : 0;
    }
    if (pairs > 0 && 2 * oddZeros > pairs && 8 * evenZeros < pairs)
        return utf16le(0);
    return QString::fromUtf8(bytes);
}

std::optional<InfFile> InfFile::read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return parse(decode(file.readAll()));
}

bool InfFile::sameHardwareId(const QString &a, const QString &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].toUpper() != b[i].toUpper())
            return false;
    }
    return true;
}

bool InfFile::listsHardwareId(const QStringList &ids, const QString &id)
{
    for (const QString &listed : ids) {
        if (sameHardwareId(listed, id))
            return true;
    }
    return false;
}

QString InfFile::platformModelsSection(const Line &manufacturerEntry)
{
    const QString base = manufacturerEntry.fields.value(0);
    if (base.isEmpty())
        return {};
    QString best;
    std::array<uint, 4> bestFit{};
    for (int i = 1; i < manufacturerEntry.fields.size(); ++i) {
        const QString decoration = manufacturerEntry.fields[i];
        const std::optional<std::array<uint, 4>> f = fit(decoration);
        if (f && (best.isEmpty() || *f > bestFit)) {
            best = base + QLatin1Char('.') + decoration;
            bestFit = *f;
        }
    }
    return best;
}

int InfFile::sectionIndex(const QString &name) const
{
    for (int i = 0; i < sections.size(); ++i) {
        if (sections[i].name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

const InfFile::Section *InfFile::section(const QString &name) const
{
    const int i = sectionIndex(name);
    return i < 0 ? nullptr : &sections[i];
}

std::optional<InfFile> InfFile::parse(const QString &text)
{
    InfFile inf;
    inf.sections = rawSections(text);
    if (!inf.section(QStringLiteral("Version")))
        return std::nullopt;

    // %strkey% tokens, from [Strings], in keys and fields alike.
    QMap<QString, QString> strings;
    if (const Section *s = inf.section(QStringLiteral("Strings"))) {
        for (const Line &line : s->lines)
            strings.insert(endAtNul(line.key).toLower(), unquote(line.fields.join(QLatin1Char(','))));
    }
    // A token is "%name%" with a non-empty name; the text may be anything.
    const auto resolve = [&strings](QString value) {
        value = unquote(value);
        int from = 0;
        for (;;) {
            const int start = int(value.indexOf(QLatin1Char('%'), from));
            const int end = start < 0 ? -1 : int(value.indexOf(QLatin1Char('%'), start + 1));
            if (end < 0)
                break;
            if (end == start + 1) {
                from = end;  // "%%": the second one may open a token
                continue;
            }
            const QString name = value.mid(start + 1, end - start - 1).toLower();
            if (!strings.contains(name)) {
                from = end + 1;  // %13% and the like stay as they are
                continue;
            }
            const QString replacement = strings.value(name);
            value.replace(start, end - start + 1, replacement);
            from = start + int(replacement.size());
        }
        return endAtNul(value);
    };
    for (Section &s : inf.sections) {
        const bool stringsSection = s.name.compare(QLatin1String("Strings"), Qt::CaseInsensitive) == 0;
        for (Line &line : s.lines) {
            line.key = stringsSection ? endAtNul(line.key) : resolve(line.key);
            for (QString &field : line.fields)
                field = stringsSection ? endAtNul(field) : resolve(field);
        }
    }

    const auto versionValue = [&inf](const char *key) {
        for (const Line &line : inf.section(QStringLiteral("Version"))->lines) {
            if (line.key.compare(QLatin1String(key), Qt::CaseInsensitive) == 0)
                return line.fields.join(QLatin1Char(','));
        }
        return QString();
    };
    inf.className = versionValue("Class");
    inf.classGuid = versionValue("ClassGuid").toLower();
    inf.provider = versionValue("Provider");
    inf.driverVersion = versionValue("DriverVer");

    // Each [Manufacturer] entry's models section for this platform: "description = install
    // section, hardware ID[, compatible IDs]".
    if (const Section *manufacturer = inf.section(QStringLiteral("Manufacturer"))) {
        for (const Line &entry : manufacturer->lines) {
            const QString name = platformModelsSection(entry);
            const Section *models = name.isEmpty() ? nullptr : inf.section(name);
            if (!models)
                continue;
            for (const Line &line : models->lines) {
                if (line.fields.size() < 2)
                    continue;
                if (inf.installSection.isEmpty()) {
                    inf.installSection = line.fields[0];
                    inf.deviceDescription = line.key;
                }
                for (int i = 1; i < line.fields.size(); ++i) {
                    const QString &id = line.fields[i];
                    if (!id.isEmpty() && !listsHardwareId(inf.hardwareIds, id))
                        inf.hardwareIds << id;
                }
            }
        }
    }
    for (const Section &s : qAsConst(inf.sections)) {
        if (!s.name.endsWith(QLatin1String(".services"), Qt::CaseInsensitive))
            continue;
        for (const Line &line : s.lines) {
            if (line.key.compare(QLatin1String("AddService"), Qt::CaseInsensitive) == 0) {
                const QString name = line.fields.value(0);
                if (!name.isEmpty() && !inf.services.contains(name, Qt::CaseInsensitive))
                    inf.services << name;
            }
        }
    }
    return inf;
}

} // namespace sim
