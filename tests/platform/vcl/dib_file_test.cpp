/*
 * Builds BMP files in memory from a handful of header fields and checks what the parser makes of
 * them. An accepted file yields a description that points into the file's own bytes, or is marked
 * as not direct and kept whole; a refused one raises an Exception whose message names the file and
 * the reason. Most tests go through Parse, and the refusals through Reason, which turns the
 * exception into plain text. The last test reads from disk, to cover errors of the file system as
 * well.
 */
#include "platform/vcl/dib_file.h"
#include "platform/vcl/vcl.h"

#include "tests/platform/vcl/bmp_fixture.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>

namespace {

// Copies the file into a heap block of exactly its size, so that a memory checker can notice a
// read even one byte past the end. Ownership of the block moves to the parser and on into the
// DibFile.
DibFile Parse(const std::vector<std::uint8_t>& file) {
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[file.size()]);
    // An empty vector may return a null data pointer, which memcpy must not be given even for a
    // length of zero.
    if (!file.empty()) std::memcpy(bytes.get(), file.data(), file.size());
    return ParseDibFile("scan_000001.bmp", std::move(bytes), file.size());
}

// Overwrites four bytes in little-endian order, as BMP headers store their numbers: 4000, or
// 0x0FA0, becomes A0 0F 00 00. The file is taken by value, so the caller's copy stays as it was;
// offset + 3 must lie inside it.
std::vector<std::uint8_t> Patched(std::vector<std::uint8_t> file, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) file[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return file;
}

std::string Reason(const std::vector<std::uint8_t>& file) {
    try {
        Parse(file);
    } catch (const Exception& error) {
        const std::string prefix = "Cannot load 'scan_000001.bmp': ";
        // Searching backwards from position 0 can only match at the very start, so this tests that
        // the message begins with the prefix.
        EXPECT_EQ(error.Message.rfind(prefix, 0), 0u) << error.Message;
        return error.Message.substr(prefix.size());
    }
    // Returned when nothing was thrown. It equals none of the expected reasons, so a file accepted
    // by mistake fails the comparison.
    return "accepted";
}

