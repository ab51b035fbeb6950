// A BMP file read whole into memory, its headers checked against the file's real length, so
// that a painter can show the pixels where they lie in the file: the Qt backend converts only
// what is on screen, a Win32 backend hands Info() and Pixels() to SetDIBitsToDevice.
// Toolkit-free: standard C++ and vcl.h's Exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct DibFile {
    // BITMAPINFOHEADER's biCompression values the reader tells apart.
    static constexpr std::uint32_t rgb = 0;        // BI_RGB: uncompressed
    static constexpr std::uint32_t bitfields = 3;  // BI_BITFIELDS: uncompressed, colour masks

    // The whole file as read, in one piece; size is its real length.
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;

    // True for uncompressed 1-, 4-, 8- and 24-bit pixels, which every field below describes.
    // False for a BMP file in a format the system never writes (16 or 32 bits, RLE,
    // BITFIELDS, the OS/2 header): only width, height, topDown, bitCount and compression are
    // set, and the file is for the toolkit's own reader.
    bool direct = false;

    std::int32_t width = 0;   // > 0
    std::int32_t height = 0;  // > 0, whichever way the rows run
    bool topDown = false;     // biHeight was negative
    std::uint16_t bitCount = 0;
    std::uint32_t compression = 0;

    // The BITMAPINFOHEADER (biSize bytes) and the colour table after it: a BITMAPINFO.
    std::size_t infoOffset = 14;
    std::size_t colorTableOffset = 0;
    // RGBQUAD entries present and in use: biClrUsed, or the depth's full table when that is 0;
    // never more than the depth can index, and 0 for 24 bits. A pixel whose index is beyond
    // them is black.
    std::uint32_t colorCount = 0;
    std::size_t pixelOffset = 0;  // bfOffBits
    std::size_t stride = 0;       // bytes per row, padded to 32-bit words

    const void* Info() const { return bytes.get() + infoOffset; }
    const std::uint8_t* ColorTable() const { return bytes.get() + colorTableOffset; }
    const std::uint8_t* Pixels() const { return bytes.get() + pixelOffset; }
    // Row y counted from the top of the picture, whichever way the file stores them.
    const std::uint8_t* Row(std::int32_t y) const {
        const std::size_t stored = static_cast<std::size_t>(topDown ? y : height - 1 - y);
        return Pixels() + stored * stride;
    }
    // The colour of table entry index as 0xAARRGGBB with alpha 255; black beyond colorCount.
    std::uint32_t Color(std::uint32_t index) const {
        if (index >= colorCount) return 0xFF000000u;
        const std::uint8_t* quad = ColorTable() + 4 * std::size_t{index};
        return 0xFF000000u | std::uint32_t{quad[2]} << 16 | std::uint32_t{quad[1]} << 8 | quad[0];
    }
};

// Reads fileName in one go (never a mapping: a file that another program cuts short must not
// take the picture with it) and checks it. Throws Exception("Cannot load '<name>': <reason>")
// when the file cannot be read or is not a bitmap that either reader could show; a DibFile
// that comes back never points outside its bytes.
DibFile ReadDibFile(const std::string& fileName);

// The same checks on bytes already in memory (the fuzzer's entry); takes the buffer over.
DibFile ParseDibFile(const std::string& fileName, std::unique_ptr<std::uint8_t[]> bytes, std::size_t size);

// For a painter that draws more than the direct layouts itself (GDI draws 16- and 32-bit
// pixels, plain or with colour masks): checks such a file's table and rows against its length
// as the direct ones are checked, and fills in pixelOffset and stride. Throws Exception for
// the formats that are left, run-length and OS/2 files. Does nothing to a direct file.
void CheckMaskedPixels(DibFile& dib, const std::string& fileName);
