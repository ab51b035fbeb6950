/*
 * Delivers a scanned page strip by strip, along one of two paths chosen at the first strip. Grey,
 * lineart and RGB pages stream from sane_read through a chunk buffer, and each whole line is
 * packed into the caller's memory. A page sent as separate colour frames is first read whole into
 * a DIB, whose rows are then copied out in reverse order. Both paths advance the same count of
 * delivered rows, so calls must follow one another on one reader, and a failure ends the page for
 * good.
 */
#include "sane_strips.h"

#include "sane_page.h"

#include "platform/windows/win_api.h"
#include "sources/common/source_common.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

// Reads the sample in the machine's own byte order, so 0xABCD gives 0xAB on any host. Copying
// through memcpy keeps this valid at odd addresses.
inline unsigned char High8(const unsigned char* sample) {
    std::uint16_t value;
    std::memcpy(&value, sample, sizeof value);
    return static_cast<unsigned char>(value >> 8);
}

// The bits pass through uninverted. A last partial byte counts in full: 10 pixels take (10 + 7) /
// 8 = 2 bytes.
void CopyLineart(const unsigned char* in, unsigned char* out, int width) {
    std::memcpy(out, in, static_cast<std::size_t>(width + 7) / 8);
}
void CopyGrey8(const unsigned char* in, unsigned char* out, int width) { std::memcpy(out, in, static_cast<std::size_t>(width)); }
void PackGrey16(const unsigned char* in, unsigned char* out, int width) {
    for (int x = 0; x < width; ++x) out[x] = High8(in + 2 * x);
}
void CopyRgb8(const unsigned char* in, unsigned char* out, int width) {
    std::memcpy(out, in, static_cast<std::size_t>(width) * 3);
}
void PackRgb16(const unsigned char* in, unsigned char* out, int width) {
    for (int x = 0; x < 3 * width; ++x) out[x] = High8(in + 2 * x);
}

bool IsSingleChannel(SANE_Frame format) {
    return format == SANE_FRAME_RED || format == SANE_FRAME_GREEN || format == SANE_FRAME_BLUE;
}

}  // namespace

std::size_t StripRowBytes(const SANE_Parameters& p) {
    return (static_cast<std::size_t>(p.pixels_per_line) * static_cast<std::size_t>(ShapeOf(p).bitsPerPixel) + 7) / 8;
}

// The native DIB of a three-pass page: bottom-up, blue first, rows padded to four bytes.
struct StripReader::Gathered {
    // The block stays locked as long as this object lives, because pixels points into it.
    HGLOBAL dib = nullptr;
    const unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    ~Gathered() {
        if (dib == nullptr) return;
        GlobalUnlock(dib);
        GlobalFree(dib);
    }
};

// Single-channel formats leave pack_ null, since their rows come from the gathered DIB and never
// pass through it.
StripReader::StripReader(SANE_Handle device, const SANE_Parameters& first, int dotsPerInch)
    : device_(device), first_(first), dotsPerInch_(dotsPerInch),
      lineBytes_(static_cast<std::size_t>(std::max(first.bytes_per_line, 0))), rowBytes_(StripRowBytes(first)) {
    const bool wide = first.depth == 16;
    switch (first.format) {
    case SANE_FRAME_GRAY: pack_ = first.depth == 1 ? CopyLineart : wide ? PackGrey16 : CopyGrey8; break;
    case SANE_FRAME_RGB: pack_ = wide ? PackRgb16 : CopyRgb8; break;
    default: break;
    }
}

// Defined here, where Gathered is a complete type, as unique_ptr needs that to delete it.
StripReader::~StripReader() = default;

// Latches the failure and frees the page's memory at once; swapping with an empty vector gives up
// the capacity, which clear() would keep. The specific problem is reported just once, as later
// calls to Fill answer NoImageData.
StripOutcome StripReader::Failed(PageProblem problem, SANE_Status status) {
    failed_ = true;
    gathered_.reset();
    std::vector<unsigned char>().swap(chunk_);
    StripOutcome outcome;
    outcome.problem = problem;
    outcome.status = status;
    return outcome;
}

