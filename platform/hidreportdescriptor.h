// What the platform tells about the reports of a HID device, named by its hidapi path.
//
// Windows states each kind's longest report in the device's HID capabilities and keeps the raw
// report descriptor to itself; Linux's hidraw hands out the raw descriptor, from which the lengths
// are worked out. Each platform answers one of the two calls and refuses the other.
#pragma once

class QByteArray;

// Byte lengths of the longest input, output and feature report, the report-ID byte included;
// 0 for a kind the device has no report of.
struct HidReportByteLengths {
    int input = 0;
    int output = 0;
    int feature = 0;
};

// The device's HID capability lengths. False when they cannot be read, and always off Windows.
bool readHidCapabilityLengths(const char *path, HidReportByteLengths *lengths);

// The device's raw report descriptor. False when it cannot be read, and always on Windows.
bool readHidReportDescriptor(const char *path, QByteArray *descriptor);