TEST(DibFileTest, DescribesThePixelsWhereTheyLieInTheFile) {
    const struct {
        const char* name;
        BmpFields fields;
        bool topDown;
        // When the header gives no count, an indexed depth implies the full table: 4 bits give 16
        // colours and 8 bits give 256. At 24 bits the count is 0, even if the file carries a
        // table.
        std::uint32_t colorCount;
        std::size_t colorTableOffset;
        // Headers plus four bytes per table entry, unless the file states a later start: 54 + 256
        // * 4 = 1078 for a full 8-bit table, and 54 + 3 * 4 = 66 for the table that 24-bit pixels
        // do not use.
        std::size_t pixelOffset;
        // Rows are padded to a multiple of four bytes. Three pixels of 24 bits take 9 bytes and
        // become 12; 33 pixels of 1 bit take 5 bytes and become 8.
        std::size_t stride;
    } cases[] = {
        {"24-bit bottom-up", {.width = 3, .height = 2}, false, 0, 54, 54, 12},
        {"24-bit top-down", {.width = 5, .height = -3}, true, 0, 54, 54, 16},
        {"8-bit, full table", {.width = 5, .height = 3, .bitCount = 8}, false, 256, 54, 1078, 8},
        {"8-bit, 2 of 256 entries", {.width = 5, .height = -3, .bitCount = 8, .colorsUsed = 2}, true, 2, 54, 62, 8},
        {"4-bit", {.width = 9, .height = 2, .bitCount = 4}, false, 16, 54, 118, 8},
        {"1-bit", {.width = 33, .height = 4, .bitCount = 1}, false, 2, 54, 62, 8},
        {"24-bit with an unused table", {.width = 1, .height = 1, .colorsUsed = 3}, false, 0, 54, 66, 4},
        {"V5 header", {.width = 2, .height = 2, .bitCount = 8, .headerSize = 124}, false, 256, 138, 1162, 4},
        {"pixels after a gap", {.width = 2, .height = 2, .bitCount = 1, .pixelOffset = 100}, false, 2, 54, 100, 4},
        {"biSizeImage wrong", {.width = 2, .height = 2, .sizeImage = 5}, false, 0, 54, 54, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> file = BuildBmp(c.fields);
        const DibFile dib = Parse(file);
        EXPECT_TRUE(dib.direct);
        EXPECT_EQ(dib.size, file.size());
        EXPECT_EQ(dib.width, c.fields.width);
        // The sign of the stored height only tells the row order, so the description carries the
        // absolute value and topDown separately.
        EXPECT_EQ(dib.height, std::abs(c.fields.height));
        EXPECT_EQ(dib.topDown, c.topDown);
        EXPECT_EQ(dib.bitCount, c.fields.bitCount);
        EXPECT_EQ(dib.colorCount, c.colorCount);
        EXPECT_EQ(dib.colorTableOffset, c.colorTableOffset);
        EXPECT_EQ(dib.pixelOffset, c.pixelOffset);
        EXPECT_EQ(dib.stride, c.stride);
        // The info header follows the 14 bytes of the file header, and Info must point at it in
        // place, without a copy.
        EXPECT_EQ(static_cast<const std::uint8_t*>(dib.Info()), dib.bytes.get() + 14);
        // Row(0) is the top row of the picture. A bottom-up file stores that row last: with two
        // rows of 12 bytes from offset 54, it lies at 54 + 12 = 66, while a top-down file has it
        // at the pixel offset itself.
        const std::size_t lastStoredRow = c.pixelOffset + (dib.height - 1) * c.stride;
        EXPECT_EQ(dib.Row(0), dib.bytes.get() + (c.topDown ? c.pixelOffset : lastStoredRow));
        EXPECT_EQ(dib.Row(dib.height - 1), dib.bytes.get() + (c.topDown ? lastStoredRow : c.pixelOffset));
    }
}

TEST(DibFileTest, ColorsComeFromTheTableAndIndexesBeyondItAreBlack) {
    const DibFile dib = Parse(BuildBmp({.width = 1, .height = 1, .bitCount = 8, .colorsUsed = 2}));
    // Entry 1 of the fixture's table: blue 36, green 242, red 171.
    EXPECT_EQ(dib.Color(1), 0xFFAB'F224u);
    // Only entries 0 and 1 exist, so 2 is the first index beyond the table and 255 the last that 8
    // bits can hold. Both must give opaque black and not read the pixel data as colours.
    EXPECT_EQ(dib.Color(2), 0xFF00'0000u);
    EXPECT_EQ(dib.Color(255), 0xFF00'0000u);
}

TEST(DibFileTest, FormatsTheSystemNeverWritesAreLeftToTheToolkit) {
    const struct {
        const char* name;
        BmpFields fields;
    } cases[] = {
        {"32-bit", {.bitCount = 32}},
        {"16-bit", {.bitCount = 16}},
        {"RLE8", {.bitCount = 8, .compression = 1, .pixelBytes = 4}},
        {"RLE4", {.bitCount = 4, .compression = 2, .pixelBytes = 4}},
        {"BITFIELDS", {.bitCount = 32, .compression = 3}},
        {"OS/2 header", {.headerSize = 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> file = BuildBmp(c.fields);
        const DibFile dib = Parse(file);
        EXPECT_FALSE(dib.direct);
        EXPECT_EQ(dib.size, file.size());
        // The bytes must come through untouched, because another decoder will need the complete
        // file.
        EXPECT_EQ(std::memcmp(dib.bytes.get(), file.data(), file.size()), 0);
    }
}

TEST(DibFileTest, RefusesWhatItCannotShowAndSaysWhy) {
    std::vector<std::uint8_t> png = BuildBmp({});
    png[0] = 0x89;
    std::vector<std::uint8_t> fileHeaderOnly = BuildBmp({});
    // Two bytes more than the file header, which is too few to hold even the size field that opens
    // the bitmap header.
    fileHeaderOnly.resize(16);
    std::vector<std::uint8_t> infoHeaderCut = BuildBmp({});
    // One byte short of the 40-byte bitmap header, the closest miss possible.
    infoHeaderCut.resize(14 + 39);
    std::vector<std::uint8_t> lastByteMissing = BuildBmp({.width = 3, .height = 2});
    lastByteMissing.pop_back();

    const struct {
        const char* name;
        // Patched rows overwrite a stored field after the file has been built: offset 10 holds the
        // start of the pixel data and offset 14 the size of the bitmap header. A start of
        // 0xFFFFFFF0 would wrap round to a small number if 16 or more were added in 32 bits, and
        // the lowest 32-bit height has no positive counterpart.
        std::vector<std::uint8_t> file;
        std::string reason;
    } cases[] = {
        {"empty", {}, "the file is empty"},
        {"one byte", {'B'}, "not a BMP file"},
        {"another format", png, "not a BMP file"},
        {"file header cut", fileHeaderOnly, "the file header is cut short"},
        {"bitmap header cut", infoHeaderCut, "the bitmap header is cut short"},
        {"header longer than the file", Patched(BuildBmp({}), 14, 4000), "the bitmap header is cut short"},
        {"header size unknown", BuildBmp({.headerSize = 20}), "unknown bitmap header size 20"},
        {"width 0", BuildBmp({.width = 0}), "the bitmap's width 0 is not positive"},
        {"width negative", BuildBmp({.width = -4, .pixelBytes = 0}), "the bitmap's width -4 is not positive"},
        {"height 0", BuildBmp({.height = 0}), "the bitmap's height is 0"},
        {"height out of range",
         BuildBmp({.height = std::numeric_limits<std::int32_t>::min(), .pixelBytes = 0}),
         "the bitmap's height is out of range"},
        {"two planes", BuildBmp({.planes = 2}), "the bitmap has 2 planes, not 1"},
        {"depth unknown", BuildBmp({.bitCount = 7, .pixelBytes = 8}), "unsupported depth of 7 bits per pixel"},
        {"table larger than the depth", BuildBmp({.bitCount = 1, .colorsUsed = 3}),
         "its colour table has 3 entries, more than 1 bits can index"},
        {"table cut short", BuildBmp({.bitCount = 8, .tableEntries = 100, .pixelOffset = 14 + 40 + 400, .pixelBytes = 0}),
         "the colour table is cut short"},
        {"pixels inside the table", Patched(BuildBmp({.bitCount = 8}), 10, 60), "the pixel data starts inside the headers"},
        {"pixels beyond the file", Patched(BuildBmp({}), 10, 0xFFFFFFF0), "the pixel data is cut short"},
        {"last byte missing", lastByteMissing, "the pixel data is cut short"},
        {"width times height beyond any file",
         BuildBmp({.width = 0x7FFFFFFF, .height = 0x7FFFFFFF, .pixelBytes = 64}), "the pixel data is cut short"},
        {"one row wider than the file", BuildBmp({.width = 0x7FFFFFFF, .height = 1, .pixelBytes = 64}),
         "the pixel data is cut short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Reason(c.file), c.reason);
    }
}

TEST(DibFileTest, ReadsTheWholeFileOrNamesTheSystemsReason) {
    ScratchDirectory scratch;
    const std::vector<std::uint8_t> content = BuildBmp({.width = 7, .height = -5, .bitCount = 4});
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read back.
    std::ofstream("scan_000001.bmp", std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                              static_cast<std::streamsize>(content.size()));
    const DibFile dib = ReadDibFile("scan_000001.bmp");
    ASSERT_EQ(dib.size, content.size());
    EXPECT_EQ(std::memcmp(dib.bytes.get(), content.data(), content.size()), 0);
    EXPECT_TRUE(dib.topDown);

    // Returns the whole message, prefix included, unlike Reason. The return type is spelled out
    // because the two return statements yield different types.
    const auto reason = [](const std::string& name) -> std::string {
        try {
            ReadDibFile(name);
        } catch (const Exception& error) {
            return error.Message;
        }
        return "accepted";
    };
    EXPECT_EQ(reason("scan_000002.bmp"), "Cannot load 'scan_000002.bmp': No such file or directory");
    // A directory must be refused with a message of the same form, not read as an empty file.
    EXPECT_EQ(reason("."), "Cannot load '.': file to open is a directory");
}

}  // namespace
