// Writes the little-endian fields of a BMP file's headers, one after another, into bytes the
// caller owns: the native page's file and the memory-transfer page's file lay them out alike.
#pragma once

#include <cstdint>

class LittleEndianWriter {
public:
    explicit LittleEndianWriter(std::uint8_t* bytes) : next(bytes) {}

    LittleEndianWriter& u16(std::uint16_t value) { return put(value, 2); }
    LittleEndianWriter& u32(std::uint32_t value) { return put(value, 4); }

private:
    LittleEndianWriter& put(std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i) *next++ = static_cast<std::uint8_t>(value >> (8 * i));
        return *this;
    }

    std::uint8_t* next;
};
