// The image control's LoadFromFile of a saved page against Qt's QImage::load of the same file
// and against a plain read() of it into a fresh block, in one run: every iteration does all
// three, each starting in turn. Also the memory the control holds after loading, against the
// file's size.
#include "bench_support.h"

#include "platform/vcl/qt/vcl_qt.h"

#include <benchmark/benchmark.h>

#include <QImage>
#include <QImageReader>
#include <QString>

#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Page {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    std::uint16_t bitCount;
};

// A4 at 300 dpi in the three depths the system saves, and at 600 dpi in colour.
const Page pageKinds[] = {
    {"a4_300dpi_24bit.bmp", 2480, 3508, 24},
    {"a4_300dpi_8bit.bmp", 2480, 3508, 8},
    {"a4_300dpi_1bit.bmp", 2480, 3508, 1},
    {"a4_600dpi_24bit.bmp", 4960, 7016, 24},
};

void PutU32(std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The file as the writer saves it: headers, a grey ramp for a table, pixels as a scanner's.
void WritePage(const Page& page) {
    const std::size_t entries = page.bitCount <= 8 ? std::size_t{1} << page.bitCount : 0;
    const std::size_t stride = (std::size_t(page.width) * page.bitCount + 31) / 32 * 4;
    const std::size_t offset = 14 + 40 + 4 * entries;
    std::vector<std::uint8_t> file(offset + stride * std::size_t(page.height));
    file[0] = 'B';
    file[1] = 'M';
    PutU32(file, 2, static_cast<std::uint32_t>(file.size()));
    PutU32(file, 10, static_cast<std::uint32_t>(offset));
    PutU32(file, 14, 40);
    PutU32(file, 18, static_cast<std::uint32_t>(page.width));
    PutU32(file, 22, static_cast<std::uint32_t>(page.height));
    file[26] = 1;
    file[28] = static_cast<std::uint8_t>(page.bitCount);
    PutU32(file, 34, static_cast<std::uint32_t>(stride * std::size_t(page.height)));
    for (std::size_t i = 0; i < entries; ++i) {
        const auto grey = static_cast<std::uint8_t>(i * 255 / (entries - 1));
        file[54 + 4 * i] = file[55 + 4 * i] = file[56 + 4 * i] = grey;
    }
    for (std::size_t i = offset; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 31);
    std::ofstream(page.name, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                      static_cast<std::streamsize>(file.size()));
}

std::size_t FileSize(const char* name) {
    struct stat info {};
    if (stat(name, &info) != 0) throw std::runtime_error("no page file");
    return static_cast<std::size_t>(info.st_size);
}

// Bytes the allocator has handed out and not had back, mapped blocks included.
std::size_t AllocatedBytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

double Timed(const std::function<void()>& work) {
    const Clock::time_point start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void LoadPage(benchmark::State& state) {
    const Page& page = pageKinds[state.range(0)];
    const bench::OutputDirectory directory;
    WritePage(page);
    const std::size_t fileBytes = FileSize(page.name);
    const QString qtName = QString::fromLatin1(page.name);

    // Held memory, each on its own, from nothing loaded.
    const std::size_t beforeControl = AllocatedBytes();
    auto measured = std::make_unique<TBitmap>();
    measured->LoadFromFile(page.name);
    const std::size_t heldByControl = AllocatedBytes() - beforeControl;
    measured.reset();
    const std::size_t beforeQt = AllocatedBytes();
    auto decoded = std::make_unique<QImage>(qtName, "BMP");
    const std::size_t heldByQt = AllocatedBytes() - beforeQt;
    decoded.reset();

    // Each side loads into nothing and lets go of it untimed, so that all three meet the
    // allocator in the same state.
    bool loaded = true;
    double control = 0;
    double qt = 0;
    double plain = 0;
    int round = 0;
    for (auto _ : state) {
        double thisControl = 0;
        const std::function<void()> sides[] = {
            [&] {
                auto bitmap = std::make_unique<TBitmap>();
                thisControl = Timed([&] { bitmap->LoadFromFile(page.name); });
                loaded = loaded && !bitmap->Empty();
            },
            [&] {
                auto image = std::make_unique<QImage>();
                qt += Timed([&] { image->load(qtName, "BMP"); });
                loaded = loaded && !image->isNull();
            },
            [&] {
                std::unique_ptr<std::uint8_t[]> bytes;
                plain += Timed([&] { bytes = bench::PlainRead(page.name); });
                benchmark::DoNotOptimize(bytes.get());
            },
        };
        for (int i = 0; i < 3; ++i) sides[(round + i) % 3]();
        ++round;
        control += thisControl;
        state.SetIterationTime(thisControl);
    }
    if (!loaded) state.SkipWithError("a side did not load the page");
    const double perIteration = 1e3 / static_cast<double>(state.iterations());
    state.counters["control_ms"] = control * perIteration;
    state.counters["qt_ms"] = qt * perIteration;
    state.counters["read_ms"] = plain * perIteration;
    state.counters["control_per_qt"] = control / qt;
    state.counters["control_per_read"] = control / plain;
    state.counters["file_MB"] = static_cast<double>(fileBytes) / (1024.0 * 1024.0);
    state.counters["held_per_file"] = static_cast<double>(heldByControl) / static_cast<double>(fileBytes);
    state.counters["qt_held_per_file"] = static_cast<double>(heldByQt) / static_cast<double>(fileBytes);
    state.SetLabel(page.name);
}

}  // namespace

BENCHMARK(LoadPage)->DenseRange(0, 3)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Qt refuses to decode more than 128 MB by default, and a 600 dpi colour page decodes to 133 MB.
    QImageReader::setAllocationLimit(0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
