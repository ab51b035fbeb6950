// Packed DIBs made to order and the files the writer should make of them.
#pragma once

#include "platform/windows/win_types.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace imagingtest {

using Bytes = std::vector<std::uint8_t>;

struct DibHeader {
    std::int32_t width = 1;
    std::int32_t height = 1;
    std::uint16_t bitCount = 24;
    std::uint32_t compression = 0;
    std::uint32_t sizeImage = 0;
    std::uint32_t clrUsed = 0;
};

// A BITMAPINFOHEADER, then colourEntries RGBQUADs and pixelBytes of pixel data, both filled
// with a recognisable pattern.
Bytes MakeDib(const DibHeader& header, std::size_t colourEntries, std::size_t pixelBytes);

// Rows padded to 32-bit words, as a bottom-up BI_RGB image needs them.
std::size_t RowBytes(std::int32_t width, std::uint16_t bitCount);

// A 14-byte BITMAPFILEHEADER with the given size and pixel offset, then the DIB bytes.
Bytes BitmapFile(std::uint32_t fileSize, std::uint32_t pixelOffset, const Bytes& dib);

std::uint32_t ReadU32(const Bytes& bytes, std::size_t offset);
void PutU32(Bytes& bytes, std::size_t offset, std::uint32_t value);

// A fresh global block holding exactly these bytes.
HGLOBAL ToGlobal(const Bytes& bytes);

Bytes ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);

}  // namespace imagingtest
