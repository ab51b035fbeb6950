/*
 * Turns the strips of a memory transfer into an uncompressed BMP file without holding the page in
 * memory. Begin comes first, because it fixes the stride, pixel offset and known or unknown length
 * that the later calls compute with. Write then checks a strip and places its rows, and Finish
 * compares the pixel count with the page, closes the part file and renames it. Rows of a page of
 * known length go straight to their bottom-up places; otherwise they are stored top-down, and
 * Finish turns them over and writes the headers last. A returned problem ends the page, and
 * Abandon decides what stays on disk.
 */
#include "imaging/strip_file.h"
#include "imaging/little_endian.h"

#include "protocol/twain_names.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace {

constexpr std::uint64_t fileHeaderSize = 14;
constexpr std::uint64_t infoHeaderSize = 40;
// The file size field in the BMP header has 32 bits, so no page may grow past this.
constexpr std::uint64_t largestFileSize = 0xFFFFFFFFu;

// Takes a 64-bit offset because a page may approach 4 GiB, more than plain fseek can address where
// long has 32 bits. Returns 0 on success.
int SeekTo(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET);
#endif
}

// Rounds a row up to a multiple of four bytes, as BMP requires: 10 pixels of 24 bits are 240 bits,
// (240 + 31) / 32 = 8 words, so 32 bytes. The product is taken in 64 bits so that a large width
// cannot wrap.
std::uint32_t RowBytes(std::uint32_t width, int bits) {
    return static_cast<std::uint32_t>((std::uint64_t{width} * static_cast<std::uint64_t>(bits) + 31) / 32 * 4);
}

// Bytes that hold the pixels alone, without row padding: 10 columns of 1 bit need 2 bytes.
std::uint64_t PixelBytes(std::uint64_t columns, int bits) { return (columns * static_cast<std::uint64_t>(bits) + 7) / 8; }

std::string Rows(std::uint64_t rows) { return std::to_string(rows) + (rows == 1 ? " row" : " rows"); }

// The fraction counts in 65536ths and is added to the whole part: Whole 300 with Frac 32768 gives
// 300.5.
double Fix32Value(const TW_FIX32& value) { return value.Whole + value.Frac / 65536.0; }

}  // namespace

// A file still open here was never finished, so its part file is removed; after Finish has closed
// it, file_ is null and nothing happens.
StripFile::~StripFile() {
    if (file_ != nullptr) Abandon(false);
}

// Returns the first reason found. Begin, Write and Finish rely on these checks: a positive width
// keeps the stride and the divisions by it and by the width away from zero.
std::optional<std::string> StripFile::Unsupported(const TW_IMAGEINFO& info) {
    const int bits = info.BitsPerPixel;
    const std::string image = "the source's " + std::to_string(bits) + "-bit image";
    if (info.Compression != TWCP_NONE) {
        return image + " comes compressed (ICAP_COMPRESSION " + std::to_string(info.Compression) +
               "), which a memory transfer here does not take";
    }
    const bool grey = info.PixelType == TWPT_BW || info.PixelType == TWPT_GRAY;
    const bool fits = (bits == 1 && grey) || (bits == 8 && (grey || info.PixelType == TWPT_PALETTE)) ||
                      (bits == 24 && info.PixelType == TWPT_RGB && info.Planar == 0);
    if (!fits) {
        return image + " of pixel type " +
               twain_names::NameOrHex(twain_names::PixelType(static_cast<TW_UINT16>(info.PixelType)),
                                      static_cast<TW_UINT16>(info.PixelType)) +
               (info.Planar != 0 ? ", planar," : "") +
               " cannot be saved (only 1-bit black and white or grey, 8-bit grey or palette and 24-bit "
               "chunky RGB are)";
    }
    if (info.ImageWidth <= 0) return image + " is " + std::to_string(info.ImageWidth) + " pixels wide";
    // A length of -1 is let through: it marks a page whose length only the strips will tell.
    if (info.ImageLength == 0 || info.ImageLength < -1) {
        return image + " has a length of " + std::to_string(info.ImageLength);
    }
    // Four bytes per palette entry: 8 bytes for 1 bit, 1024 for 8 bits, none for 24. The size
    // check below applies to a known length; for an unknown one, Write limits the rows instead.
    const std::uint64_t tableBytes = bits <= 8 ? 4ull << bits : 0;
    if (info.ImageLength > 0 && fileHeaderSize + infoHeaderSize + tableBytes +
                                        std::uint64_t{RowBytes(static_cast<std::uint32_t>(info.ImageWidth), bits)} *
                                            static_cast<std::uint64_t>(info.ImageLength) >
                                    largestFileSize) {
        return image + " of " + std::to_string(info.ImageWidth) + " x " + std::to_string(info.ImageLength) +
               " pixels is too large for a BMP file";
    }
    return std::nullopt;
}

