/*
 * Turns the strips of one memory transfer into a single bitmap in memory. AssembleMemoryPage first
 * settles whether the image can be built at all and returns with only a reason if not. It then
 * sizes the whole block once, writes the header and colour table, and copies each strip's rows to
 * their mirrored places. Trouble with a single strip costs that strip or some of its rows and
 * leaves a note, while the rest of the page is still built. The helpers write into memory already
 * sized by their caller and check no bounds themselves.
 */
#include "session/memory_page.h"

#include "protocol/twain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace session {
namespace {

// Pixels start after this header and four bytes per colour: at 48 for 1 bit, 1064 for 8 bits and
// 40 for 24 bits, which has no table.
constexpr std::size_t infoHeaderSize = 40;

void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An inch is 0.0254 m, so dpi * 10000 / 254 is pixels per metre: 300 dpi gives 11811. A resolution
// of zero or less becomes 0.
std::int32_t PelsPerMetre(const Fix32& dotsPerInch) {
    const double dpi = dotsPerInch.whole + dotsPerInch.frac / 65536.0;
    return dpi > 0 ? static_cast<std::int32_t>(std::lround(dpi * 10000.0 / 254.0)) : 0;
}

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

// TWPT_BW and TWPT_GRAY are ramps from the darkest to the lightest value (TWPF_CHOCOLATE)
// unless the source said otherwise; TWPT_PALETTE takes the source's palette.
std::vector<Rgb> ColourTable(int bits, const ImageInfo& info, const std::optional<Palette8>& palette,
                             bool vanilla, std::vector<std::string>& notes) {
    const std::size_t entries = std::size_t{1} << bits;
    std::vector<Rgb> table(entries);
    if (bits == 8 && info.pixelType == TWPT_PALETTE && palette) {
        // numColors comes from the session and may exceed the 256 entries there are, so it is
        // capped. Colours past it stay black. An entry's place in the array decides its colour
        // number; its index field is not read.
        const std::size_t used = std::min<std::size_t>(palette->numColors, entries);
        for (std::size_t i = 0; i < used; ++i) {
            const PaletteEntry& e = palette->colors[i];
            switch (palette->paletteType) {
            case TWPA_GRAY: table[i] = {e.channel1, e.channel1, e.channel1}; break;
            case TWPA_CMY:
                table[i] = {static_cast<std::uint8_t>(255 - e.channel1), static_cast<std::uint8_t>(255 - e.channel2),
                            static_cast<std::uint8_t>(255 - e.channel3)};
                break;
            default: table[i] = {e.channel1, e.channel2, e.channel3}; break;
            }
        }
        return table;
    }
    if (bits == 8 && info.pixelType == TWPT_PALETTE) {
        notes.push_back("TWPT_PALETTE, but the session got no DAT_PALETTE8 before the transfer: a grey ramp stands in");
    }
    for (std::size_t i = 0; i < entries; ++i) {
        // Spreads the values evenly over 0 to 255: with 1 bit they are 0 and 255, with 8 bits each
        // value is its own level. Vanilla turns the ramp round, so value 0 becomes 255.
        const auto level = static_cast<std::uint8_t>(i * 255 / (entries - 1));
        const auto shown = static_cast<std::uint8_t>(vanilla ? 255 - level : level);
        table[i] = {shown, shown, shown};
    }
    return table;
}

// The leftmost pixel is the highest bit of its byte: x = 10 is mask 0x20 of byte 1.
bool Bit(const std::uint8_t* row, std::uint64_t x) { return (row[x / 8] >> (7 - x % 8) & 1) != 0; }
void SetBit(std::uint8_t* row, std::uint64_t x, bool on) {
    const auto mask = static_cast<std::uint8_t>(0x80u >> (x % 8));
    row[x / 8] = static_cast<std::uint8_t>(on ? row[x / 8] | mask : row[x / 8] & ~mask);
}

}  // namespace

