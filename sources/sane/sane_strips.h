// One page of a SANE device handed over as the strips of a buffered memory transfer: rows top
// first, unpadded, laid out as TWAIN lays them out: lineart 1 bit per pixel, most significant
// bit first, 1 black (the bits as SANE reads them, ICAP_PIXELFLAVOR TWPF_VANILLA); grey 8 bits;
// colour 8 bits per sample in red, green, blue order. The pixels are those of the native
// transfer: sixteen-bit samples keep their high byte, bytes past a row's pixels are dropped.
// Knows nothing of any toolkit.
#pragma once

#include "sane_status.h"

#include <sane/sane.h>

#include <cstddef>
#include <memory>
#include <vector>

// The bytes of one strip row of a page with these parameters.
std::size_t StripRowBytes(const SANE_Parameters& parameters);

struct StripOutcome {
    PageProblem problem = PageProblem::None;
    SANE_Status status = SANE_STATUS_GOOD;
    int rows = 0;       // written to the strip
    bool last = false;  // the page has ended: this strip is its last
    bool ok() const { return problem == PageProblem::None; }
};

// Reads the page as its strips are asked for, so that a page of any length costs one chunk of
// rows beside the application's buffer. A three-pass device sends a page's channels one frame
// after another, so only its page is gathered whole (as its native DIB) before the first strip.
class StripReader {
public:
    // The page whose first frame sane_start has just begun, with its parameters.
    StripReader(SANE_Handle device, const SANE_Parameters& first, int dotsPerInch);
    ~StripReader();
    StripReader(const StripReader&) = delete;
    StripReader& operator=(const StripReader&) = delete;

    // Fills `out` with as many whole rows as `capacity` bytes hold. Rows beyond the announced
    // length are read and dropped; a strip is never empty unless the page is.
    StripOutcome Fill(unsigned char* out, std::size_t capacity);
    std::size_t RowBytes() const { return rowBytes_; }
    int RowsDelivered() const { return delivered_; }

private:
    struct Gathered;
    StripOutcome FillFromDevice(unsigned char* out, int wanted);
    StripOutcome FillFromGathered(unsigned char* out, int wanted);
    SANE_Status ReadMore();
    bool HasWholeLine() const { return filled_ - used_ >= lineBytes_; }
    StripOutcome Failed(PageProblem problem, SANE_Status status = SANE_STATUS_GOOD);

    SANE_Handle device_;
    SANE_Parameters first_;
    int dotsPerInch_;
    std::size_t lineBytes_;  // SANE's
    std::size_t rowBytes_;   // the strip's
    void (*pack_)(const unsigned char* in, unsigned char* out, int width) = nullptr;
    std::vector<unsigned char> chunk_;
    std::size_t filled_ = 0;
    std::size_t used_ = 0;
    int delivered_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    std::unique_ptr<Gathered> gathered_;
};
