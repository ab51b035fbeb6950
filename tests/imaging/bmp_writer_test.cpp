#include "dib_fixture.h"
#include "imaging/testing.h"
#include "tests/support/scratch_directory.h"

#include "imaging/bmp_writer.h"
#include "imaging/imaging_state.h"

#include "platform/windows/standin.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>

namespace {

using namespace imagingtest;
namespace fs = std::filesystem;

class BmpWriter : public ::testing::Test {
protected:
    void SetUp() override {
        ResetImagingStateForTests();
        liveBefore = StandIn_LiveGlobalBlocks();
    }

    // Saves the bytes as image number 1 and returns the file's contents.
    Bytes Save(const Bytes& dib, std::int32_t imageNumber = 1) {
        SaveDibAsBitmap(ToGlobal(dib), imageNumber);
        EXPECT_EQ(StandIn_LiveGlobalBlocks(), liveBefore) << "the handle is freed";
        return ReadFile(scratch.Path() / ("scan_" + Padded(imageNumber) + ".bmp"));
    }

    static std::string Padded(std::int32_t n) {
        std::string digits = std::to_string(n);
        return std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits;
    }

    ScratchDirectory scratch;
    std::size_t liveBefore = 0;
};

// What lands in the file: the header's two sizes, the biSizeImage it carries, and how many bytes
// of the block follow the header.
struct Written {
    std::uint32_t fileSize;
    std::uint32_t pixelOffset;
    std::uint32_t sizeImage;
    std::size_t dibBytes;
};

struct LayoutCase {
    const char* name;
    DibHeader header;
    std::size_t colourEntries;
    std::size_t pixelBytes;
    Written expected;
};

void ExpectFileOf(const Bytes& file, const Bytes& dib, const Written& expected, const char* name) {
    Bytes expectedDib(dib.begin(), dib.begin() + static_cast<std::ptrdiff_t>(expected.dibBytes));
    PutU32(expectedDib, 20, expected.sizeImage);
    EXPECT_EQ(file, BitmapFile(expected.fileSize, expected.pixelOffset, expectedDib)) << name;
    EXPECT_EQ(file.size(), expected.fileSize) << name << ": bfSize is the file's length";
}

TEST_F(BmpWriter, WellFormedBlocksGoToTheFileByteForByte) {
    const LayoutCase cases[] = {
        {"24-bit 3x2", {3, 2, 24}, 0, 24, {78, 54, 24, 64}},
        {"1-bit 10x4", {10, 4, 1}, 2, 16, {78, 62, 16, 64}},
        {"8-bit 5x3 compressed, size estimated", {5, 3, 8, 1}, 256, 36, {1114, 1078, 36, 1100}},
        {"size filled in, larger than the rows", {3, 2, 24, 0, 40}, 0, 40, {94, 54, 40, 80}},
        {"size filled in, compressed", {5, 3, 8, 1, 10}, 256, 10, {1088, 1078, 10, 1074}},
        {"biClrUsed 16 with the full table", {5, 3, 8, 0, 0, 16}, 256, 24, {1102, 1078, 24, 1088}},
        {"block longer than the image", {3, 2, 24}, 0, 124, {78, 54, 24, 64}},
    };
    for (const LayoutCase& c : cases) {
        const Bytes dib = MakeDib(c.header, c.colourEntries, c.pixelBytes);
        ExpectFileOf(Save(dib), dib, c.expected, c.name);
        EXPECT_EQ(scanFiles[1], "scan_000001.bmp") << c.name;
    }
}

// Blocks shorter than their header says: the file holds what the block holds, and its header
// says so. A block whose declared short colour table fits is laid out with that table.
TEST_F(BmpWriter, ShortBlocksAreWrittenAsFarAsTheyGo) {
    constexpr std::int32_t most = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t least = std::numeric_limits<std::int32_t>::min();
    const LayoutCase cases[] = {
        {"8-bit, 4 colours declared and sent", {4, 2, 8, 0, 0, 4}, 4, 8, {78, 70, 8, 64}},
        {"1-bit, 1 colour declared and sent", {8, 2, 1, 0, 0, 1}, 1, 8, {66, 58, 8, 52}},
        {"8-bit, short table not declared: the pixels at the end", {4, 2, 8}, 4, 8, {78, 70, 8, 64}},
        {"8-bit, header only", {4, 2, 8}, 0, 0, {54, 1078, 0, 40}},
        {"compressed, estimate beyond the block", {5, 3, 8, 1}, 256, 20, {1098, 1078, 20, 1084}},
        {"top-down", {3, -2, 24}, 0, 24, {78, 54, 24, 64}},
        {"negative width", {-3, 2, 24}, 0, 24, {78, 54, 24, 64}},
        {"width x height beyond 32 bits", {most, most, 24}, 0, 24, {78, 54, 24, 64}},
        {"most negative width and height", {least, least, 24, 1}, 0, 24, {78, 54, 24, 64}},
        {"rows cut short", {3, 2, 24}, 0, 12, {66, 54, 12, 52}},
        {"filled-in size beyond the block", {3, 2, 24, 0, 1000}, 0, 24, {78, 54, 1000, 64}},
        {"filled-in size near 4 GiB", {3, 2, 8, 0, 0xFFFFFFF0u}, 256, 8, {1086, 1078, 0xFFFFFFF0u, 1072}},
    };
    for (const LayoutCase& c : cases) {
        const Bytes dib = MakeDib(c.header, c.colourEntries, c.pixelBytes);
        ExpectFileOf(Save(dib), dib, c.expected, c.name);
        EXPECT_EQ(scanFiles[1], "scan_000001.bmp") << c.name;
    }
}

TEST_F(BmpWriter, RefusedImagesLeaveAnEmptyFileAndNoEntry) {
    struct Case {
        const char* name;
        Bytes dib;
    };
    Bytes cutHeader = MakeDib({3, 2, 24}, 0, 0);
    cutHeader.resize(39);
    const Case cases[] = {
        {"4-bit", MakeDib({3, 2, 4}, 16, 8)},   {"16-bit", MakeDib({3, 2, 16}, 0, 16)},
        {"32-bit", MakeDib({3, 2, 32}, 0, 24)}, {"0-bit", MakeDib({3, 2, 0}, 0, 24)},
        {"39-byte block", cutHeader},           {"empty block", Bytes{}},
    };
    for (const Case& c : cases) {
        WriteFile("scan_000005.bmp", Bytes(100, 0xAA));
        EXPECT_TRUE(Save(c.dib, 5).empty()) << c.name << ": an earlier file is emptied too";
        EXPECT_EQ(scanFiles.count(5), 0u) << c.name;
    }
}

TEST_F(BmpWriter, NamesTheFileAfterTheNumberAndRecordsItUnderIt) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {7, "scan_000007.bmp"}, {999999, "scan_999999.bmp"}, {1234567, "scan_1234567.bmp"}};
    const Bytes dib = MakeDib({3, 2, 24}, 0, 24);
    for (const auto& [number, name] : cases) {
        WriteFile(name, Bytes(500, 0x55));
        SaveDibAsBitmap(ToGlobal(dib), number);
        EXPECT_EQ(ReadFile(name).size(), 78u) << name << " replaced without notice";
        EXPECT_EQ(scanFiles.at(number), name);
    }
    EXPECT_EQ(scanFiles.size(), 3u);
}

