#include "sane_page.h"

#include "platform/windows/win_api.h"

#include <sys/select.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace {

// biSizeImage is 32 bits wide: a page beyond it has no DIB form.
constexpr std::size_t kLargestImage = 0xFFFFFFFFu - 2048;

bool IsSingleChannel(SANE_Frame format) {
    return format == SANE_FRAME_RED || format == SANE_FRAME_GREEN || format == SANE_FRAME_BLUE;
}

// Where a channel lands in a DIB pixel, which keeps blue first.
int BgrOffset(SANE_Frame format) {
    switch (format) {
    case SANE_FRAME_RED: return 2;
    case SANE_FRAME_GREEN: return 1;
    default: return 0;
    }
}

// Sixteen-bit samples come in the machine's byte order; the high byte is kept, which maps
// 0..65535 onto 0..255 exactly as a display would truncate it.
inline unsigned char High8(const unsigned char* sample) {
    std::uint16_t value;
    std::memcpy(&value, sample, sizeof value);
    return static_cast<unsigned char>(value >> 8);
}

std::size_t TableBytes(int bitsPerPixel) { return bitsPerPixel <= 8 ? (std::size_t{4} << bitsPerPixel) : 0; }

void WriteHeader(unsigned char* block, int width, int height, int bitsPerPixel, int dotsPerInch) {
    unsigned char* table =
        WriteDibInfoHeader(block, width, height, bitsPerPixel,
                           static_cast<std::uint32_t>(DibRowBytes(width, bitsPerPixel) * height), dotsPerInch);
    if (bitsPerPixel == 1) {
        // SANE's lineart has 1 for black: index 0 is white and 1 black, so the bits stay as read.
        const unsigned char entries[8] = {255, 255, 255, 0, 0, 0, 0, 0};
        std::memcpy(table, entries, sizeof entries);
    } else if (bitsPerPixel == 8) {
        WriteGreyTable(table, 256);
    }
}

// A page whose length is known goes straight into its block, bottom row first; one whose
// length is not is gathered top-down, and the block is made once the page has ended.
class PageBuffer {
public:
    PageBuffer(int width, int lines, int bitsPerPixel, int dotsPerInch)
        : width_(width), lines_(lines), bits_(bitsPerPixel), dpi_(dotsPerInch),
          stride_(DibRowBytes(width, bitsPerPixel)), pixelsAt_(kDibInfoHeaderSize + TableBytes(bitsPerPixel)) {}
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer() {
        if (block_ != nullptr) {
            GlobalUnlock(block_);
            GlobalFree(block_);
        }
    }

    bool Begin() {
        if (lines_ < 0) return true;
        if (stride_ * static_cast<std::size_t>(lines_) > kLargestImage) return false;
        block_ = GlobalAlloc(GHND, pixelsAt_ + stride_ * static_cast<std::size_t>(lines_));
        if (block_ == nullptr) return false;
        data_ = static_cast<unsigned char*>(GlobalLock(block_));
        return data_ != nullptr;
    }

    // Row y of the page, top first; null past the announced length.
    unsigned char* Row(int y) {
        if (lines_ >= 0) {
            if (y >= lines_) return nullptr;
            return data_ + pixelsAt_ + stride_ * static_cast<std::size_t>(lines_ - 1 - y);
        }
        const std::size_t needed = stride_ * (static_cast<std::size_t>(y) + 1);
        if (needed > kLargestImage) {
            tooLarge_ = true;
            return nullptr;
        }
        if (gathered_.size() < needed) gathered_.resize(needed, 0);
        return gathered_.data() + stride_ * static_cast<std::size_t>(y);
    }