std::vector<std::uint8_t> StripFile::GreyTable(int bitsPerPixel) {
    std::vector<std::uint8_t> table;
    if (bitsPerPixel > 8) return table;
    const int entries = 1 << bitsPerPixel;
    for (int i = 0; i < entries; ++i) {
        // Spreads the levels evenly from 0 to 255: 1 bit gives 0 and 255, 8 bits give each index
        // its own value. The fourth byte of an entry is reserved and stays zero.
        const auto level = static_cast<std::uint8_t>(i * 255 / (entries - 1));
        table.insert(table.end(), {level, level, level, 0});
    }
    return table;
}

TW_UINT32 StripFile::BufferSize(const TW_SETUPMEMXFER& setup) {
    // A source with no preference leaves the size to the application; taking TWON_DONTCARE32
    // for a size would ask for 4 GiB and blame the source's answer for our own choice.
    TW_UINT32 size = std::max(setup.Preferred == TWON_DONTCARE32 ? kOwnBufferSize : setup.Preferred, setup.MinBufSize);
    // A maximum below the minimum contradicts itself and is ignored. With a preferred size of
    // 65536, a minimum of 4096 and a maximum of 32768, the result is 32768.
    if (setup.MaxBufSize != TWON_DONTCARE32 && setup.MaxBufSize >= setup.MinBufSize) size = std::min(size, setup.MaxBufSize);
    return size;
}

TW_IMAGEMEMXFER StripFile::Request(std::uint8_t* buffer, TW_UINT32 length) {
    TW_IMAGEMEMXFER strip;
    std::memset(&strip, 0, sizeof strip);
    strip.Compression = TWON_DONTCARE16;
    strip.BytesPerRow = strip.Columns = strip.Rows = TWON_DONTCARE32;
    strip.XOffset = strip.YOffset = strip.BytesWritten = TWON_DONTCARE32;
    strip.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    strip.Memory.Length = length;
    strip.Memory.TheMem = buffer;
    return strip;
}

std::optional<PageProblem> StripFile::FileProblem(const char* what) {
    // Read before anything else, since building the message could change errno. Callers clear
    // errno before the operation, so zero here means that a read or write came up short without a
    // system error.
    const int error = errno;
    return PageProblem{PageProblem::Kind::File,
                       std::string(what) + ": " + (error != 0 ? std::strerror(error) : "the file was cut short")};
}

// The page must have passed Unsupported. The strip and pixel counters are not reset here, so one
// object serves one page.
std::optional<PageProblem> StripFile::Begin(const std::string& name, const TW_IMAGEINFO& info,
                                            std::vector<std::uint8_t> colourTable) {
    name_ = name;
    partName_ = name + ".part";
    info_ = info;
    colourTable_ = std::move(colourTable);
    stride_ = RowBytes(static_cast<std::uint32_t>(info.ImageWidth), info.BitsPerPixel);
    // Follows from the table actually passed in: 54 bytes without one, 62 with two entries, 1078
    // with 256.
    pixelOffset_ = fileHeaderSize + infoHeaderSize + colourTable_.size();
    lengthKnown_ = info.ImageLength > 0;
    errno = 0;
    // Opened for reading too, because ReverseRows reads rows back. An older part file of the same
    // name is emptied.
    file_ = std::fopen(partName_.c_str(), "w+b");
    if (file_ == nullptr) return FileProblem(("cannot open " + partName_).c_str());
    // The headers of a page of known length go first, so that what arrived is readable.
    if (lengthKnown_ && !WriteHeaders(info.ImageLength)) return FileProblem("cannot write its headers");
    return std::nullopt;
}

bool StripFile::WriteAt(std::uint64_t offset, const std::uint8_t* bytes, std::size_t size) {
    errno = 0;
    // The seek before the write also meets the C library's rule that a stream open for update
    // needs repositioning between a read and a write, which ReverseRows depends on.
    return SeekTo(file_, offset) == 0 && std::fwrite(bytes, 1, size, file_) == size;
}

