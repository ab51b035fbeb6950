#include "platform/vcl/dib_file.h"

#include "platform/vcl/vcl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

namespace {

constexpr std::size_t fileHeaderSize = 14;
constexpr std::size_t coreHeaderSize = 12;  // OS/2's BITMAPCOREHEADER
constexpr std::size_t infoHeaderSize = 40;  // BITMAPINFOHEADER; V4 and V5 extend it

// bfOffBits, then the BITMAPINFOHEADER's fields, as offsets into the file.
constexpr std::size_t bfOffBitsAt = 10;
constexpr std::size_t biSizeAt = fileHeaderSize + 0;
constexpr std::size_t biWidthAt = fileHeaderSize + 4;
constexpr std::size_t biHeightAt = fileHeaderSize + 8;
constexpr std::size_t biPlanesAt = fileHeaderSize + 12;
constexpr std::size_t biBitCountAt = fileHeaderSize + 14;
constexpr std::size_t biCompressionAt = fileHeaderSize + 16;
constexpr std::size_t biClrUsedAt = fileHeaderSize + 32;

std::uint32_t U32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}
std::uint16_t U16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }
std::int32_t I32(const std::uint8_t* at) { return static_cast<std::int32_t>(U32(at)); }

bool KnownInfoHeaderSize(std::uint32_t size) {
    // BITMAPINFOHEADER, its V2 and V3 extensions, V4 and V5.
    return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

class Failure {
public:
    explicit Failure(const std::string& fileName) : fileName(fileName) {}
    [[noreturn]] void operator()(const std::string& reason) const {
        throw Exception("Cannot load '" + fileName + "': " + reason);
    }

private:
    const std::string& fileName;
};

// The table must end inside the file and the rows must start after it and fit in what is left;
// sets pixelOffset and stride.
void CheckTableAndPixels(const Failure& fail, DibFile& dib, const std::uint8_t* file, std::size_t size,
                         std::uint64_t tableEnd) {
    if (tableEnd > size) fail("the colour table is cut short");
    const std::uint32_t pixelOffset = U32(file + bfOffBitsAt);
    if (pixelOffset < tableEnd) fail("the pixel data starts inside the headers");
    const std::uint64_t rowBits = std::uint64_t{dib.bitCount} * static_cast<std::uint64_t>(dib.width);
    const std::uint64_t stride = (rowBits + 31) / 32 * 4;
    const std::uint64_t available = pixelOffset <= size ? size - pixelOffset : 0;
    // Divides rather than multiplies, so that no width and height can overflow.
    if (stride > available || static_cast<std::uint64_t>(dib.height) > available / stride) {
        fail("the pixel data is cut short");
    }
    dib.pixelOffset = pixelOffset;
    dib.stride = static_cast<std::size_t>(stride);
}

}  // namespace

