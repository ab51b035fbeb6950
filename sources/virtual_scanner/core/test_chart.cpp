#include "test_chart.h"

#include "glyphs.h"

#include <algorithm>
#include <new>

namespace {

constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kWhite = 0xffffff;

// Draws on a band of the page's rows, so that a page can be made a few rows at a time: every
// part is drawn as on the whole page and clipped to the band.
class Canvas {
public:
    Canvas(std::uint32_t* band, int width, int firstRow, int rows)
        : band_(band), width_(width), firstRow_(firstRow), endRow_(firstRow + rows) {}

    void Fill(const ChartLayout::Box& box, std::uint32_t colour) {
        const int left = std::max(box.left, 0);
        const int top = std::max(box.top, firstRow_);
        const int right = std::min(box.left + box.width, width_);
        const int bottom = std::min(box.top + box.height, endRow_);
        for (int y = top; y < bottom; ++y) {
            std::fill(Row(y) + left, Row(y) + std::max(left, right), colour);
        }
    }

    void Outline(const ChartLayout::Box& box) {
        Fill({box.left, box.top, box.width, 1}, kBlack);
        Fill({box.left, box.top + box.height - 1, box.width, 1}, kBlack);
        Fill({box.left, box.top, 1, box.height}, kBlack);
        Fill({box.left + box.width - 1, box.top, 1, box.height}, kBlack);
    }

    // Black glyphs at `scale`, the line's dots clipped to `clip`.
    void Text(const std::string& text, int left, int top, int scale, const ChartLayout::Box& clip) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const int glyphLeft = left + static_cast<int>(i) * glyphs::kAdvance * scale;
            for (int r = 0; r < glyphs::kHeight; ++r) {
                if (top + (r + 1) * scale <= firstRow_ || top + r * scale >= endRow_) continue;
                const std::uint8_t bits = glyphs::Row(text[i], r);
                for (int c = 0; c < glyphs::kWidth; ++c) {
                    if ((bits >> (glyphs::kWidth - 1 - c) & 1) == 0) continue;
                    FillClipped({glyphLeft + c * scale, top + r * scale, scale, scale}, clip);
                }
            }
        }
    }

private:
    std::uint32_t* Row(int y) { return band_ + static_cast<std::size_t>(y - firstRow_) * width_; }

    void FillClipped(const ChartLayout::Box& box, const ChartLayout::Box& clip) {
        const int left = std::max(box.left, clip.left);
        const int top = std::max(box.top, clip.top);
        const int right = std::min(box.left + box.width, clip.left + clip.width);
        const int bottom = std::min(box.top + box.height, clip.top + clip.height);
        if (right > left && bottom > top) Fill({left, top, right - left, bottom - top}, kBlack);
    }

    std::uint32_t* band_;
    int width_;
    int firstRow_;
    int endRow_;
};

void DrawColourBars(Canvas& canvas, const ChartLayout::Box& band) {
    const int bars = static_cast<int>(std::size(kColourBars));
    for (int i = 0; i < bars; ++i) {
        const int left = band.left + band.width * i / bars;
        const int right = band.left + band.width * (i + 1) / bars;
        canvas.Fill({left, band.top, right - left, band.height}, kColourBars[i]);
    }
}

void DrawGreyRamp(Canvas& canvas, const ChartLayout::Box& band) {
    for (int x = 0; x < band.width; ++x) {
        const auto level = static_cast<std::uint32_t>(band.width == 1 ? 0 : x * 255 / (band.width - 1));
        canvas.Fill({band.left + x, band.top, 1, band.height}, level << 16 | level << 8 | level);
    }
}

// Centred in the box when it fits; otherwise from the box's left edge, so that the start of
// the line stays readable.
void DrawLine(Canvas& canvas, const std::string& text, const ChartLayout::Box& box, bool centred) {
    const int scale = GlyphScale(text, box);
    const int width = glyphs::LineWidth(text) * scale;
    const int height = glyphs::kHeight * scale;
    const int left = centred && width <= box.width ? box.left + (box.width - width) / 2 : box.left;
    canvas.Text(text, left, box.top + (box.height - height) / 2, scale, box);
}

}  // namespace