// The same headers the writer gives a native transfer's bottom-up DIB of this page.
bool StripFile::WriteHeaders(std::int32_t height) {
    // Fits 32 bits because Unsupported bounds a known length and the row limit in Write bounds an
    // unknown one.
    const std::uint32_t imageSize = stride_ * static_cast<std::uint32_t>(height);
    // Treats the resolution as dots per inch and converts it to dots per metre: 300 / 0.0254
    // rounds to 11811.
    const auto perMetre = static_cast<std::uint32_t>(std::lround(Fix32Value(info_.XResolution) / 0.0254));
    const auto perMetreY = static_cast<std::uint32_t>(std::lround(Fix32Value(info_.YResolution) / 0.0254));
    std::vector<std::uint8_t> headers(pixelOffset_);
    LittleEndianWriter(headers.data())
        .u16(0x4D42)                                                  // bfType "BM"
        .u32(static_cast<std::uint32_t>(pixelOffset_ + imageSize))    // bfSize
        .u16(0)                                                       // bfReserved1
        .u16(0)                                                       // bfReserved2
        .u32(static_cast<std::uint32_t>(pixelOffset_))                // bfOffBits
        .u32(static_cast<std::uint32_t>(infoHeaderSize))              // biSize
        .u32(static_cast<std::uint32_t>(info_.ImageWidth))            // biWidth
        .u32(static_cast<std::uint32_t>(height))                      // biHeight: bottom-up
        .u16(1)                                                       // biPlanes
        .u16(static_cast<std::uint16_t>(info_.BitsPerPixel))          // biBitCount
        .u32(0)                                                       // biCompression: BI_RGB
        .u32(imageSize)                                               // biSizeImage
        .u32(perMetre)                                                // biXPelsPerMeter
        .u32(perMetreY)                                               // biYPelsPerMeter
        .u32(0)                                                       // biClrUsed: the full table
        .u32(0);                                                      // biClrImportant
    std::copy(colourTable_.begin(), colourTable_.end(), headers.begin() + fileHeaderSize + infoHeaderSize);
    return WriteAt(0, headers.data(), headers.size());
}