StripOutcome StripReader::Fill(unsigned char* out, std::size_t capacity) {
    if (failed_) return Failed(PageProblem::NoImageData);
    // A gathered page has ended_ set before its first strip, so the end is reached only when its
    // DIB is gone as well. Asking again after the last strip gives no rows and last set.
    if (ended_ && gathered_ == nullptr) {
        StripOutcome done;
        done.last = true;
        return done;
    }
    // Only whole rows count: 1000 bytes with 300-byte rows make 3. The cap keeps the result within
    // an int, and the inner max avoids a division by zero.
    const int wanted = static_cast<int>(std::min<std::size_t>(capacity / std::max<std::size_t>(rowBytes_, 1), 1 << 30));
    if (delivered_ == 0 && !ended_ && gathered_ == nullptr) {
        if (!DibRefusal(first_).empty()) return Failed(PageProblem::Unsupported);
        // Too few bytes for the announced pixels would make every row read past its input.
        const int sampleBits = first_.format == SANE_FRAME_RGB ? 3 * first_.depth : first_.depth;
        // 100 RGB pixels at 8 bits need 2400 bits, so a line of 299 bytes (2392 bits) is refused.
        // The products are formed in long long so that they cannot overflow an int.
        if (static_cast<long long>(first_.bytes_per_line) * 8 < static_cast<long long>(first_.pixels_per_line) * sampleBits) {
            return Failed(PageProblem::Unsupported);
        }
        if (IsSingleChannel(first_.format)) {
            const PageResult page = ReadPage(device_, first_, dotsPerInch_);
            if (!page.ok()) return Failed(page.problem, page.status);
            gathered_ = std::make_unique<Gathered>();
            // From here Gathered owns the block and frees it on every path.
            gathered_->dib = page.dib;
            const auto* header = static_cast<const unsigned char*>(GlobalLock(page.dib));
            std::int32_t width = 0;
            std::int32_t height = 0;
            // Width and height sit at offsets 4 and 8 of the bitmap header. The DIB's own height
            // is used, not the announced line count, which may be negative for unknown.
            std::memcpy(&width, header + 4, 4);
            std::memcpy(&height, header + 8, 4);
            gathered_->pixels = header + kDibInfoHeaderSize;
            gathered_->width = width;
            gathered_->height = height;
            gathered_->stride = DibRowBytes(width, 24);
            ended_ = true;
        }
    }
    try {
        return gathered_ != nullptr ? FillFromGathered(out, wanted) : FillFromDevice(out, wanted);
    } catch (const std::bad_alloc&) {
        return Failed(PageProblem::NoMemory);
    }
}

StripOutcome StripReader::FillFromGathered(unsigned char* out, int wanted) {
    const Gathered& page = *gathered_;
    StripOutcome outcome;
    outcome.rows = std::min(wanted, page.height - delivered_);
    for (int i = 0; i < outcome.rows; ++i) {
        // Strips run top first but the DIB is bottom-up: with 100 rows, the first one delivered is
        // row 99 in memory.
        const unsigned char* in = page.pixels + page.stride * static_cast<std::size_t>(page.height - 1 - (delivered_ + i));
        unsigned char* row = out + rowBytes_ * static_cast<std::size_t>(i);
        for (int x = 0; x < page.width; ++x, in += 3, row += 3) {
            row[0] = in[2];
            row[1] = in[1];
            row[2] = in[0];
        }
    }
    delivered_ += outcome.rows;
    outcome.last = delivered_ >= page.height;
    if (outcome.last) gathered_.reset();
    return outcome;
}

