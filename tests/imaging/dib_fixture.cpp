/*
 * Builds DIBs and BMP files byte by byte, so that tests compare the program's output with data
 * made independently of it. Numeric header fields go through one little-endian writer, and
 * ToGlobal turns the finished bytes into the global block that the imaging code takes.
 */
#include "dib_fixture.h"

#include "platform/windows/win_api.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace imagingtest {

namespace {

// Lowest byte first: 40 in width 4 becomes 28 00 00 00 in hex. at() throws if the field would run
// past the end.
void Put(Bytes& bytes, std::size_t offset, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

Bytes MakeDib(const DibHeader& header, std::size_t colourEntries, std::size_t pixelBytes) {
    Bytes dib(40 + 4 * colourEntries + pixelBytes);
    Put(dib, 0, 40, 4);
    Put(dib, 4, static_cast<std::uint32_t>(header.width), 4);
    Put(dib, 8, static_cast<std::uint32_t>(header.height), 4);
    Put(dib, 12, 1, 2);
    Put(dib, 14, header.bitCount, 2);
    Put(dib, 16, header.compression, 4);
    Put(dib, 20, header.sizeImage, 4);
    Put(dib, 24, 2835, 4);
    Put(dib, 28, 2835, 4);
    Put(dib, 32, header.clrUsed, 4);
    // The low byte of i * 7 + 3 repeats only after 256 bytes, so a shifted copy of the data shows
    // up in a comparison.
    for (std::size_t i = 40; i < dib.size(); ++i) dib[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return dib;
}

std::size_t RowBytes(std::int32_t width, std::uint16_t bitCount) {
    // Rounds the bits up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32
    // = 4 words, 16 bytes.
    return (static_cast<std::size_t>(width) * bitCount + 31) / 32 * 4;
}

Bytes BitmapFile(std::uint32_t fileSize, std::uint32_t pixelOffset, const Bytes& dib) {
    Bytes file(14);
    file[0] = 'B';
    file[1] = 'M';
    Put(file, 2, fileSize, 4);
    Put(file, 10, pixelOffset, 4);
    file.insert(file.end(), dib.begin(), dib.end());
    return file;
}

std::uint32_t ReadU32(const Bytes& bytes, std::size_t offset) {
    // The bytes are promoted to int; the top one is cast first because a value of 128 or more
    // shifted by 24 would not fit a signed int.
    return bytes.at(offset) | bytes.at(offset + 1) << 8 | bytes.at(offset + 2) << 16 |
           static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24;
}

void PutU32(Bytes& bytes, std::size_t offset, std::uint32_t value) { Put(bytes, offset, value, 4); }

HGLOBAL ToGlobal(const Bytes& bytes) {
    // The block is movable, so it must be locked to get a pointer. It is returned unlocked and is
    // not freed here.
    HGLOBAL block = GlobalAlloc(GHND, bytes.size());
    if (block == nullptr) throw std::runtime_error("GlobalAlloc failed");
    if (!bytes.empty()) {
        std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
        GlobalUnlock(block);
    }
    return block;
}

Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace imagingtest
