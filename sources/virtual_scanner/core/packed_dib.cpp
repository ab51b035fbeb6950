#include "packed_dib.h"

#include "platform/windows/win_api.h"

#include <cstdint>
#include <cstring>

namespace {

class LittleEndianWriter {
public:
    explicit LittleEndianWriter(unsigned char* out) : out_(out) {}
    void U8(std::uint8_t value) { *out_++ = value; }
    void U16(std::uint16_t value) {
        U8(static_cast<std::uint8_t>(value));
        U8(static_cast<std::uint8_t>(value >> 8));
    }

private:
    unsigned char* out_;
};

// Ordered dithering keeps the grey ramp recognisable in black and white.
constexpr int kBayer4[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

bool IsWhiteDot(int grey, int x, int y) { return grey * 16 > kBayer4[y % 4][x % 4] * 255 + 127; }

void WriteRow(unsigned char* row, const std::uint32_t* pixels, int width, int y, int bitsPerPixel,
              PixelOrder order = PixelOrder::Dib) {
    LittleEndianWriter out(row);
    switch (bitsPerPixel) {
    case 1:
        for (int x = 0; x < width; ++x) {
            if (IsWhiteDot(GreyOf(pixels[x]), x, y)) row[x / 8] |= static_cast<unsigned char>(0x80u >> (x % 8));
        }
        break;
    case 4:
        for (int x = 0; x < width; ++x) {
            const int index = GreyOf(pixels[x]) >> 4;
            row[x / 2] |= static_cast<unsigned char>(x % 2 == 0 ? index << 4 : index);
        }
        break;
    case 8:
        for (int x = 0; x < width; ++x) out.U8(static_cast<std::uint8_t>(GreyOf(pixels[x])));
        break;
    case 16:
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = pixels[x];
            out.U16(static_cast<std::uint16_t>((RedOf(p) >> 3) << 10 | (GreenOf(p) >> 3) << 5 | BlueOf(p) >> 3));
        }
        break;
    default:
        for (int x = 0; x < width; ++x) {
            const bool rgb = order == PixelOrder::Twain;
            out.U8(static_cast<std::uint8_t>(rgb ? RedOf(pixels[x]) : BlueOf(pixels[x])));
            out.U8(static_cast<std::uint8_t>(GreenOf(pixels[x])));
            out.U8(static_cast<std::uint8_t>(rgb ? BlueOf(pixels[x]) : RedOf(pixels[x])));
            if (bitsPerPixel == 32) out.U8(0);
        }
        break;
    }
}

}  // namespace

void WritePixelRow(unsigned char* row, std::size_t rowBytes, const std::uint32_t* pixels, int width, int y,
                   int bitsPerPixel, PixelOrder order) {
    std::memset(row, 0, rowBytes);
    WriteRow(row, pixels, width, y, bitsPerPixel, order);
}

int ColourTableEntries(int bitsPerPixel) { return bitsPerPixel <= 8 ? 1 << bitsPerPixel : 0; }

HGLOBAL MakePackedDib(const RgbImage& rgb, const DibFormat& format) {
    if (rgb.IsNull()) return nullptr;
    const std::size_t stride = DibRowBytes(rgb.width, format.bitsPerPixel);
    const std::size_t imageBytes = stride * static_cast<std::size_t>(rgb.height);
    const int tableEntries = format.colourTable ? ColourTableEntries(format.bitsPerPixel) : 0;
    const std::size_t tableBytes = static_cast<std::size_t>(tableEntries) * 4;

    // Zero-filled, so that row padding and unused bits are zero.
    HGLOBAL block = GlobalAlloc(GHND, kDibInfoHeaderSize + tableBytes + imageBytes);
    if (block == nullptr) return nullptr;
    auto* data = static_cast<unsigned char*>(GlobalLock(block));
    if (data == nullptr) {
        GlobalFree(block);
        return nullptr;
    }
    unsigned char* table =
        WriteDibInfoHeader(data, rgb.width, format.topDown ? -rgb.height : rgb.height, format.bitsPerPixel,
                           format.fillSizeImage ? static_cast<std::uint32_t>(imageBytes) : 0, format.resolution);
    unsigned char* rows = WriteGreyTable(table, tableEntries);
    for (int r = 0; r < rgb.height; ++r) {
        const int y = format.topDown ? r : rgb.height - 1 - r;
        WriteRow(rows + static_cast<std::size_t>(r) * stride, rgb.pixels.data() + static_cast<std::size_t>(y) * rgb.width,
                 rgb.width, y, format.bitsPerPixel);
    }
    GlobalUnlock(block);
    return block;
}