TEST_F(BmpWriter, RecordingFillsAnEmptyEntryAndReplacesAnOldOne) {
    scanFiles[1] = "";
    scanFiles[2] = "elsewhere.bmp";
    const Bytes dib = MakeDib({3, 2, 24}, 0, 24);
    SaveDibAsBitmap(ToGlobal(dib), 1);
    SaveDibAsBitmap(ToGlobal(dib), 2);
    EXPECT_EQ(scanFiles[1], "scan_000001.bmp");
    EXPECT_EQ(scanFiles[2], "scan_000002.bmp");
}

TEST_F(BmpWriter, AHandleThatWillNotLockIsNotedAsLostAndReleased) {
    HGLOBAL dib = ToGlobal(MakeDib({3, 2, 24}, 0, 24));
    StandIn_FailNextGlobalLock();
    SaveDibAsBitmap(dib, 1);

    EXPECT_FALSE(fs::exists("scan_000001.bmp"));
    EXPECT_TRUE(scanFiles.empty());
    ASSERT_EQ(failedSaves.size(), 1u);
    EXPECT_EQ(failedSaves[0].fileName, "scan_000001.bmp");
    EXPECT_EQ(failedSaves[0].reason, "the source's handle is global memory that could not be locked");
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), liveBefore) << "freed";
}

// /dev/full takes the open and refuses every byte, as a full disk does: a small image fails
// when its buffered bytes are flushed at the close, a large one at the write itself.
TEST_F(BmpWriter, AFileNotSavedWholeMakesNoEntryAndIsNotedWithTheSystemsReason) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        Bytes dib;
        const char* reason;
    };
    const auto toFullDevice = [] { fs::create_symlink("/dev/full", "scan_000001.bmp"); };
    const Case cases[] = {
        {"cannot be opened", [] { fs::create_directory("scan_000001.bmp"); }, MakeDib({3, 2, 24}, 0, 24),
         "Is a directory"},
        {"the close fails", toFullDevice, MakeDib({3, 2, 24}, 0, 24), "No space left on device"},
        {"a write fails", toFullDevice, MakeDib({1000, 100, 24}, 0, 300000), "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetImagingStateForTests();
        fs::remove("scan_000001.bmp");
        c.prepare();
        SaveDibAsBitmap(ToGlobal(c.dib), 1);
        EXPECT_TRUE(scanFiles.empty());
        ASSERT_EQ(failedSaves.size(), 1u);
        EXPECT_EQ(failedSaves[0].imageNumber, 1);
        EXPECT_EQ(failedSaves[0].fileName, "scan_000001.bmp");
        EXPECT_EQ(failedSaves[0].reason, c.reason);
        EXPECT_EQ(StandIn_LiveGlobalBlocks(), liveBefore);
    }

    ResetImagingStateForTests();
    fs::remove("scan_000001.bmp");
    Save(MakeDib({3, 2, 24}, 0, 24));
    EXPECT_TRUE(failedSaves.empty()) << "a whole file is no failure";
    WriteFile("scan_000002.bmp", Bytes(100, 0xAA));
    Save(MakeDib({3, 2, 16}, 0, 16), 2);
    EXPECT_TRUE(failedSaves.empty()) << "nor is a refused depth";
}

