// Report lengths from HID report descriptors: descriptors of common devices, limits, malformed input
// (which must be refused without reading past the end), and the platform's descriptor reader on Linux.
#include "testsupport.h"

#include "hidreportdescriptor.h"
#include "hidstub.h"
#include "orvgeneraldevice.h"
#include "orvhidreportdescriptor.h"

#include <QTemporaryFile>

#include <memory>

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Boot keyboard: modifier byte, reserved byte, six key codes in; five LEDs and padding out.
const char *const kKeyboard =
    "05 01 09 06 A1 01"
    " 05 07 19 E0 29 E7 15 00 25 01 75 01 95 08 81 02" // modifiers, 8 bits
    " 95 01 75 08 81 01"                               // reserved, 8 bits
    " 95 05 75 01 05 08 19 01 29 05 91 02"             // LEDs, 5 bits out
    " 95 01 75 03 91 01"                               // padding, 3 bits out
    " 95 06 75 08 15 00 25 65 05 07 19 00 29 65 81 00" // key codes, 48 bits
    " C0";

// Mouse behind report ID 1: five buttons, padding, 16-bit X and Y, 8-bit wheel.
const char *const kMouse =
    "05 01 09 02 A1 01 85 01 09 01 A1 00"
    " 05 09 19 01 29 05 15 00 25 01 95 05 75 01 81 02"
    " 95 01 75 03 81 01"
    " 05 01 09 30 09 31 16 01 80 26 FF 7F 75 10 95 02 81 06"
    " 09 38 15 81 25 7F 75 08 95 01 81 06"
    " C0 C0";

// Gamepad: 16 buttons, a hat switch described between Push and Pop, padding that relies on the
// popped one-bit report size, four 8-bit axes, and a two-byte rumble output.
const char *const kGamepad =
    "05 01 09 05 A1 01"
    " 05 09 19 01 29 10 15 00 25 01 75 01 95 10 81 02"
    " A4"
    " 05 01 09 39 15 00 25 07 35 00 46 3B 01 65 14 75 04 95 01 81 42"
    " B4"
    " 95 04 81 03"
    " 05 01 09 30 09 31 09 32 09 35 15 00 26 FF 00 75 08 95 04 81 02"
    " 06 00 FF 09 01 15 00 26 FF 00 75 08 95 02 91 02"
    " C0";

// Vendor device with four report IDs; report 1's input is split over two items in two collections.
const char *const kVendorReportIds =
    "06 00 FF 09 01 A1 01"
    " 15 00 26 FF 00 75 08"
    " 85 01 95 20 09 02 81 02"          // ID 1 in, 32 bytes
    " 85 02 95 20 09 03 81 02"          // ID 2 in, 32 bytes
    " 85 01 95 40 09 04 91 02"          // ID 1 out, 64 bytes
    " A1 02 85 01 95 20 09 05 81 02 C0" // ID 1 in, 32 more bytes
    " 85 03 96 FF 00 09 06 B1 02"       // ID 3 feature, 255 bytes
    " 85 04 95 07 09 07 B1 02"          // ID 4 feature, 7 bytes
    " C0";

// The same, with long items (skipped whole) in between.
const char *const kVendorLongItems =
    "06 00 FF 09 01 A1 01 FE 03 F0 01 02 03"
    " 15 00 26 FF 00 75 08"
    " 85 01 95 20 09 02 81 02"
    " 85 02 95 20 09 03 81 02 FE 00 F1"
    " 85 01 95 40 09 04 91 02"
    " A1 02 85 01 95 20 09 05 81 02 C0"
    " 85 03 96 FF 00 09 06 B1 02"
    " 85 04 95 07 09 07 B1 02"
    " C0";

// Raw HID: 64-byte input, output and feature reports without report IDs.
const char *const kRawHid =
    "06 00 FF 09 01 A1 01 15 00 26 FF 00 75 08"
    " 95 40 09 01 81 02 95 40 09 01 91 02 95 40 09 01 B1 02 C0";

// Parses from a heap block of exactly the descriptor's size, so that a read past its end is caught.
OrvHidReportDescriptor parseExact(const QByteArray &bytes)
{
    const size_t size = size_t(bytes.size());
    std::unique_ptr<unsigned char[]> block(new unsigned char[size ? size : 1]);
    std::memcpy(block.get(), bytes.constData(), size);
    return OrvHidReportDescriptor(size ? block.get() : nullptr, size);
}

QList<QByteArray> validDescriptors()
{
    return {hex(kKeyboard), hex(kMouse), hex(kGamepad), hex(kVendorReportIds), hex(kVendorLongItems), hex(kRawHid)};
}

} // namespace

class TstOrvHidReportDescriptor : public QObject {
    Q_OBJECT

private slots:
    void init() { hidstub::reset(); }

