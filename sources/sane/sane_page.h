// One page from a SANE device as the packed DIB of a native transfer: BITMAPINFOHEADER,
// colour table, rows bottom-up and padded to four bytes. Knows nothing of any toolkit.
#pragma once

#include "sane_status.h"

#include "platform/windows/win_types.h"
#include "sources/common/source_common.h"

#include <sane/sane.h>

#include <cstddef>
#include <string>

// Why the frames that the parameters announce cannot become a DIB; empty when they can.
std::string DibRefusal(const SANE_Parameters& parameters);

// The DIB that a page with these parameters becomes.
struct DibShape {
    int bitsPerPixel;     // 1, 8 or 24
    int samplesPerPixel;  // 1 or 3
    int bitsPerSample;    // 1 or 8
};
DibShape ShapeOf(const SANE_Parameters& parameters);

struct PageResult {
    HGLOBAL dib = nullptr;  // the caller's to hand over or free
    PageProblem problem = PageProblem::None;
    SANE_Status status = SANE_STATUS_GOOD;
    int rows = 0;  // the page's true length
    bool ok() const { return dib != nullptr; }
};

// Reads every frame of the page whose first frame sane_start has just begun, whose parameters
// are given, starting the later frames of a three-pass device itself. On any failure nothing
// is kept: what was read is freed. The caller cancels the device when the result is not ok.
PageResult ReadPage(SANE_Handle device, const SANE_Parameters& first, int dotsPerInch);

// Nothing to read yet from a device in non-blocking mode: waits for it (at most a tenth of a
// second) rather than spin; the native page and the memory strips read alike.
void AwaitData(SANE_Handle device);
