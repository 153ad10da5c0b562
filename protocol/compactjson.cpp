/*
 * Writes JSON text for QJsonObject, QJsonArray and QJsonValue trees straight into a QString. The
 * three append overloads recurse into one another, and appendString quotes every key and string
 * value. eventFrame wraps a payload in an envelope with an "event" member and a "payload" member.
 * The Field overload writes a flat payload from its list, first sorted by key so the members come
 * out in the same order a QJsonObject keeps.
 */
#include "compactjson.h"

#include <QLocale>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

QChar hexDigit(uint value)
{
    // Takes a value from 0 to 15, which callers ensure by masking to four bits: 9 gives '9' and 11
    // gives 'a' + 1 = 'b'.
    return QLatin1Char(char(value < 10 ? '0' + value : 'a' + value - 10));
}

void appendEscapedUnit(QString &out, char16_t unit)
{
    out += QLatin1String("\\u");
    out += hexDigit((unit >> 12) & 0xf);
    out += hexDigit((unit >> 8) & 0xf);
    out += hexDigit((unit >> 4) & 0xf);
    out += hexDigit(unit & 0xf);
}

} // namespace

QString CompactJson::text(const QJsonObject &object)
{
    QString out;
    append(out, object);
    return out;
}

QString CompactJson::eventFrame(const QString &event, const QJsonObject &payload)
{
    QString out;
    // This is only a capacity guess, 64 characters for the fixed text plus 48 per member; the
    // string still grows past it if needed.
    out.reserve(64 + event.size() + 48 * payload.size());
    out += QLatin1String("{\"event\":");
    appendString(out, event);
    out += QLatin1String(",\"payload\":");
    append(out, payload);
    out += QLatin1Char('}');
    return out;
}

QString CompactJson::eventFrame(const QString &event, std::initializer_list<Field> payload)
{
    // In key order, as a QJsonObject keeps its members (plain ASCII keys compare byte by byte).
    const Field *sorted[16];
    // The pointer array has room for 16 fields, and count is clamped so that the sort and the loop
    // below stay inside it.
    Q_ASSERT(payload.size() <= std::size(sorted));
    const size_t count = std::min(payload.size(), std::size(sorted));
    std::transform(payload.begin(), payload.begin() + count, sorted, [](const Field &f) { return &f; });
    // Sorts pointers to the fields while the fields stay in the list; strcmp orders bytes, so
    // "code" and "active" come out as "active", "code".
    std::sort(sorted, sorted + count, [](const Field *a, const Field *b) { return std::strcmp(a->m_key, b->m_key) < 0; });

    QString out;
    out.reserve(64 + event.size() + 48 * int(count));
    out += QLatin1String("{\"event\":");
    appendString(out, event);
    out += QLatin1String(",\"payload\":{");
    for (size_t i = 0; i < count; ++i) {
        const Field &f = *sorted[i];
        if (i)
            out += QLatin1Char(',');
        out += QLatin1Char('"');
        out += QLatin1String(f.m_key);  // plain ASCII: nothing to escape
        out += QLatin1String("\":");
        switch (f.m_kind) {
        case Field::Text:
            // Dereferences the caller's QString, which must still be alive, since the Field stores
            // only its address.
            appendString(out, *f.m_text);
            break;
        case Field::Number:
            // The int goes out in decimal with no quotes, so -5 is written as -5.
            out += QString::number(f.m_number);
            break;
        case Field::Flag:
            out += f.m_flag ? QLatin1String("true") : QLatin1String("false");
            break;
        }
    }
    out += QLatin1String("}}");
    return out;
}

void CompactJson::append(QString &out, const QJsonObject &object)
{
    out += QLatin1Char('{');
    bool first = true;
    // Walks the members in the object's own iteration order; the first flag puts a comma before
    // every member except the first.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first)
            out += QLatin1Char(',');
        first = false;
        appendString(out, it.key());
        out += QLatin1Char(':');
        append(out, it.value());
    }
    out += QLatin1Char('}');
}

void CompactJson::append(QString &out, const QJsonArray &array)
{
    out += QLatin1Char('[');
    bool first = true;
    for (const QJsonValue &value : array) {
        if (!first)
            out += QLatin1Char(',');
        first = false;
        append(out, value);
    }
    out += QLatin1Char(']');
}

void CompactJson::append(QString &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        out += value.toBool() ? QLatin1String("true") : QLatin1String("false");
        break;
    case QJsonValue::Double: {
        // A number holds either an integer or a double; an integer is written exactly.
        const QVariant number = value.toVariant();
        // An integer held exactly comes back from toVariant as LongLong and is written with all
        // its digits. Any other number goes out in the shortest form that reads back the same, so
        // 0.1 is written as 0.1.
        if (number.typeId() == QMetaType::LongLong) {
            out += QString::number(number.toLongLong());
        } else {
            const double d = number.toDouble();
            if (std::isfinite(d))
                out += QString::number(d, 'g', QLocale::FloatingPointShortest);
            else
                out += QLatin1String("null");  // JSON has no infinity and no NaN
        }
        break;
    }
    case QJsonValue::String:
        appendString(out, value.toString());
        break;
    case QJsonValue::Array:
        append(out, value.toArray());
        break;
    case QJsonValue::Object:
        append(out, value.toObject());
        break;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += QLatin1String("null");
        break;
    }
}

void CompactJson::appendString(QString &out, QStringView text)
{
    out += QLatin1Char('"');
    // Walks raw UTF-16 units; for empty text the loop never runs and the output is "".
    const char16_t *unit = text.utf16();
    const char16_t *const end = unit + text.size();
    while (unit != end) {
        // The run of units that need no escape goes in at once.
        const char16_t *run = unit;
        // A run ends at a control character, a quote, a backslash or any surrogate unit, so that
        // surrogates are examined one at a time below.
        while (run != end && *run >= 0x20 && *run != u'"' && *run != u'\\' && (*run < 0xd800 || *run > 0xdfff))
            ++run;
        if (run != unit) {
            // Copies the whole run in one append; the next pass then starts at the unit that
            // stopped the run.
            out.append(QStringView(unit, run - unit));
            unit = run;
            continue;
        }
        const char16_t u = *unit++;
        switch (u) {
        case u'"':
            out += QLatin1String("\\\"");
            break;
        case u'\\':
            out += QLatin1String("\\\\");
            break;
        case u'\b':
            out += QLatin1String("\\b");
            break;
        case u'\f':
            out += QLatin1String("\\f");
            break;
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\r':
            out += QLatin1String("\\r");
            break;
        case u'\t':
            out += QLatin1String("\\t");
            break;
        default:
            if (u < 0x20) {
                appendEscapedUnit(out, u);
            } else if (u < 0xdc00 && unit != end && *unit >= 0xdc00 && *unit <= 0xdfff) {
                // A surrogate pair: one character outside the basic plane, written as it is.
                out += QChar(u);
                // Consumes the low surrogate as well, so that the outer loop resumes after the
                // pair.
                out += QChar(*unit++);
            } else {
                appendEscapedUnit(out, u);  // a lone surrogate
            }
        }
    }
    out += QLatin1Char('"');
}
