// A HID report descriptor, read for the lengths of the reports that it declares.
#pragma once

#include <QByteArray>

#include <cstddef>

class OrvHidReportDescriptor {
public:
    enum Kind { Input = 0, Output = 1, Feature = 2 };

    // Parses size bytes at data. A descriptor that is malformed anywhere (a truncated item, a reserved
    // item, an absurd report size, a report longer than 65535 bytes, report IDs out of range or mixed
    // with unnumbered reports, unbalanced collections or pushes) is not valid and declares no report.
    OrvHidReportDescriptor(const unsigned char *data, size_t size);
    explicit OrvHidReportDescriptor(const QByteArray &descriptor);

    bool isValid() const { return m_valid; }
    bool usesReportIds() const { return m_usesReportIds; }

    // The longest report of that kind in bytes, counted as the HID capabilities count it: the payload
    // rounded up to whole bytes plus the report-ID byte (a zero byte when the device numbers no
    // reports). 0 when the descriptor declares no report of that kind or is not valid.
    int reportByteLength(Kind kind) const;

private:
    bool parse(const unsigned char *data, size_t size);

    bool m_valid = false;
    bool m_usesReportIds = false;
    int m_lengths[3] = {0, 0, 0};
};