// The writer's files as an independent reader sees them, in sizes that need row padding.
struct RoundTrip {
    const char* name;
    int width;
    int height;
    std::uint16_t bitCount;
    bool topDown;
    std::uint32_t coloursSent;  // palette images: fewer than the depth allows means a short table
};

QImage RandomImage(const RoundTrip& c, std::mt19937& random) {
    QImage image(c.width, c.height, c.bitCount == 24 ? QImage::Format_RGB32 : QImage::Format_Indexed8);
    if (c.bitCount != 24) {
        QList<QRgb> palette;
        for (std::uint32_t i = 0; i < c.coloursSent; ++i) palette.append(qRgb(random() % 256, random() % 256, random() % 256));
        image.setColorTable(palette);
    }
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            if (c.bitCount == 24) image.setPixel(x, y, qRgb(random() % 256, random() % 256, random() % 256));
            else image.setPixel(x, y, random() % c.coloursSent);
        }
    }
    return image;
}

// The packed DIB of the image: rows bottom-up (or top-down), BGR or palette indices, padded.
Bytes DibOf(const QImage& image, const RoundTrip& c) {
    const std::size_t row = RowBytes(c.width, c.bitCount);
    const bool shortTable = c.bitCount != 24 && c.coloursSent < (1u << c.bitCount);
    const std::size_t entries = c.bitCount == 24 ? 0 : shortTable ? c.coloursSent : (1u << c.bitCount);
    Bytes dib = MakeDib({c.width, c.topDown ? -c.height : c.height, c.bitCount, 0, 0, shortTable ? c.coloursSent : 0},
                        entries, row * c.height);
    std::fill(dib.begin() + 40, dib.end(), 0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(image.colorCount()); ++i) {
        const QRgb colour = image.color(static_cast<int>(i));
        dib[40 + 4 * i] = static_cast<std::uint8_t>(qBlue(colour));
        dib[40 + 4 * i + 1] = static_cast<std::uint8_t>(qGreen(colour));
        dib[40 + 4 * i + 2] = static_cast<std::uint8_t>(qRed(colour));
    }
    const std::size_t pixels = 40 + 4 * entries;
    for (int y = 0; y < c.height; ++y) {
        const std::size_t start = pixels + row * (c.topDown ? y : c.height - 1 - y);
        for (int x = 0; x < c.width; ++x) {
            if (c.bitCount == 24) {
                const QRgb colour = image.pixel(x, y);
                dib[start + 3 * x] = static_cast<std::uint8_t>(qBlue(colour));
                dib[start + 3 * x + 1] = static_cast<std::uint8_t>(qGreen(colour));
                dib[start + 3 * x + 2] = static_cast<std::uint8_t>(qRed(colour));
            } else if (c.bitCount == 8) {
                dib[start + x] = static_cast<std::uint8_t>(image.pixelIndex(x, y));
            } else if (image.pixelIndex(x, y) != 0) {
                dib[start + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            }
        }
    }
    return dib;
}

TEST_F(BmpWriter, AnIndependentReaderSeesThePicturesThatWereSent) {
    const RoundTrip cases[] = {
        {"24-bit 1x1", 1, 1, 24, false, 0},         {"24-bit 5x3", 5, 3, 24, false, 0},
        {"24-bit 13x7", 13, 7, 24, false, 0},       {"24-bit 5x3 top-down", 5, 3, 24, true, 0},
        {"8-bit 7x5", 7, 5, 8, false, 256},         {"8-bit 7x5, 3 colours sent", 7, 5, 8, false, 3},
        {"1-bit 13x7", 13, 7, 1, false, 2},         {"1-bit 33x3, 1 colour sent", 33, 3, 1, false, 1},
    };
    std::mt19937 random(20241215);
    for (const RoundTrip& c : cases) {
        const QImage sent = RandomImage(c, random);
        Save(DibOf(sent, c));
        QImage read;
        ASSERT_TRUE(read.load(QString::fromStdString((scratch.Path() / "scan_000001.bmp").string()), "BMP")) << c.name;
        ASSERT_EQ(read.size(), sent.size()) << c.name;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                ASSERT_EQ(QColor(read.pixel(x, y)).name(), QColor(sent.pixel(x, y)).name())
                    << c.name << " at " << x << "," << y;
            }
        }
    }
}

}  // namespace
