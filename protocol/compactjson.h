// JSON text in the compact form that QJsonDocument writes, built straight into a QString: the frames
// the protocol server sends are text frames, and going through QJsonDocument meant building an
// envelope object, writing UTF-8 and decoding it again for every frame.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringView>

#include <initializer_list>

class CompactJson {
public:
    // One member of a flat payload: a string, an integer or a boolean under a plain ASCII key. The
    // text is referred to, not copied: a field lives only as long as the full expression it is in.
    class Field {
    public:
        Field(const char *key, const QString &text) : m_key(key), m_kind(Text), m_text(&text) {}
        Field(const char *key, int number) : m_key(key), m_kind(Number), m_number(number) {}
        Field(const char *key, bool flag) : m_key(key), m_kind(Flag), m_flag(flag) {}
        Field(const char *key, const char *text) = delete;  // would otherwise become a boolean

    private:
        friend class CompactJson;
        enum Kind { Text, Number, Flag };
        const char *m_key;
        Kind m_kind;
        const QString *m_text = nullptr;
        int m_number = 0;
        bool m_flag = false;
    };

    // The same text as QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)).
    static QString text(const QJsonObject &object);

    // {"event":<event>,"payload":<payload>}, as the envelope object with those two members is written.
    static QString eventFrame(const QString &event, const QJsonObject &payload);
    // The same text as for the QJsonObject of these fields, without building it. Keys are distinct.
    static QString eventFrame(const QString &event, std::initializer_list<Field> payload);

    static void append(QString &out, const QJsonObject &object);
    static void append(QString &out, const QJsonArray &array);
    static void append(QString &out, const QJsonValue &value);
    // A string in double quotes: '"', '\\' and control characters escaped, and a lone surrogate
    // written as \uXXXX; everything else as it is.
    static void appendString(QString &out, QStringView text);
};