    void lengthsOfRealDevices_data()
    {
        QTest::addColumn<QByteArray>("descriptor");
        QTest::addColumn<bool>("reportIds");
        QTest::addColumn<int>("input");
        QTest::addColumn<int>("output");
        QTest::addColumn<int>("feature");
        // Byte lengths as the HID capabilities count them: payload plus the report-ID byte.
        QTest::newRow("boot keyboard") << hex(kKeyboard) << false << 9 << 2 << 0;
        QTest::newRow("mouse with report ID") << hex(kMouse) << true << 7 << 0 << 0;
        QTest::newRow("gamepad with push and pop") << hex(kGamepad) << false << 8 << 3 << 0;
        QTest::newRow("vendor, several report IDs") << hex(kVendorReportIds) << true << 65 << 65 << 256;
        QTest::newRow("vendor with long items") << hex(kVendorLongItems) << true << 65 << 65 << 256;
        QTest::newRow("raw HID, 64-byte reports") << hex(kRawHid) << false << 65 << 65 << 65;
        // Limits: a 256-bit field, and a report of exactly 65535 bytes.
        QTest::newRow("widest field") << hex("06 00 FF 09 01 A1 01 76 00 01 95 01 81 02 C0") << false << 33 << 0 << 0;
        QTest::newRow("longest report") << hex("06 00 FF 09 01 A1 01 75 08 96 FE FF B1 02 C0") << false << 0 << 0
                                        << 65535;
        // Bits are rounded up to whole bytes; a report of no bits is no report.
        QTest::newRow("odd bits round up") << hex("06 00 FF 09 01 A1 01 75 01 95 09 81 02 C0") << false << 3 << 0 << 0;
        QTest::newRow("zero count") << hex("06 00 FF 09 01 A1 01 75 08 95 00 81 02 95 04 91 02 C0") << false << 0 << 5
                                    << 0;
        QTest::newRow("collection only") << hex("06 00 FF 09 01 A1 01 C0") << false << 0 << 0 << 0;
    }
    void lengthsOfRealDevices()
    {
        QFETCH(QByteArray, descriptor);
        QFETCH(bool, reportIds);
        QFETCH(int, input);
        QFETCH(int, output);
        QFETCH(int, feature);
        const OrvHidReportDescriptor parsed = parseExact(descriptor);
        QVERIFY(parsed.isValid());
        QCOMPARE(parsed.usesReportIds(), reportIds);
        QCOMPARE(parsed.reportByteLength(OrvHidReportDescriptor::Input), input);
        QCOMPARE(parsed.reportByteLength(OrvHidReportDescriptor::Output), output);
        QCOMPARE(parsed.reportByteLength(OrvHidReportDescriptor::Feature), feature);
        // The QByteArray form reads the same.
        QCOMPARE(OrvHidReportDescriptor(descriptor).reportByteLength(OrvHidReportDescriptor::Input), input);
    }

    void malformedDescriptorsAreRefused_data()
    {
        QTest::addColumn<QByteArray>("descriptor");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("truncated one-byte item") << hex("05 01 09");
        QTest::newRow("truncated four-byte item") << hex("05 01 09 06 A1 01 27 FF FF");
        QTest::newRow("truncated long item header") << hex("05 01 A1 01 FE 04");
        QTest::newRow("truncated long item data") << hex("05 01 A1 01 FE 04 F0 01 02 C0");
        QTest::newRow("report size 257 bits") << hex("06 00 FF 09 01 A1 01 76 01 01 95 01 81 02 C0");
        QTest::newRow("report size 65536 bits") << hex("06 00 FF 09 01 A1 01 77 00 00 01 00 95 01 81 02 C0");
        QTest::newRow("report count 2^32-1") << hex("06 00 FF 09 01 A1 01 75 08 97 FF FF FF FF 81 02 C0");
        QTest::newRow("widest field, largest count") << hex("06 00 FF 09 01 A1 01 76 00 01 97 FF FF FF FF 81 02 C0");
        QTest::newRow("report of 65536 bytes") << hex("06 00 FF 09 01 A1 01 75 08 96 FF FF B1 02 C0");
        QTest::newRow("report too long over two items")
            << hex("06 00 FF 09 01 A1 01 75 08 96 40 9C 81 02 C0 A1 01 81 02 C0");
        QTest::newRow("report ID 0") << hex("06 00 FF 09 01 A1 01 85 00 75 08 95 01 81 02 C0");
        QTest::newRow("report ID 256") << hex("06 00 FF 09 01 A1 01 86 00 01 75 08 95 01 81 02 C0");
        QTest::newRow("data before the first report ID") << hex("06 00 FF 09 01 A1 01 75 08 95 01 81 02 85 01 81 02 C0");
        QTest::newRow("unnumbered data after a pop")
            << hex("06 00 FF 09 01 A1 01 75 08 95 01 A4 85 01 81 02 B4 81 02 C0");
        QTest::newRow("pop without push") << hex("05 01 A1 01 B4 C0");
        QTest::newRow("push stack overflow") << (hex("05 01 A1 01") + QByteArray(17, char(0xA4)) + hex("C0"));
        QTest::newRow("end collection without collection") << hex("C0");
        QTest::newRow("unclosed collection") << hex("06 00 FF 09 01 A1 01 75 08 95 01 81 02");
        QTest::newRow("data outside any collection") << hex("75 08 95 01 81 02 A1 01 C0");
        QTest::newRow("no collection") << hex("05 01 09 06");
        QTest::newRow("reserved item type") << hex("05 01 A1 01 0C C0");
        QTest::newRow("reserved main item") << hex("05 01 A1 01 D0 C0");
        QTest::newRow("reserved global item") << hex("05 01 A1 01 C4 C0");
    }
    void malformedDescriptorsAreRefused()
    {
        QFETCH(QByteArray, descriptor);
        const OrvHidReportDescriptor parsed = parseExact(descriptor);
        QVERIFY(!parsed.isValid());
        QVERIFY(!parsed.usesReportIds());
        for (auto kind : {OrvHidReportDescriptor::Input, OrvHidReportDescriptor::Output, OrvHidReportDescriptor::Feature})
            QCOMPARE(parsed.reportByteLength(kind), 0);
    }