// Appends what the device has to the chunk; SANE_STATUS_GOOD once something came.
SANE_Status StripReader::ReadMore() {
    // Moves the unread tail to the front to make room; the ranges may overlap, hence memmove.
    // Callers come here with less than one whole line unread, and the chunk holds at least one
    // line, so there is always space to read into.
    if (used_ > 0) {
        std::memmove(chunk_.data(), chunk_.data() + used_, filled_ - used_);
        filled_ -= used_;
        used_ = 0;
    }
    // Allocated at the first read and kept until the page ends or fails. Lines of 2550 bytes give
    // 25 rows, or 63750 bytes; a line longer than 64 KiB gets a chunk of one row.
    if (chunk_.empty()) {
        // Whole rows near 64 KiB, as pipes and USB transfers like them.
        chunk_.resize(lineBytes_ * std::max<std::size_t>(1, (std::size_t{1} << 16) / lineBytes_));
    }
    for (;;) {
        SANE_Int got = 0;
        const auto room = static_cast<SANE_Int>(std::min<std::size_t>(chunk_.size() - filled_, 1 << 30));
        const SANE_Status status = sane_read(device_, chunk_.data() + filled_, room, &got);
        if (status != SANE_STATUS_GOOD) return status;
        if (got > 0) {
            filled_ += static_cast<std::size_t>(got);
            return SANE_STATUS_GOOD;
        }
        // A good status with no bytes means nothing has arrived yet, not the end, so the read is
        // tried again.
        AwaitData(device_);
    }
}

StripOutcome StripReader::FillFromDevice(unsigned char* out, int wanted) {
    const bool lengthKnown = first_.lines >= 0;
    StripOutcome outcome;
    // Stops at a full strip, the device's end or the announced length, whichever comes first.
    // Reads happen only when no whole line is left, so none is lost when the end arrives; a
    // partial line at the end is dropped.
    while (outcome.rows < wanted && !ended_ && !(lengthKnown && delivered_ + outcome.rows >= first_.lines)) {
        if (HasWholeLine()) {
            pack_(chunk_.data() + used_, out + rowBytes_ * static_cast<std::size_t>(outcome.rows), first_.pixels_per_line);
            used_ += lineBytes_;
            ++outcome.rows;
            continue;
        }
        const SANE_Status status = ReadMore();
        if (status == SANE_STATUS_EOF) {
            ended_ = true;
        } else if (status != SANE_STATUS_GOOD) {
            return Failed(PageProblem::Sane, status);
        }
    }
    delivered_ += outcome.rows;
    // Whether this strip is the last is known only from the device: a page of unknown length,
    // or one that ends early, says so with its end, and the strip must not wait for a next one.
    if (lengthKnown && delivered_ >= first_.lines) {
        // Rows beyond the announced length are read and dropped, so the device can finish.
        while (!ended_) {
            // Emptying the chunk before each read keeps the space free; otherwise it would fill up
            // and the read would have no room left.
            used_ = filled_ = 0;
            const SANE_Status status = ReadMore();
            if (status == SANE_STATUS_EOF) {
                ended_ = true;
            } else if (status != SANE_STATUS_GOOD) {
                return Failed(PageProblem::Sane, status);
            }
        }
    }
    // Looks ahead until another whole line or the end is seen. If a strip takes exactly the final
    // 10 rows of a page of unknown length, this read meets the end and marks that strip as last. A
    // line found instead stays in the chunk for the next call.
    while (!ended_ && !HasWholeLine()) {
        const SANE_Status status = ReadMore();
        if (status == SANE_STATUS_EOF) {
            ended_ = true;
        } else if (status != SANE_STATUS_GOOD) {
            return Failed(PageProblem::Sane, status);
        }
    }
    // Reached also when the device sent only part of a line, as no whole row was delivered.
    if (ended_ && delivered_ == 0) return Failed(PageProblem::NoImageData);
    outcome.last = ended_;
    if (outcome.last) std::vector<unsigned char>().swap(chunk_);
    return outcome;
}
