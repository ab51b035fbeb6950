// What SANE's test device delivers for a set of options, read through libsane alone, and the
// picture those samples make: what every saved file must equal.
#pragma once

#include <sane/sane.h>

#include <QImage>

#include <map>
#include <string>
#include <utility>
#include <vector>

// Option name and value as text, applied in this order.
using DeviceOptions = std::vector<std::pair<std::string, std::string>>;

struct ReferenceScan {
    SANE_Status status = SANE_STATUS_GOOD;  // of the first page's start or reads
    std::vector<SANE_Parameters> frames;
    std::vector<std::vector<unsigned char>> bytes;  // per frame, as sane_read gave them

    // Each frame's samples as a picture: SANE's 1 is black, 16-bit samples keep their high byte.
    QImage Picture() const;
};

// Sets the options on the open device; false (with a gtest failure) when one is refused.
bool SetDeviceOptions(SANE_Handle device, const DeviceOptions& options);

// One page from test:0: sane_init, the options, every frame to its end, sane_exit.
ReferenceScan ReadReference(const DeviceOptions& options);