    // Hands over the block for `rows` rows, or null when memory runs out.
    HGLOBAL Finish(int rows) {
        if (tooLarge_) return nullptr;
        if (lines_ < 0) {
            block_ = GlobalAlloc(GHND, pixelsAt_ + stride_ * static_cast<std::size_t>(rows));
            if (block_ == nullptr) return nullptr;
            data_ = static_cast<unsigned char*>(GlobalLock(block_));
            if (data_ == nullptr) return nullptr;
            for (int y = 0; y < rows; ++y) {
                std::memcpy(data_ + pixelsAt_ + stride_ * static_cast<std::size_t>(rows - 1 - y),
                            gathered_.data() + stride_ * static_cast<std::size_t>(y), stride_);
            }
            std::vector<unsigned char>().swap(gathered_);
        } else if (rows < lines_) {
            // A page that ended early keeps what came, at the bottom of the block.
            std::memmove(data_ + pixelsAt_, data_ + pixelsAt_ + stride_ * static_cast<std::size_t>(lines_ - rows),
                         stride_ * static_cast<std::size_t>(rows));
        }
        WriteHeader(data_, width_, rows, bits_, dpi_);
        GlobalUnlock(block_);
        HGLOBAL done = block_;
        block_ = nullptr;
        return done;
    }

private:
    int width_;
    int lines_;
    int bits_;
    int dpi_;
    std::size_t stride_;
    std::size_t pixelsAt_;
    HGLOBAL block_ = nullptr;
    unsigned char* data_ = nullptr;
    std::vector<unsigned char> gathered_;
    bool tooLarge_ = false;
};

// One row of SANE samples into one DIB row; chosen once per frame, so that the loops that run
// for every pixel carry no decisions.
using RowPacker = void (*)(const unsigned char* in, unsigned char* out, int width, int channel);

void PackLineart(const unsigned char* in, unsigned char* out, int width, int) {
    std::memcpy(out, in, static_cast<std::size_t>(width + 7) / 8);
}
void PackGrey8(const unsigned char* in, unsigned char* out, int width, int) {
    std::memcpy(out, in, static_cast<std::size_t>(width));
}
void PackGrey16(const unsigned char* in, unsigned char* out, int width, int) {
    for (int x = 0; x < width; ++x) out[x] = High8(in + 2 * x);
}
void PackRgb8(const unsigned char* in, unsigned char* out, int width, int) {
    for (int x = 0; x < width; ++x, in += 3, out += 3) {
        const unsigned char red = in[0];
        out[1] = in[1];
        out[0] = in[2];
        out[2] = red;
    }
}
void PackRgb16(const unsigned char* in, unsigned char* out, int width, int) {
    for (int x = 0; x < width; ++x, in += 6, out += 3) {
        out[0] = High8(in + 4);
        out[1] = High8(in + 2);
        out[2] = High8(in);
    }
}
void PackChannel8(const unsigned char* in, unsigned char* out, int width, int channel) {
    out += channel;
    for (int x = 0; x < width; ++x, out += 3) *out = in[x];
}
void PackChannel16(const unsigned char* in, unsigned char* out, int width, int channel) {
    out += channel;
    for (int x = 0; x < width; ++x, out += 3) *out = High8(in + 2 * x);
}

RowPacker PackerFor(const SANE_Parameters& frame) {
    const bool wide = frame.depth == 16;
    switch (frame.format) {
    case SANE_FRAME_GRAY: return frame.depth == 1 ? PackLineart : wide ? PackGrey16 : PackGrey8;
    case SANE_FRAME_RGB: return wide ? PackRgb16 : PackRgb8;
    default: return wide ? PackChannel16 : PackChannel8;
    }
}

struct FrameOutcome {
    SANE_Status status;  // SANE_STATUS_EOF when the frame ended as it should
    int rows;
};

// Reads in chunks of whole rows near 64 KiB, as pipes and USB transfers like them: one call per
// row would cost a round trip to the device's reader for every row.
FrameOutcome ReadFrame(SANE_Handle device, const SANE_Parameters& frame, PageBuffer& page,
                       std::vector<unsigned char>& rows) {
    const auto lineBytes = static_cast<std::size_t>(frame.bytes_per_line);
    const RowPacker pack = PackerFor(frame);
    const int channel = BgrOffset(frame.format);
    rows.resize(lineBytes * std::max<std::size_t>(1, (std::size_t{1} << 16) / lineBytes));
    std::size_t filled = 0;
    int count = 0;
    for (;;) {
        SANE_Int got = 0;
        const auto wanted = static_cast<SANE_Int>(std::min<std::size_t>(rows.size() - filled, 1 << 30));
        const SANE_Status status = sane_read(device, rows.data() + filled, wanted, &got);
        if (status != SANE_STATUS_GOOD) return {status, count};
        if (got <= 0) {
            AwaitData(device);
            continue;
        }
        filled += static_cast<std::size_t>(got);
        std::size_t used = 0;
        for (; filled - used >= lineBytes; used += lineBytes) {
            // Rows beyond the announced length are read and dropped, so the device can finish.
            if (unsigned char* out = page.Row(count)) {
                pack(rows.data() + used, out, frame.pixels_per_line, channel);
                ++count;
            }
        }
        if (used > 0) {
            std::memmove(rows.data(), rows.data() + used, filled - used);
            filled -= used;
        }
    }
}

