/*
 * Walks a HID report descriptor item by item, tracking only the global items that size fields:
 * report size, count and ID, plus Push and Pop. Each Input, Output and Feature main item adds size
 * × count bits to a running total for its kind and report ID. After the walk, the longest total of
 * each kind becomes a byte length with the report-ID byte added. Any malformed item makes parse
 * fail, and the constructor then zeroes every length and the report-ID flag.
 */
#include "orvhidreportdescriptor.h"

#include <cstdint>
#include <vector>

namespace {

// Short item prefix: bits 0-1 the data size (0, 1, 2 or 4 bytes), bits 2-3 the type, bits 4-7 the tag.
enum ItemType { MainItem = 0, GlobalItem = 1, LocalItem = 2, ReservedItem = 3 };

enum MainTag { InputTag = 0x8, OutputTag = 0x9, CollectionTag = 0xA, FeatureTag = 0xB, EndCollectionTag = 0xC };

enum GlobalTag {
    UsagePageTag = 0x0,
    LogicalMinimumTag = 0x1,
    LogicalMaximumTag = 0x2,
    PhysicalMinimumTag = 0x3,
    PhysicalMaximumTag = 0x4,
    UnitExponentTag = 0x5,
    UnitTag = 0x6,
    ReportSizeTag = 0x7,
    ReportIdTag = 0x8,
    ReportCountTag = 0x9,
    PushTag = 0xA,
    PopTag = 0xB,
};

// A long item: this prefix, one byte of data size, one byte of tag, then the data.
constexpr unsigned char kLongItemPrefix = 0xFE;

// No field is wider than this many bits.
constexpr uint32_t kMaxReportSizeBits = 256;
// The HID capabilities state a report's length in 16 bits.
constexpr uint64_t kMaxReportBytes = 65535;
// Bounds Push nesting, so a descriptor cannot grow the saved-state stack without limit.
constexpr size_t kMaxGlobalStackDepth = 16;
// Report IDs fit in one byte; index 0 holds the unnumbered reports.
constexpr int kReportIds = 256;

// The global items that decide a report's layout; pushed and popped as a whole.
struct GlobalState {
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0; // 0: no report ID declared
};

// Rounds bits up to whole bytes and adds one for the report-ID byte: 12 bits give 2 + 1 = 3. Zero
// bits still give 1, which is why the final pass skips zero totals.
uint64_t reportBytes(uint64_t bits)
{
    return (bits + 7) / 8 + 1;
}

} // namespace

// m_usesReportIds may have been set before the parse failed, so it is cleared along with the
// lengths.
OrvHidReportDescriptor::OrvHidReportDescriptor(const unsigned char *data, size_t size)
{
    m_valid = parse(data, size);
    if (!m_valid) {
        m_usesReportIds = false;
        m_lengths[Input] = m_lengths[Output] = m_lengths[Feature] = 0;
    }
}

OrvHidReportDescriptor::OrvHidReportDescriptor(const QByteArray &descriptor)
    : OrvHidReportDescriptor(reinterpret_cast<const unsigned char *>(descriptor.constData()),
                             static_cast<size_t>(descriptor.size()))
{
}

// A kind outside 0-2, for example a cast 3, returns 0 instead of reading past m_lengths.
int OrvHidReportDescriptor::reportByteLength(Kind kind) const
{
    if (kind < Input || kind > Feature)
        return 0;
    return m_lengths[kind];
}

