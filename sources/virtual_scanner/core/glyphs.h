// A small bitmap type for the test chart: capital letters, digits and the caption's
// punctuation, 5 × 7 dots each. Drawing text from our own dots, not a platform font, makes a
// page the same byte for byte wherever the scanner runs, and lets a test predict its pixels.
#pragma once

#include <cstdint>
#include <string_view>

namespace glyphs {

inline constexpr int kWidth = 5;
inline constexpr int kHeight = 7;
inline constexpr int kAdvance = kWidth + 1;  // one blank column between letters

// Row r of the glyph, bit 4 the leftmost dot; a character the set lacks is blank.
std::uint8_t Row(char c, int r);

// Width in dots of a line of text at scale 1.
inline int LineWidth(std::string_view text) {
    return text.empty() ? 0 : static_cast<int>(text.size()) * kAdvance - 1;
}

}  // namespace glyphs