    void everyTruncationIsRefused()
    {
        // Each descriptor closes its top collection with its last byte, so every shorter piece of it
        // is either cut inside an item or leaves a collection open.
        for (const QByteArray &descriptor : validDescriptors()) {
            for (int size = 0; size < descriptor.size(); ++size) {
                QVERIFY2(!parseExact(descriptor.left(size)).isValid(),
                         qPrintable(QStringLiteral("%1 of %2").arg(size).arg(QString::fromLatin1(descriptor.toHex(' ')))));
            }
        }
    }

    void alteredBytesNeverReadPastTheEnd()
    {
        // Every byte in turn replaced by prefixes that change the item layout; under the sanitizers
        // any read beyond the block fails the test, and a valid result stays within the limits.
        const unsigned char replacements[] = {0x00, 0x03, 0x27, 0x77, 0x96, 0x97, 0xA4, 0xB4, 0xC0, 0xFE, 0xFF};
        for (const QByteArray &descriptor : validDescriptors()) {
            for (int i = 0; i < descriptor.size(); ++i) {
                for (unsigned char value : replacements) {
                    QByteArray altered = descriptor;
                    altered[i] = char(value);
                    const OrvHidReportDescriptor parsed = parseExact(altered);
                    for (auto kind :
                         {OrvHidReportDescriptor::Input, OrvHidReportDescriptor::Output, OrvHidReportDescriptor::Feature}) {
                        const int length = parsed.reportByteLength(kind);
                        QVERIFY(length >= 0 && length <= 65535);
                        QVERIFY(parsed.isValid() || length == 0);
                    }
                }
            }
        }
    }

    void platformReaderRefusesWhatIsNoHidrawNode()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(hex(kRawHid));
        file.flush();
        const QByteArray regularFile = QFile::encodeName(file.fileName());
        for (const QByteArray &path : {QByteArray("/nonexistent/hidraw0"), QByteArray("/dev/null"), regularFile}) {
            QByteArray descriptor("untouched");
            QVERIFY(!readHidReportDescriptor(path.constData(), &descriptor));
            QCOMPARE(descriptor, QByteArray("untouched"));
            HidReportByteLengths lengths;
            QVERIFY(!readHidCapabilityLengths(path.constData(), &lengths)); // a Windows-only answer
        }
        QByteArray descriptor;
        QVERIFY(!readHidReportDescriptor(nullptr, &descriptor));
        QVERIFY(!readHidReportDescriptor("/dev/null", nullptr));
    }

    void exportedLengthsWithoutReadableReports()
    {
        QCOMPARE(hid_get_input_report_lenght(nullptr), -1);
        QCOMPARE(hid_get_output_report_lenght(nullptr), -1);
        QCOMPARE(hid_get_feature_report_lenght(nullptr), -1);
        // A handle whose path is no hidraw node: the platform reader gives nothing.
        hidstub::Device device;
        device.path = "/dev/null";
        hidstub::addDevice(device);
        hid_device *handle = hid_open_path("/dev/null");
        QVERIFY(handle);
        QCOMPARE(hid_get_input_report_lenght(handle), -1);
        QCOMPARE(hid_get_output_report_lenght(handle), -1);
        QCOMPARE(hid_get_feature_report_lenght(handle), -1);
        hid_close(handle);
    }
};

LUMEKO_TEST_MAIN(TstOrvHidReportDescriptor)
#include "tst_orvhidreportdescriptor.moc"