MemoryPage AssembleMemoryPage(const ImageInfo& info, const std::vector<Strip>& strips,
                              const std::optional<Palette8>& palette, bool vanilla) {
    MemoryPage page;
    const int bits = info.bitsPerPixel;
    // Every refusal from here on returns before dib is given a size, which is how a caller sees an
    // empty dib together with the reason.
    if (bits != 1 && bits != 8 && bits != 24) {
        page.refused = std::to_string(bits) + " bits per pixel: the client saves 1, 8 or 24";
        return page;
    }
    if (info.compression != TWCP_NONE) {
        page.refused = "the image is compressed (Compression " + std::to_string(info.compression) + ")";
        return page;
    }
    if (info.planar != 0) {
        page.refused = "the image is planar";
        return page;
    }
    if (info.imageWidth <= 0) {
        page.refused = "ImageWidth " + std::to_string(info.imageWidth);
        return page;
    }
    // An image of undefined length (-1) is as long as its strips reach.
    std::uint64_t height = info.imageLength > 0 ? static_cast<std::uint64_t>(info.imageLength) : 0;
    if (info.imageLength <= 0) {
        // Added in 64 bits, so a yOffset of 4294967295 with 2 rows gives 4294967297, which is
        // refused below, instead of wrapping to 1.
        for (const Strip& strip : strips) height = std::max(height, std::uint64_t{strip.fields.yOffset} + strip.fields.rows);
    }
    const std::uint64_t width = static_cast<std::uint64_t>(info.imageWidth);
    // Rounds a row up to whole 32-bit words: 3 pixels of 24 bits are 72 bits, so 12 bytes rather
    // than 9.
    const std::uint64_t stride = (width * bits + 31) / 32 * 4;
    // The height limit has to be tested before the multiplication: it keeps stride * height within
    // 64 bits, and the header's signed height positive.
    if (height == 0 || height > 0x7fffffff || stride * height > maxPageBytes) {
        page.refused = "an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
        return page;
    }

    const std::vector<Rgb> table = bits <= 8 ? ColourTable(bits, info, palette, vanilla, page.notes) : std::vector<Rgb>{};
    const std::size_t pixelsAt = infoHeaderSize + 4 * table.size();
    // The zero fill does real work: row padding, the fourth byte of each colour, header fields not
    // set below and rows that no strip brings all rely on it.
    page.dib.assign(pixelsAt + stride * height, 0);
    Put32(page.dib, 0, infoHeaderSize);
    Put32(page.dib, 4, static_cast<std::uint32_t>(width));
    Put32(page.dib, 8, static_cast<std::uint32_t>(height));  // positive: bottom-up
    Put16(page.dib, 12, 1);
    Put16(page.dib, 14, static_cast<std::uint16_t>(bits));
    Put32(page.dib, 20, static_cast<std::uint32_t>(stride * height));
    Put32(page.dib, 24, static_cast<std::uint32_t>(PelsPerMetre(info.xResolution)));
    Put32(page.dib, 28, static_cast<std::uint32_t>(PelsPerMetre(info.yResolution)));
    for (std::size_t i = 0; i < table.size(); ++i) {
        std::uint8_t* quad = page.dib.data() + infoHeaderSize + 4 * i;
        quad[0] = table[i].b;
        quad[1] = table[i].g;
        quad[2] = table[i].r;
    }

    // One flag per image row, set when any strip writes to it, even if the strip covers only part
    // of its width. Where strips overlap, the later one wins.
    std::vector<bool> written(height, false);
    for (const Strip& strip : strips) {
        const MemoryTransfer& f = strip.fields;
        const std::string where = "call " + std::to_string(strip.call) + ": ";
        if (f.compression != TWCP_NONE) {
            page.notes.push_back(where + "a compressed strip (Compression " + std::to_string(f.compression) + "), left out");
            continue;
        }
        std::uint64_t columns = f.columns;
        // Has to come before the cut below, where width - f.xOffset would wrap round for a strip
        // starting beyond the edge.
        if (f.xOffset >= width) {
            page.notes.push_back(where + "a strip at XOffset " + std::to_string(f.xOffset) + ", right of the image, left out");
            continue;
        }
        if (f.xOffset + columns > width) {
            page.notes.push_back(where + "a strip wider than the image, cut at its right edge");
            columns = width - f.xOffset;
        }
        // Counts only the columns that are kept, after any cut: 10 columns of 1 bit need 2 bytes.
        // BytesPerRow may be larger, and the surplus is skipped.
        const std::uint64_t rowBytes = (columns * bits + 7) / 8;
        if (f.bytesPerRow < rowBytes) {
            page.notes.push_back(where + "BytesPerRow " + std::to_string(f.bytesPerRow) + " is less than " +
                                 std::to_string(columns) + " columns take; left out");
            continue;
        }
        for (std::uint64_t r = 0; r < f.rows; ++r) {
            const std::uint64_t y = std::uint64_t{f.yOffset} + r;
            // Later rows lie lower still, so one note covers them all and the loop can stop.
            if (y >= height) {
                page.notes.push_back(where + "rows from " + std::to_string(y) + " lie below the image's " +
                                     std::to_string(height) + ", left out");
                break;
            }
            const std::uint64_t from = r * f.bytesPerRow;
            // The last row needs only its own pixels, not its padding: with BytesPerRow 4 and 2
            // bytes used, 6 bytes hold two full rows.
            if (from + rowBytes > strip.bytes.size()) {
                page.notes.push_back(where + "the strip's " + std::to_string(strip.bytes.size()) + " bytes hold " +
                                     std::to_string(r) + " of its " + std::to_string(f.rows) + " rows");
                break;
            }
            const std::uint8_t* source = strip.bytes.data() + from;
            // Row 0 of the image goes to the end of the block: with a height of 3, y = 0 lands in
            // stored row 2 and y = 2 in stored row 0.
            std::uint8_t* target = page.dib.data() + pixelsAt + (height - 1 - y) * stride;
            if (bits == 24) {
                for (std::uint64_t x = 0; x < columns; ++x) {
                    std::uint8_t* pixel = target + (f.xOffset + x) * 3;
                    pixel[0] = source[3 * x + 2];
                    pixel[1] = source[3 * x + 1];
                    pixel[2] = source[3 * x];
                }
            } else if (bits == 8) {
                std::memcpy(target + f.xOffset, source, columns);
            } else {
                // Bit by bit, because xOffset need not be a multiple of 8. Neighbouring pixels
                // that another strip put in the same byte are kept.
                for (std::uint64_t x = 0; x < columns; ++x) SetBit(target, f.xOffset + x, Bit(source, x));
            }
            written[y] = true;
        }
    }
    const auto missing = static_cast<std::size_t>(std::count(written.begin(), written.end(), false));
    if (missing > 0) {
        page.notes.push_back(std::to_string(missing) + " of the image's " + std::to_string(height) +
                             " rows came in no strip and stay 0");
    }
    return page;
}

}  // namespace session