bool OrvHidReportDescriptor::parse(const unsigned char *data, size_t size)
{
    if (!data || size == 0)
        return false;

    // Payload bits of every report, by kind and report ID.
    std::vector<uint64_t> bits(3 * kReportIds, 0);
    GlobalState global;
    std::vector<GlobalState> stack;
    size_t collectionDepth = 0;
    bool sawCollection = false;
    bool sawUnnumberedData = false;

    size_t pos = 0;
    // pos always points at the next prefix, and every branch checks the bytes that remain before
    // reading, so size - pos never wraps.
    while (pos < size) {
        const unsigned char prefix = data[pos++];
        if (prefix == kLongItemPrefix) {
            // No long item tag is defined; its data plays no part in the layout.
            if (size - pos < 2)
                return false;
            // The byte after 0xFE is the data size and the next is the tag; both are skipped, then
            // the data.
            const size_t dataSize = data[pos];
            pos += 2;
            if (size - pos < dataSize)
                return false;
            pos += dataSize;
            continue;
        }

        static const size_t dataSizes[4] = {0, 1, 2, 4};
        // Size code 3 means 4 bytes, not 3.
        const size_t dataSize = dataSizes[prefix & 0x3];
        if (size - pos < dataSize)
            return false;
        uint32_t value = 0;
        for (size_t i = 0; i < dataSize; ++i)
            value |= uint32_t(data[pos + i]) << (8 * i);
        pos += dataSize;

        const int type = (prefix >> 2) & 0x3;
        const int tag = prefix >> 4;
        switch (type) {
        case MainItem:
            switch (tag) {
            case InputTag:
            case OutputTag:
            case FeatureTag: {
                // A data item outside every collection makes the whole descriptor invalid.
                if (collectionDepth == 0)
                    return false;
                // Numbered and unnumbered reports may not mix. Here, unnumbered data after a
                // Report ID fails; a Report ID after unnumbered data fails in the ReportIdTag
                // case.
                if (global.reportId == 0) {
                    if (m_usesReportIds)
                        return false;
                    sawUnnumberedData = true;
                }
                const int kind = tag == InputTag ? Input : tag == OutputTag ? Output : Feature;
                // At most 256 * (2^32 - 1) bits per item, added to at most 65535 * 8: no overflow.
                uint64_t &total = bits[size_t(kind) * kReportIds + global.reportId];
                // Report Size 8 with Report Count 63 adds 504 bits, which is 63 payload bytes and
                // 64 with the ID byte.
                total += uint64_t(global.reportSize) * global.reportCount;
                // Checked at every item, so parsing fails at the item that takes a report past
                // 65535 bytes.
                if (reportBytes(total) > kMaxReportBytes)
                    return false;
                break;
            }
            case CollectionTag:
                ++collectionDepth;
                sawCollection = true;
                break;
            case EndCollectionTag:
                if (collectionDepth == 0)
                    return false;
                --collectionDepth;
                break;
            // Any other main tag, including the reserved ones, is rejected.
            default:
                return false;
            }
            break;

        case GlobalItem:
            switch (tag) {
            case UsagePageTag:
            case LogicalMinimumTag:
            case LogicalMaximumTag:
            case PhysicalMinimumTag:
            case PhysicalMaximumTag:
            case UnitExponentTag:
            case UnitTag:
                break;
            case ReportSizeTag:
                if (value > kMaxReportSizeBits)
                    return false;
                global.reportSize = value;
                break;
            case ReportIdTag:
                // Report ID 0 is reserved and IDs above 255 do not fit; once unnumbered data has
                // been seen, numbering cannot begin.
                if (value == 0 || value >= uint32_t(kReportIds) || sawUnnumberedData)
                    return false;
                global.reportId = value;
                m_usesReportIds = true;
                break;
            case ReportCountTag:
                global.reportCount = value;
                break;
            case PushTag:
                if (stack.size() >= kMaxGlobalStackDepth)
                    return false;
                // Push saves size, count and ID together, and Pop restores all three, the report
                // ID included.
                stack.push_back(global);
                break;
            case PopTag:
                if (stack.empty())
                    return false;
                global = stack.back();
                stack.pop_back();
                break;
            default:
                return false;
            }
            break;

        case LocalItem:
            // Usages, designators, strings and delimiters name the fields; they do not size them.
            break;

        // Item type 3 is reserved.
        default:
            return false;
        }
    }

    // A descriptor needs at least one collection, and every collection must be closed.
    if (!sawCollection || collectionDepth != 0)
        return false;

    // For each kind, takes the longest report over all IDs; zero totals are skipped, so an absent
    // kind stays 0 and not 1.
    for (int kind = Input; kind <= Feature; ++kind) {
        uint64_t longest = 0;
        for (int id = 0; id < kReportIds; ++id) {
            const uint64_t total = bits[size_t(kind) * kReportIds + size_t(id)];
            if (total > 0 && reportBytes(total) > longest)
                longest = reportBytes(total);
        }
        m_lengths[kind] = int(longest);
    }
    return true;
}
