// The protocol's frames are written without QJsonDocument; the text must be exactly what
// QJsonDocument's compact form gives for the same object, which clients and tests compare word for
// word.
#include "testsupport.h"

#include "compactjson.h"

#include <QJsonDocument>
#include <QRandomGenerator>

namespace {

// The expected text for every comparison: QJsonDocument's compact output, decoded from its UTF-8
// bytes so that it compares directly with the QString that CompactJson returns.
QString reference(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Builds the 32 code units 0x00 to 0x1F in order, so one string used as both key and value covers
// every character below space that the writer must escape.
QString everyControlCharacter()
{
    QString s;
    for (char16_t c = 0; c < 0x20; ++c)
        s += QChar(c);
    return s;
}

} // namespace

class TstCompactJson : public QObject {
    Q_OBJECT

private slots:
    // Each row is one object that sameTextAsQJsonDocument serializes twice, bare and as an event
    // payload, so the rows together cover every JSON value kind and the escaping cases.
    void sameTextAsQJsonDocument_data()
    {
        QTest::addColumn<QJsonObject>("object");
        QTest::newRow("empty") << QJsonObject();
        QTest::newRow("a device answer")
            << QJsonObject{{QStringLiteral("deviceName"), QStringLiteral("Speakers (Realtek(R) Audio)")},
                           {QStringLiteral("deviceID"), QStringLiteral("{0.0.0.00000000}.{962794af-82d8-4408-9c9c-31f9a89343ba}")},
                           {QStringLiteral("deviceVolume"), 41}};
        // A null QString key next to an empty literal value: both must print as an empty JSON
        // string, with no difference between null and empty.
        QTest::newRow("empty strings") << QJsonObject{{QString(), QString()}, {QStringLiteral("a"), QStringLiteral("")}};
        QTest::newRow("control characters") << QJsonObject{{everyControlCharacter(), everyControlCharacter()}};
        // Slash and DEL are included because whether they are escaped is settled only by what
        // QJsonDocument prints, and the writer must match that exactly.
        QTest::newRow("quotes, backslash, slash, DEL")
            << QJsonObject{{QStringLiteral("k\"\\/"), QStringLiteral("C:\\Users\\x \"y\" a/b \x7f")}};
        QTest::newRow("non-ASCII and outside the basic plane")
            << QJsonObject{{QStringLiteral("é"), QStringLiteral("Lautsprecher – €") + QString::fromUcs4(U"\U0001F3A7")}};
        // Built one QChar at a time: a high surrogate followed by 'x', a low surrogate with no
        // high one before it, and a high surrogate at the very end. The string is used as a value
        // and also as a key.
        QString lone;
        lone += QChar(0xd800);
        lone += QLatin1Char('x');
        lone += QChar(0xdc00);
        lone += QChar(0xdbff);
        QTest::newRow("lone surrogates") << QJsonObject{{QStringLiteral("s"), lone}, {lone, 1}};
        // Integers up to 64 bits, doubles with and without a fractional part, extremes of
        // magnitude, a non-terminating fraction, and infinity and NaN, which JSON cannot
        // represent, so the writer has to copy QJsonDocument's choice for them as well.
        QTest::newRow("numbers") << QJsonObject{{QStringLiteral("zero"), 0},
                                                {QStringLiteral("negative"), -42},
                                                {QStringLiteral("int max"), INT_MAX},
                                                {QStringLiteral("int min"), INT_MIN},
                                                {QStringLiteral("large"), qint64(1) << 60},
                                                {QStringLiteral("half"), 1.5},
                                                {QStringLiteral("whole double"), 3.0},
                                                {QStringLiteral("tiny"), 1e-300},
                                                {QStringLiteral("huge"), 1e300},
                                                {QStringLiteral("third"), 1.0 / 3.0},
                                                {QStringLiteral("infinite"), qInf()},
                                                {QStringLiteral("nan"), qQNaN()}};
        QTest::newRow("booleans and null")
            << QJsonObject{{QStringLiteral("t"), true}, {QStringLiteral("f"), false}, {QStringLiteral("n"), QJsonValue()}};
        // The six keys differ in case, punctuation, digit and non-ASCII, so output in insertion
        // order or in any ordering other than QJsonObject's own fails the comparison.
        QTest::newRow("key order") << QJsonObject{{QStringLiteral("b"), 1}, {QStringLiteral("B"), 2}, {QStringLiteral("_"), 3},
                                                  {QStringLiteral("a"), 4}, {QStringLiteral("é"), 5}, {QStringLiteral("1"), 6}};
        // Objects and arrays nested several levels deep, with empty containers inside arrays and
        // an array of arrays of an empty array.
        QTest::newRow("nested") << QJsonObject{
            {QStringLiteral("list"),
             QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("Chat")}, {QStringLiteral("ids"), QJsonArray{1, 2}}},
                        QJsonArray{}, QJsonObject{}, QStringLiteral("x"), false, QJsonValue()}},
            {QStringLiteral("empty"), QJsonObject{{QStringLiteral("inner"), QJsonArray{QJsonArray{QJsonArray{}}}}}}};
    }
    // The second check requires eventFrame to produce exactly the serialization of a two-key
    // object holding "event" and "payload", with the keys in the order QJsonObject gives them.
    void sameTextAsQJsonDocument()
    {
        QFETCH(QJsonObject, object);
        QCOMPARE(CompactJson::text(object), reference(object));
        const QString frame = CompactJson::eventFrame(QStringLiteral("didReceiveDeviceVolume"), object);
        QCOMPARE(frame, reference(QJsonObject{{QStringLiteral("event"), QStringLiteral("didReceiveDeviceVolume")},
                                              {QStringLiteral("payload"), object}}));
    }

    // The flat payloads of the device events, without a QJsonObject: the same text, in key order
    // whatever the order the fields are given in.
    void flatFieldsSameTextAsTheObject_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("number");
        QTest::addColumn<bool>("flag");
        QTest::newRow("device") << QStringLiteral("Speakers (Realtek(R) Audio)")
                                << QStringLiteral("{0.0.0.00000000}.{962794af-82d8-4408-9c9c-31f9a89343ba}") << 41 << true;
        QTest::newRow("empty, negative, false") << QString() << QString() << -1 << false;
        // The name carries a quote, a backslash, a newline and a trailing lone high surrogate; the
        // id is non-ASCII; INT_MIN tests the most negative int.
        QTest::newRow("escapes") << QStringLiteral("a \"b\"\\\n") + QChar(0xd800) << QStringLiteral("é€") << INT_MIN << true;
    }
    void flatFieldsSameTextAsTheObject()
    {
        QFETCH(QString, name);
        QFETCH(QString, id);
        QFETCH(int, number);
        QFETCH(bool, flag);
        // The reference is built through QJsonObject, which sorts the keys itself, so the expected
        // text does not depend on the order of the fields.
        const QJsonObject object{{QStringLiteral("deviceName"), name},
                                 {QStringLiteral("deviceID"), id},
                                 {QStringLiteral("deviceMute"), flag},
                                 {QStringLiteral("deviceVolume"), number}};
        const QString expected = reference(
            QJsonObject{{QStringLiteral("event"), QStringLiteral("deviceControlChanged")}, {QStringLiteral("payload"), object}});
        QCOMPARE(CompactJson::eventFrame(QStringLiteral("deviceControlChanged"),
                                         {{"deviceName", name}, {"deviceID", id}, {"deviceMute", flag}, {"deviceVolume", number}}),
                 expected);
        // The same four fields in reverse order must still give the identical text.
        QCOMPARE(CompactJson::eventFrame(QStringLiteral("deviceControlChanged"),
                                         {{"deviceVolume", number}, {"deviceMute", flag}, {"deviceID", id}, {"deviceName", name}}),
                 expected);
        // The explicit initializer_list type selects the Field overload for an empty list, which
        // must give an empty payload object.
        QCOMPARE(CompactJson::eventFrame(QStringLiteral("x"), std::initializer_list<CompactJson::Field>{}),
                 reference(QJsonObject{{QStringLiteral("event"), QStringLiteral("x")}, {QStringLiteral("payload"), QJsonObject()}}));
    }

    // Strings of random UTF-16 units, lone surrogates, control characters and quotes included.
    void randomStrings()
    {
        // A fixed seed makes every run draw the same 2000 strings, so a failing round can be
        // reproduced.
        QRandomGenerator random(20261216);
        for (int round = 0; round < 2000; ++round) {
            QString s;
            // Lengths range from 0 to 23, so empty strings are among the cases.
            const int length = int(random.bounded(24));
            for (int i = 0; i < length; ++i) {
                // Four equally likely kinds of unit: ASCII including control characters, any code
                // unit in the surrogate range 0xD800 to 0xDFFF (high or low), any BMP code unit,
                // or a quote followed by a backslash.
                switch (random.bounded(4)) {
                case 0:
                    s += QChar(char16_t(random.bounded(0x80)));
                    break;
                case 1:
                    s += QChar(char16_t(0xd800 + random.bounded(0x800)));
                    break;
                case 2:
                    s += QChar(char16_t(random.bounded(0x10000)));
                    break;
                default:
                    s += QLatin1String("\"\\");
                }
            }
            // The string is used as a key and as a value so that both escaping paths are compared.
            const QJsonObject object{{s, s}, {QStringLiteral("event"), s}};
            QCOMPARE(CompactJson::text(object), reference(object));
        }
    }
};

LUMEKO_TEST_MAIN(TstCompactJson)
#include "tst_compactjson.moc"
