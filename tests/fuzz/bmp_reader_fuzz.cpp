// Feeds the image control's BMP reader arbitrary files: each is refused with Exception, or comes
// back with every row, every colour table entry and the header inside the bytes it was given.
// Every byte a painter may read is read here, so that AddressSanitizer sees a view that
// overreaches.
#include "platform/vcl/dib_file.h"
#include "platform/vcl/vcl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "bmp_reader_fuzz: %s\n", what);
    std::abort();
}

bool Within(const DibFile& dib, const void* start, std::size_t length) {
    const auto* first = static_cast<const std::uint8_t*>(start);
    return first >= dib.bytes.get() && length <= dib.size && first - dib.bytes.get() <= std::ptrdiff_t(dib.size - length);
}

// Sums what a painter reads, so that the reads are not optimised away.
volatile std::uint32_t sink;

void ReadAsAPainterWould(const DibFile& dib) {
    if (dib.width <= 0 || dib.height <= 0) Fail("a size that is not positive");
    if (!dib.direct) return;
    const std::size_t rowBytes = (std::size_t{dib.bitCount} * std::size_t(dib.width) + 7) / 8;
    if (rowBytes > dib.stride) Fail("a stride shorter than the row");
    if (!Within(dib, dib.Info(), 40)) Fail("the header outside the file");
    if (!Within(dib, dib.ColorTable(), 4 * std::size_t{dib.colorCount})) Fail("the table outside the file");
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < 256; ++i) sum += dib.Color(i);
    for (std::int32_t y = 0; y < dib.height; ++y) {
        const std::uint8_t* row = dib.Row(y);
        if (!Within(dib, row, rowBytes)) Fail("a row outside the file");
        for (std::size_t i = 0; i < rowBytes; ++i) sum += row[i];
    }
    sink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the input's length, so that a read one byte beyond is a finding.
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
    if (size != 0) std::memcpy(bytes.get(), data, size);
    try {
        const DibFile dib = ParseDibFile("fuzz.bmp", std::move(bytes), size);
        if (dib.size != size) Fail("the file's length changed");
        ReadAsAPainterWould(dib);
    } catch (const Exception& error) {
        if (error.Message.rfind("Cannot load 'fuzz.bmp': ", 0) != 0) Fail("a message that does not name the file");
    }
    return 0;
}
