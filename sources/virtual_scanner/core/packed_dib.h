// A page as a packed DIB in global memory, the way native transfer hands images over:
// BITMAPINFOHEADER, colour table, rows padded to four bytes, no file header.
#pragma once

#include "test_chart.h"

#include "sources/common/source_common.h"

#include "platform/windows/win_types.h"

#include <cstddef>

struct DibFormat {
    int bitsPerPixel;    // 1, 4 and 8 grey through a colour table; 16 (5-5-5), 24 and 32 direct
    bool topDown;        // rows top first, told by a negative biHeight
    bool fillSizeImage;  // biSizeImage filled in, or left 0 as BI_RGB allows
    int resolution;      // dots per inch
    bool colourTable = true;  // false: the header still promises the full table, none follows
};

int ColourTableEntries(int bitsPerPixel);

// Colour samples as a DIB stores them (blue first) or as TWAIN's memory transfer hands them
// over (red first); every other depth is the same both ways.
enum class PixelOrder { Dib, Twain };

// One row of `width` pixels at `bitsPerPixel` into `row`, whose `rowBytes` are cleared first so
// that padding is zero. `y` is the row's place in the image, which the dithering of 1-bit rows
// follows.
void WritePixelRow(unsigned char* row, std::size_t rowBytes, const std::uint32_t* pixels, int width, int y,
                   int bitsPerPixel, PixelOrder order);

// A GlobalAlloc'ed block the receiver frees, or null when memory runs out.
HGLOBAL MakePackedDib(const RgbImage& page, const DibFormat& format);
