// The page the virtual scanner "scans": a test chart a person recognises at a glance, drawn
// from nothing but arithmetic and the scanner's own glyphs, so that every build makes the
// same pixels and a test can predict any of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const PixelSize&) const = default;
};

// 0xRRGGBB, rows top first.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    bool IsNull() const { return pixels.empty(); }
};

inline int RedOf(std::uint32_t rgb) { return static_cast<int>(rgb >> 16 & 0xff); }
inline int GreenOf(std::uint32_t rgb) { return static_cast<int>(rgb >> 8 & 0xff); }
inline int BlueOf(std::uint32_t rgb) { return static_cast<int>(rgb & 0xff); }
// Weighted as the eye sees brightness, in integers so that every compiler agrees.
inline int GreyOf(std::uint32_t rgb) { return (RedOf(rgb) * 11 + GreenOf(rgb) * 16 + BlueOf(rgb) * 5) / 32; }

struct PageLabel {
    int number;  // 1-based within the scan
    int count;   // pages in the scan; 0 when the scan has no end
    int bitsPerPixel;
    int resolution;
};

// Where the chart puts each of its parts on a page of a given size.
struct ChartLayout {
    struct Box {
        int left, top, width, height;
    };
    int margin;
    int textHeight;
    Box top;      // "TOP", left-aligned
    Box bars;     // eight colour bars
    Box ramp;     // grey from black to white
    Box number;   // the page number, centred
    Box caption;  // what the page is, centred (left-aligned when it does not fit)
};

inline constexpr std::uint32_t kColourBars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                                0xff00ff, 0xff0000, 0x0000ff, 0x000000};

ChartLayout LayOutChart(PixelSize size);
// "VIRTUAL SCANNER - PAGE 1 OF 3 - 24-BIT, 320 X 240 PIXELS, 100 DPI" ("PAGE 7" alone in a scan
// without end)
std::string ChartCaption(PixelSize size, const PageLabel& label);
// The caption as it is drawn in a box `width` dots wide: one line, or two when one line would
// not fit even at scale 1 (broken after the page count).
std::vector<std::string> CaptionLines(const std::string& caption, int width);
// The boxes of the caption's lines inside the caption's box.
std::vector<ChartLayout::Box> CaptionBoxes(const ChartLayout::Box& caption, std::size_t lines);
// The largest whole scale at which the glyphs of `text` fit the box (at least 1).
int GlyphScale(const std::string& text, const ChartLayout::Box& box);

// The chart a few rows at a time, the same pixels as the whole page: a source can hand over a
// page of any size without holding it.
class ChartRenderer {
public:
    ChartRenderer(PixelSize size, const PageLabel& label);
    PixelSize Size() const { return size_; }
    // Rows [first, first + count) into `out`, count times the page's width pixels.
    void Rows(int first, int count, std::uint32_t* out) const;

private:
    PixelSize size_;
    ChartLayout layout_;
    std::string number_;
    std::vector<std::string> captionLines_;
    std::vector<ChartLayout::Box> captionBoxes_;
};

// Colour bars across the top, a grey ramp below them, the page number large in the middle, a
// caption saying what the page is, TOP marked so that a flipped image shows at once, and a
// one-pixel black frame. An empty image when the page cannot be held in memory.
RgbImage RenderTestPage(PixelSize size, const PageLabel& label);
