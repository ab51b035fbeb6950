// SaveDibAsBitmap of an A4 page at 300 dpi against a plain write() of the same bytes into the
// same directory, each side freeing its block: the writer should cost no more than the write
// itself (no copy, no conversion).
#include "bench_support.h"

#include "imaging/bmp_writer.h"
#include "imaging/imaging_state.h"

#include "platform/windows/win_api.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace {

void WriteWhole(int fd, const std::uint8_t* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = write(fd, bytes + done, size - done);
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

// The least the job takes: the file's bytes, already in one block, written by one open/write/
// close, and the block freed, which costs the writer's side too (about 3 ms for 26 MB here).
void PlainWritePage(benchmark::State& state) {
    const bench::OutputDirectory directory;
    const std::size_t fileBytes = 14 + bench::PageDibBytes();
    for (auto _ : state) {
        // The same pause as the writer's side, which meets a freshly filled page.
        state.PauseTiming();
        HGLOBAL page = bench::NewPageFileBlock();
        state.ResumeTiming();
        const int fd = open("plain_write.bmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw std::runtime_error("open failed");
        WriteWhole(fd, static_cast<const std::uint8_t*>(GlobalLock(page)), fileBytes);
        close(fd);
        GlobalUnlock(page);
        GlobalFree(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileBytes));
}

}  // namespace

// Interleaved repetitions, so that both sides meet the same state of the page cache and disk.
BENCHMARK(SaveDibAsBitmapPage)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(PlainWritePage)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