DibFile ParseDibFile(const std::string& fileName, std::unique_ptr<std::uint8_t[]> bytes, std::size_t size) {
    const Failure fail(fileName);
    if (size == 0) fail("the file is empty");
    const std::uint8_t* file = bytes.get();
    if (size < 2 || file[0] != 'B' || file[1] != 'M') fail("not a BMP file");
    if (size < fileHeaderSize + 4) fail("the file header is cut short");

    const std::uint32_t headerSize = U32(file + biSizeAt);
    if (headerSize != coreHeaderSize && headerSize < infoHeaderSize) {
        fail("unknown bitmap header size " + std::to_string(headerSize));
    }
    if (headerSize > size - fileHeaderSize) fail("the bitmap header is cut short");

    DibFile dib;
    if (headerSize == coreHeaderSize) {
        // Its fields are 16 bits wide and its table has 3-byte entries; Qt's reader knows it.
        dib.width = U16(file + biWidthAt);
        dib.height = U16(file + biWidthAt + 2);
        dib.bitCount = U16(file + biWidthAt + 6);
    } else {
        dib.width = I32(file + biWidthAt);
        const std::int32_t height = I32(file + biHeightAt);
        if (height == std::numeric_limits<std::int32_t>::min()) fail("the bitmap's height is out of range");
        dib.topDown = height < 0;
        dib.height = height < 0 ? -height : height;
        if (U16(file + biPlanesAt) != 1) fail("the bitmap has " + std::to_string(U16(file + biPlanesAt)) + " planes, not 1");
        dib.bitCount = U16(file + biBitCountAt);
        dib.compression = U32(file + biCompressionAt);
    }
    if (dib.width <= 0) fail("the bitmap's width " + std::to_string(dib.width) + " is not positive");
    if (dib.height == 0) fail("the bitmap's height is 0");
    switch (dib.bitCount) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: fail("unsupported depth of " + std::to_string(dib.bitCount) + " bits per pixel");
    }

    const bool indexed = dib.bitCount == 1 || dib.bitCount == 4 || dib.bitCount == 8;
    dib.direct = KnownInfoHeaderSize(headerSize) && dib.compression == DibFile::rgb && (indexed || dib.bitCount == 24);
    if (!dib.direct) {
        dib.bytes = std::move(bytes);
        dib.size = size;
        return dib;
    }

    dib.colorTableOffset = fileHeaderSize + headerSize;
    const std::uint32_t colorsUsed = U32(file + biClrUsedAt);
    std::uint64_t tableEntries = colorsUsed;
    if (indexed) {
        const std::uint32_t full = 1u << dib.bitCount;
        if (colorsUsed > full) {
            fail("its colour table has " + std::to_string(colorsUsed) + " entries, more than " +
                 std::to_string(dib.bitCount) + " bits can index");
        }
        dib.colorCount = colorsUsed == 0 ? full : colorsUsed;
        tableEntries = dib.colorCount;
    }
    // A 24-bit file may carry a table it does not use; it must still lie in the file.
    CheckTableAndPixels(fail, dib, file, size, dib.colorTableOffset + 4 * tableEntries);
    dib.bytes = std::move(bytes);
    dib.size = size;
    return dib;
}

void CheckMaskedPixels(DibFile& dib, const std::string& fileName) {
    if (dib.direct) return;
    const Failure fail(fileName);
    const std::uint8_t* file = dib.bytes.get();
    const std::uint32_t headerSize = U32(file + biSizeAt);
    if (!KnownInfoHeaderSize(headerSize)) fail("OS/2 bitmaps are not supported");
    if (dib.bitCount != 16 && dib.bitCount != 32) fail("compressed bitmaps are not supported");
    if (dib.compression != DibFile::rgb && dib.compression != DibFile::bitfields) {
        fail("compressed bitmaps are not supported");
    }
    // A 40-byte header keeps its three masks after itself; the longer ones carry them inside.
    const std::uint64_t masks = dib.compression == DibFile::bitfields && headerSize == infoHeaderSize ? 12 : 0;
    CheckTableAndPixels(fail, dib, file, dib.size,
                        fileHeaderSize + std::uint64_t{headerSize} + masks + 4 * std::uint64_t{U32(file + biClrUsedAt)});
}

DibFile ReadDibFile(const std::string& fileName) {
    const Failure fail(fileName);
    std::FILE* file = std::fopen(fileName.c_str(), "rb");
    if (file == nullptr) fail(std::strerror(errno));
    const auto close = [file] { std::fclose(file); };

    std::error_code error;
    const std::uintmax_t expected = std::filesystem::file_size(fileName, error);
    if (error || expected > std::numeric_limits<std::size_t>::max() / 2) {
        close();
        if (error == std::errc::is_a_directory) fail("file to open is a directory");
        fail(error ? error.message() : "the file is too large");
    }

    // Not value-initialised: the read fills it, and zeroing first would touch every page twice.
    // A file cut short meanwhile yields fewer bytes, and the checks go by those.
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[static_cast<std::size_t>(expected)]);
    const std::size_t size = std::fread(bytes.get(), 1, static_cast<std::size_t>(expected), file);
    const bool readError = std::ferror(file) != 0;
    const int readErrno = errno;
    close();
    if (readError) fail(std::strerror(readErrno));
    return ParseDibFile(fileName, std::move(bytes), size);
}
