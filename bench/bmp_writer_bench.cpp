// SaveDibAsBitmap of an A4 page at 300 dpi against a plain write() of the same bytes into the
// same directory: the writer should cost no more than the write itself (no copy, no conversion).
#include "bench_support.h"

#include "imaging/bmp_writer.h"
#include "imaging/imaging_state.h"

#include "platform/windows/win_api.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

std::vector<std::uint8_t> PageFileBytes() {
    HGLOBAL block = bench::NewPageBlock();
    std::vector<std::uint8_t> bytes(14 + bench::PageDibBytes());
    std::memcpy(bytes.data() + 14, GlobalLock(block), bench::PageDibBytes());
    GlobalUnlock(block);
    GlobalFree(block);
    bytes[0] = 'B';
    bytes[1] = 'M';
    return bytes;
}

void WriteWhole(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(written);
    }
}

void SaveDibAsBitmapPage(benchmark::State& state) {
    const bench::OutputDirectory directory;
    for (auto _ : state) {
        state.PauseTiming();
        HGLOBAL page = bench::NewPageBlock();
        scanFiles.clear();
        state.ResumeTiming();
        SaveDibAsBitmap(page, 1);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (14 + bench::PageDibBytes())));
}

void PlainWritePage(benchmark::State& state) {
    const bench::OutputDirectory directory;
    std::vector<std::uint8_t> bytes = PageFileBytes();
    for (auto _ : state) {
        // The same pause as the writer's side, which meets a freshly filled page.
        state.PauseTiming();
        bytes = PageFileBytes();
        state.ResumeTiming();
        const int fd = open("plain_write.bmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw std::runtime_error("open failed");
        WriteWhole(fd, bytes);
        close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

// Interleaved repetitions, so that both sides meet the same state of the page cache and disk.
BENCHMARK(SaveDibAsBitmapPage)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(PlainWritePage)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
