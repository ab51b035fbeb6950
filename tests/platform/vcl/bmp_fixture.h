// Small BMP files built field by field, so that a test can set any header value, however wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BmpFields {
    std::int32_t width = 3;
    std::int32_t height = 2;  // negative: top-down
    std::uint16_t bitCount = 24;
    std::uint32_t compression = 0;
    std::uint32_t colorsUsed = 0;
    std::uint32_t headerSize = 40;
    std::uint16_t planes = 1;
    std::uint32_t sizeImage = 0;
    // RGBQUAD entries written after the header; -1: colorsUsed, or the depth's full table.
    std::int64_t tableEntries = -1;
    // bfOffBits; -1: right after the table.
    std::int64_t pixelOffset = -1;
    // Pixel bytes written; -1: the padded rows the width and height need.
    std::int64_t pixelBytes = -1;
};

inline std::int64_t TableEntriesOf(const BmpFields& fields) {
    if (fields.tableEntries >= 0) return fields.tableEntries;
    if (fields.colorsUsed != 0) return fields.colorsUsed;
    return fields.bitCount <= 8 ? std::int64_t{1} << fields.bitCount : 0;
}

inline std::int64_t StrideOf(const BmpFields& fields) {
    return (std::int64_t{fields.bitCount} * fields.width + 31) / 32 * 4;
}

// The table's colours and the pixels follow a pattern with no two neighbours alike, so that a
// row or an entry taken from the wrong place shows.
inline std::vector<std::uint8_t> BuildBmp(const BmpFields& fields) {
    std::vector<std::uint8_t> file;
    const auto u16 = [&](std::uint32_t value) {
        file.push_back(static_cast<std::uint8_t>(value));
        file.push_back(static_cast<std::uint8_t>(value >> 8));
    };
    const auto u32 = [&](std::uint32_t value) {
        u16(value & 0xFFFF);
        u16(value >> 16);
    };
    const std::int64_t entries = TableEntriesOf(fields);
    const std::int64_t tableEnd = 14 + fields.headerSize + 4 * entries;
    const std::int64_t pixelOffset = fields.pixelOffset >= 0 ? fields.pixelOffset : tableEnd;
    const std::int64_t rows = fields.height < 0 ? -std::int64_t{fields.height} : fields.height;
    const std::int64_t pixelBytes = fields.pixelBytes >= 0 ? fields.pixelBytes : StrideOf(fields) * rows;

    file.push_back('B');
    file.push_back('M');
    u32(static_cast<std::uint32_t>(pixelOffset + pixelBytes));
    u32(0);
    u32(static_cast<std::uint32_t>(pixelOffset));
    u32(fields.headerSize);
    if (fields.headerSize == 12) {
        // OS/2's header: 16-bit width and height, then planes and depth; 3-byte table entries.
        u16(static_cast<std::uint32_t>(fields.width));
        u16(static_cast<std::uint32_t>(fields.height));
        u16(fields.planes);
        u16(fields.bitCount);
    }
    u32(static_cast<std::uint32_t>(fields.width));
    u32(static_cast<std::uint32_t>(fields.height));
    u16(fields.planes);
    u16(fields.bitCount);
    u32(fields.compression);
    u32(fields.sizeImage);
    u32(2835);
    u32(2835);
    u32(fields.colorsUsed);
    u32(0);
    file.resize(14 + fields.headerSize, 0);
    for (std::int64_t i = 0; i < entries; ++i) {
        file.push_back(static_cast<std::uint8_t>(i * 29 + 7));
        file.push_back(static_cast<std::uint8_t>(255 - i * 13));
        file.push_back(static_cast<std::uint8_t>(i * 71 + 100));
        file.push_back(0);
    }
    file.resize(static_cast<std::size_t>(pixelOffset), 0xEE);
    for (std::int64_t i = 0; i < pixelBytes; ++i) file.push_back(static_cast<std::uint8_t>(i * 37 + i / 7));
    return file;
}

inline std::string AsString(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