bool SameGeometry(const SANE_Parameters& a, const SANE_Parameters& b) {
    return a.pixels_per_line == b.pixels_per_line && a.lines == b.lines && a.depth == b.depth &&
           a.bytes_per_line == b.bytes_per_line && IsSingleChannel(b.format);
}

}  // namespace

std::string DibRefusal(const SANE_Parameters& p) {
    if (p.pixels_per_line <= 0) return "the device reports a page without width";
    if (p.bytes_per_line <= 0) return "the device reports rows without bytes";
    switch (p.format) {
    case SANE_FRAME_GRAY:
        if (p.depth == 1 || p.depth == 8 || p.depth == 16) return {};
        break;
    case SANE_FRAME_RGB:
    case SANE_FRAME_RED:
    case SANE_FRAME_GREEN:
    case SANE_FRAME_BLUE:
        if (p.depth == 8 || p.depth == 16) return {};
        if (p.depth == 1) return "colour at 1 bit per sample has no bitmap form: choose a depth of 8 or 16, or Gray";
        break;
    default: return "the device uses a frame format that no bitmap can hold";
    }
    return "a depth of " + std::to_string(p.depth) + " bits per sample has no bitmap form";
}

DibShape ShapeOf(const SANE_Parameters& p) {
    if (p.format == SANE_FRAME_GRAY) return p.depth == 1 ? DibShape{1, 1, 1} : DibShape{8, 1, 8};
    return {24, 3, 8};
}


PageResult ReadPage(SANE_Handle device, const SANE_Parameters& first, int dotsPerInch) {
    PageResult result;
    if (!DibRefusal(first).empty()) {
        result.problem = PageProblem::Unsupported;
        return result;
    }
    // Too few bytes for the announced pixels would make every row read past its input.
    const int sampleBits = first.format == SANE_FRAME_RGB ? 3 * first.depth : first.depth;
    if (static_cast<long long>(first.bytes_per_line) * 8 < static_cast<long long>(first.pixels_per_line) * sampleBits) {
        result.problem = PageProblem::Unsupported;
        return result;
    }
    const DibShape shape = ShapeOf(first);
    try {
        PageBuffer page(first.pixels_per_line, first.lines, shape.bitsPerPixel, dotsPerInch);
        if (!page.Begin()) {
            result.problem = PageProblem::NoMemory;
            return result;
        }
        std::vector<unsigned char> chunk;
        SANE_Parameters frame = first;
        int rows = 0;
        for (;;) {
            const FrameOutcome outcome = ReadFrame(device, frame, page, chunk);
            if (outcome.status != SANE_STATUS_EOF) {
                result.problem = PageProblem::Sane;
                result.status = outcome.status;
                return result;
            }
            rows = std::max(rows, outcome.rows);
            if (frame.last_frame || !IsSingleChannel(frame.format)) break;
            const SANE_Status started = sane_start(device);
            if (started != SANE_STATUS_GOOD) {
                result.problem = PageProblem::Sane;
                result.status = started;
                return result;
            }
            SANE_Parameters next{};
            sane_get_parameters(device, &next);
            if (!SameGeometry(first, next)) {
                result.problem = PageProblem::FramesDisagree;
                return result;
            }
            frame = next;
        }
        if (rows == 0) {
            result.problem = PageProblem::NoImageData;
            return result;
        }
        result.dib = page.Finish(rows);
        result.rows = rows;
        if (result.dib == nullptr) result.problem = PageProblem::NoMemory;
    } catch (const std::bad_alloc&) {
        result.problem = PageProblem::NoMemory;
    }
    return result;
}

// Nothing to read yet from a device in non-blocking mode: wait for it rather than spin.
void AwaitData(SANE_Handle device) {
    SANE_Int fd = -1;
    if (sane_get_select_fd(device, &fd) == SANE_STATUS_GOOD && fd >= 0 && fd < FD_SETSIZE) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval timeout{0, 100000};
        select(fd + 1, &readable, nullptr, nullptr, &timeout);
        return;
    }
    timeval pause{0, 1000};
    select(0, nullptr, nullptr, nullptr, &pause);
}