ChartLayout LayOutChart(PixelSize size) {
    const int w = size.width;
    const int h = size.height;
    ChartLayout layout{};
    layout.margin = std::min(w, h) / 20;
    layout.textHeight = std::max(1, h / 30);
    const int m = layout.margin;
    const int t = layout.textHeight;
    layout.top = {m, m, w - 2 * m, t * 3 / 2};
    layout.bars = {m, m + t * 2, w - 2 * m, h / 8};
    layout.ramp = {m, layout.bars.top + layout.bars.height + m / 2, w - 2 * m, h / 12};
    layout.number = {0, h / 3, w, h / 2};
    layout.caption = {m, h - m - t * 2, w - 2 * m, t * 2};
    return layout;
}

std::string ChartCaption(PixelSize size, const PageLabel& label) {
    const std::string of = label.count > 0 ? " OF " + std::to_string(label.count) : std::string();
    return "VIRTUAL SCANNER - PAGE " + std::to_string(label.number) + of + " - " +
           std::to_string(label.bitsPerPixel) + "-BIT, " + std::to_string(size.width) + " X " +
           std::to_string(size.height) + " PIXELS, " + std::to_string(label.resolution) + " DPI";
}

std::vector<std::string> CaptionLines(const std::string& caption, int width) {
    const std::string separator = " - ";
    const auto first = caption.find(separator);
    const auto second = first == std::string::npos ? first : caption.find(separator, first + 1);
    if (glyphs::LineWidth(caption) <= width || second == std::string::npos) return {caption};
    return {caption.substr(0, second), caption.substr(second + separator.size())};
}

std::vector<ChartLayout::Box> CaptionBoxes(const ChartLayout::Box& caption, std::size_t lines) {
    if (lines < 2) return {caption};
    const int half = caption.height / 2;
    return {{caption.left, caption.top, caption.width, half},
            {caption.left, caption.top + half, caption.width, caption.height - half}};
}

int GlyphScale(const std::string& text, const ChartLayout::Box& box) {
    const int byHeight = box.height / (glyphs::kHeight + 1);
    const int lineWidth = glyphs::LineWidth(text);
    const int byWidth = lineWidth > 0 ? box.width / lineWidth : byHeight;
    return std::max(1, std::min(byHeight, byWidth));
}

ChartRenderer::ChartRenderer(PixelSize size, const PageLabel& label)
    : size_(size), layout_(LayOutChart(size)), number_(std::to_string(label.number)) {
    captionLines_ = CaptionLines(ChartCaption(size, label), layout_.caption.width);
    captionBoxes_ = CaptionBoxes(layout_.caption, captionLines_.size());
}

void ChartRenderer::Rows(int first, int count, std::uint32_t* out) const {
    std::fill(out, out + static_cast<std::size_t>(size_.width) * static_cast<std::size_t>(count), kWhite);
    Canvas canvas(out, size_.width, first, count);
    DrawLine(canvas, "TOP", layout_.top, false);
    DrawColourBars(canvas, layout_.bars);
    DrawGreyRamp(canvas, layout_.ramp);
    canvas.Outline(layout_.bars);
    canvas.Outline(layout_.ramp);
    canvas.Outline({0, 0, size_.width, size_.height});
    DrawLine(canvas, number_, layout_.number, true);
    for (std::size_t i = 0; i < captionLines_.size(); ++i) DrawLine(canvas, captionLines_[i], captionBoxes_[i], true);
}

RgbImage RenderTestPage(PixelSize size, const PageLabel& label) {
    RgbImage page;
    if (size.width <= 0 || size.height <= 0) return page;
    try {
        page.pixels.resize(static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height));
    } catch (const std::bad_alloc&) {
        return page;
    }
    page.width = size.width;
    page.height = size.height;
    ChartRenderer(size, label).Rows(0, size.height, page.pixels.data());
    return page;
}
