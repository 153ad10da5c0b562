// The stand-in for the platform's HID report seam: answers with what the test scripted for a path.
#include "../../platform/hidreportdescriptor.h"
#include "hidstub.h"

bool readHidCapabilityLengths(const char *path, HidReportByteLengths *lengths)
{
    return lengths && hidstub::scriptedCapabilities(path, &lengths->input, &lengths->output, &lengths->feature);
}

bool readHidReportDescriptor(const char *path, QByteArray *descriptor)
{
    return descriptor && hidstub::scriptedDescriptor(path, descriptor);
}