// The checks run before a byte is copied, and later ones build on earlier ones. The strip and
// pixel counters may already have advanced when a fault is returned, so the page cannot simply go
// on after one.
std::optional<PageProblem> StripFile::Write(const TW_IMAGEMEMXFER& strip, const std::uint8_t* buffer,
                                            std::uint32_t bufferLength) {
    ++strips_;
    const int bits = info_.BitsPerPixel;
    const auto width = static_cast<std::uint64_t>(info_.ImageWidth);
    const std::string which = "the source's strip " + std::to_string(strips_);
    const auto fault = [](std::string text) { return PageProblem{PageProblem::Kind::Source, std::move(text)}; };
    if (strip.Compression != TWCP_NONE) {
        return fault(which + " came compressed (" + std::to_string(strip.Compression) +
                     ") where the image information said TWCP_NONE");
    }
    // Together with the check of rows times BytesPerRow below, this keeps the copying loop inside
    // the buffer whatever the record claims.
    if (strip.BytesWritten > bufferLength) {
        return fault(which + " claims " + std::to_string(strip.BytesWritten) + " bytes written, more than its buffer of " +
                     std::to_string(bufferLength) + " bytes holds");
    }
    if (strip.Rows == 0) return fault(which + " holds no rows");
    // The sum is widened to 64 bits so that a huge XOffset cannot wrap into range. A tile must
    // start on a byte boundary, since rows are copied by whole bytes: at 1 bit, XOffset 16 passes
    // and 12 does not.
    if (std::uint64_t{strip.XOffset} + strip.Columns > width || strip.Columns == 0 ||
        std::uint64_t{strip.XOffset} * static_cast<std::uint64_t>(bits) % 8 != 0) {
        return fault(which + " has " + std::to_string(strip.Columns) + " columns from XOffset " +
                     std::to_string(strip.XOffset) + ", which do not fit the image's width of " + std::to_string(width) +
                     " pixels in whole bytes");
    }
    // BytesPerRow may be larger than this, as sources can pad their rows; only these bytes are
    // taken from each.
    const std::uint64_t rowPixelBytes = PixelBytes(strip.Columns, bits);
    if (strip.BytesPerRow < rowPixelBytes) {
        return fault(which + " gives a BytesPerRow of " + std::to_string(strip.BytesPerRow) + ", too short for its " +
                     std::to_string(strip.Columns) + " columns of " + std::to_string(bits) + " bits (" +
                     std::to_string(rowPixelBytes) + " bytes)");
    }
    if (std::uint64_t{strip.Rows} * strip.BytesPerRow > strip.BytesWritten) {
        return fault(which + " has " + Rows(strip.Rows) + " of " + std::to_string(strip.BytesPerRow) +
                     " bytes, more than the " + std::to_string(strip.BytesWritten) + " bytes it says it wrote");
    }
    const std::uint64_t rowEnd = std::uint64_t{strip.YOffset} + strip.Rows;
    // With an unknown length the limit is the number of full strides that fit after the headers
    // within the largest file size.
    const std::uint64_t rowLimit = lengthKnown_ ? static_cast<std::uint64_t>(info_.ImageLength)
                                                : (largestFileSize - pixelOffset_) / stride_;
    if (rowEnd > rowLimit) {
        return fault(which + " has rows " + std::to_string(strip.YOffset) + " to " + std::to_string(rowEnd - 1) +
                     (lengthKnown_ ? ", past the image's length of " + Rows(rowLimit)
                                   : ", past what a BMP file can hold"));
    }
    // Counts pixels rather than rows so that tiles add up too: a page 100 wide and 50 long is
    // complete at 5000, and anything beyond that must be a repeat.
    pixelsReceived_ += std::uint64_t{strip.Columns} * strip.Rows;
    if (lengthKnown_ && pixelsReceived_ > width * rowLimit) {
        return fault(which + " brings more pixels than the image has: it repeats rows already received");
    }
    rowsSpanned_ = std::max(rowsSpanned_, rowEnd);

    // Rows as the file stores them: blue first, padded with zeros; bottom-up once the length is
    // known, else in the order they came, turned over at the end.
    const bool wholeRows = strip.XOffset == 0 && strip.Columns == width;
    // Full-width rows are laid out with their padding, so the strip is one contiguous block. A
    // tile's rows carry only their own pixel bytes, so that writing them leaves neighbouring
    // columns alone.
    const std::uint64_t outRow = wholeRows ? stride_ : rowPixelBytes;
    out_.assign(outRow * strip.Rows, 0);
    for (std::uint32_t r = 0; r < strip.Rows; ++r) {
        const std::uint8_t* from = buffer + std::uint64_t{r} * strip.BytesPerRow;
        // Turns the strip over within the buffer when the file is bottom-up: of 4 rows, row 0 goes
        // to slot 3.
        const std::uint32_t slot = lengthKnown_ ? strip.Rows - 1 - r : r;
        std::uint8_t* to = out_.data() + slot * outRow;
        if (bits == 24) {
            for (std::uint64_t x = 0; x < strip.Columns; ++x) {
                // The source sends red first and BMP stores blue first, so the outer two bytes
                // change places.
                to[3 * x] = from[3 * x + 2];
                to[3 * x + 1] = from[3 * x + 1];
                to[3 * x + 2] = from[3 * x];
            }
        } else {
            std::memcpy(to, from, rowPixelBytes);
            // The bits past the last column belong to no pixel: the file keeps them zero.
            const unsigned spare = static_cast<unsigned>(rowPixelBytes * 8 - std::uint64_t{strip.Columns} * bits);
            // Pixels fill a byte from its high bit: 10 columns of 1 bit leave 6 spare bits, and
            // the mask 0xC0 keeps the last two pixels.
            if (spare != 0) to[rowPixelBytes - 1] &= static_cast<std::uint8_t>(0xFFu << spare);
        }
    }
    // Divides exactly, because an XOffset inside a byte was refused above.
    const std::uint64_t xBytes = std::uint64_t{strip.XOffset} * static_cast<std::uint64_t>(bits) / 8;
    // Maps a page row to its file offset. With a length of 100, row 0 is stored as row 99 and row
    // 99 as row 0.
    const auto fileRow = [&](std::uint64_t y) {
        const std::uint64_t stored = lengthKnown_ ? static_cast<std::uint64_t>(info_.ImageLength) - 1 - y : y;
        return pixelOffset_ + stored * stride_ + xBytes;
    };
    // Set before writing, so that a write that fails half-way still counts as something arrived
    // when Abandon decides whether to keep the file.
    rowsWritten_ = true;
    if (wholeRows) {
        // In a bottom-up file the strip's last row has the lowest offset: rows 20 to 29 of 100
        // fill stored rows 70 to 79, so the block starts at row 29's place.
        const std::uint64_t first = lengthKnown_ ? fileRow(rowEnd - 1) : fileRow(strip.YOffset);
        if (!WriteAt(first, out_.data(), out_.size())) return FileProblem("a write failed");
    } else {
        // A tile's rows are not adjacent in the file, so each one needs a seek of its own.
        for (std::uint32_t r = 0; r < strip.Rows; ++r) {
            const std::uint32_t slot = lengthKnown_ ? strip.Rows - 1 - r : r;
            if (!WriteAt(fileRow(std::uint64_t{strip.YOffset} + r), out_.data() + slot * outRow, outRow))
                return FileProblem("a write failed");
        }
    }
    return std::nullopt;
}

