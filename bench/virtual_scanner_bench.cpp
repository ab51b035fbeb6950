// The virtual scanner's page at the largest size people scan at (A4, 300 dpi, 24 bits): the
// chart drawn and packed into a fresh global block, against the least any source must do for
// that page, a fresh block of the same size with every byte written once. Each side frees its
// block. The chart goes through an RGB picture first, so about twice the minimum is expected.
#include "bench_support.h"

#include "sources/virtual_scanner/core/packed_dib.h"
#include "sources/virtual_scanner/core/test_chart.h"

#include "platform/windows/win_api.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

constexpr PixelSize kPage{bench::pageWidth, bench::pageHeight};

void ScanChartPage(benchmark::State& state) {
    for (auto _ : state) {
        const RgbImage page = RenderTestPage(kPage, PageLabel{1, 1, 24, 300});
        HGLOBAL dib = MakePackedDib(page, DibFormat{24, false, true, 300});
        benchmark::DoNotOptimize(dib);
        GlobalFree(dib);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench::PageDibBytes()));
}

void FillBlockOnce(benchmark::State& state) {
    for (auto _ : state) {
        HGLOBAL dib = GlobalAlloc(GMEM_MOVEABLE, bench::PageDibBytes());
        void* bytes = GlobalLock(dib);
        std::memset(bytes, 0x5a, bench::PageDibBytes());
        benchmark::DoNotOptimize(bytes);
        GlobalUnlock(dib);
        GlobalFree(dib);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench::PageDibBytes()));
}

}  // namespace

BENCHMARK(ScanChartPage)->Unit(benchmark::kMillisecond);
BENCHMARK(FillBlockOnce)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
