// Any bytes as a HID report descriptor: the parser must not read outside them, and what it reports
// must be consistent (nothing for a descriptor it refuses, lengths within what a report can be).
#include "orvhidreportdescriptor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A heap block of exactly the input's size, so that a read past its end is caught.
    std::unique_ptr<unsigned char[]> block(new unsigned char[size ? size : 1]);
    if (size)
        std::memcpy(block.get(), data, size);
    const OrvHidReportDescriptor parsed(size ? block.get() : nullptr, size);
    for (auto kind : {OrvHidReportDescriptor::Input, OrvHidReportDescriptor::Output, OrvHidReportDescriptor::Feature}) {
        const int length = parsed.reportByteLength(kind);
        if (length < 0 || length > 65536 || (!parsed.isValid() && length != 0))
            std::abort();
    }
    if (!parsed.isValid() && parsed.usesReportIds())
        std::abort();
    return 0;
}