// A page of unknown length was stored top row first; a BMP file's rows run bottom-up.
bool StripFile::ReverseRows(std::uint32_t rows) {
    std::vector<std::uint8_t> top(stride_);
    std::vector<std::uint8_t> bottom(stride_);
    // Swaps rows from both ends inwards and leaves a middle row in place: of 5 rows, 0 changes
    // with 4 and 1 with 3. The count must not be zero, or rows - 1 would wrap; Finish refuses that
    // case first.
    for (std::uint32_t i = 0, j = rows - 1; i < j; ++i, --j) {
        const std::uint64_t topAt = pixelOffset_ + std::uint64_t{i} * stride_;
        const std::uint64_t bottomAt = pixelOffset_ + std::uint64_t{j} * stride_;
        errno = 0;
        if (SeekTo(file_, topAt) != 0 || std::fread(top.data(), 1, stride_, file_) != stride_) return false;
        if (SeekTo(file_, bottomAt) != 0 || std::fread(bottom.data(), 1, stride_, file_) != stride_) return false;
        if (!WriteAt(topAt, bottom.data(), stride_) || !WriteAt(bottomAt, top.data(), stride_)) return false;
    }
    return true;
}

std::optional<PageProblem> StripFile::Finish() {
    const auto width = static_cast<std::uint64_t>(info_.ImageWidth);
    const std::uint64_t rows = PageRows();
    // Zero rows means a page of unknown length that got no accepted strip. Otherwise the pixels
    // must match the page exactly, where an unknown length is taken from the furthest row reached.
    if (rows == 0 || pixelsReceived_ != width * rows) {
        // Turns the count into rows for the message: 250 pixels at a width of 100 read as 2 rows
        // and part of another.
        const std::uint64_t whole = pixelsReceived_ / width;
        return PageProblem{PageProblem::Kind::Source,
                           "the source ended the transfer after " + std::to_string(strips_) +
                               (strips_ == 1 ? " strip" : " strips") + " with " + Rows(whole) +
                               (lengthKnown_ ? " of " + Rows(rows) : "") + " received" +
                               (pixelsReceived_ % width != 0 ? " and part of another" : "")};
    }
    if (!lengthKnown_) {
        // The headers wait until now because the height they state was not known earlier.
        if (!ReverseRows(static_cast<std::uint32_t>(rows)) || !WriteHeaders(static_cast<std::int32_t>(rows)))
            return FileProblem("a write failed");
    }
    errno = 0;
    // Cleared before closing, so that neither Abandon nor the destructor closes the file a second
    // time, even if the close fails.
    std::FILE* file = std::exchange(file_, nullptr);
    // Buffered data may reach the disk only here, so a full disk can first show up as a failed
    // close.
    if (std::fclose(file) != 0) return FileProblem("the close failed");
    std::error_code error;
    // Comes after the close, since Windows does not normally rename a file that is still open. An
    // existing file with the final name is replaced.
    std::filesystem::rename(partName_, name_, error);
    if (error) return PageProblem{PageProblem::Kind::File, "cannot rename " + partName_ + ": " + error.message()};
    return std::nullopt;
}

// Closes the file first if it is still open, so that it can be removed. It also works after Finish
// has failed at the close or the rename, when the destructor no longer acts because file_ is null.
std::string StripFile::Abandon(bool keepWhatArrived) {
    if (file_ != nullptr) std::fclose(std::exchange(file_, nullptr));
    if (keepWhatArrived && rowsWritten_) return partName_;
    std::error_code ignored;
    // Failure to remove is ignored: the page is already lost, and the file may not exist at all if
    // opening it failed.
    std::filesystem::remove(partName_, ignored);
    return "";
}
