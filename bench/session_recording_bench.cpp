// What recording a session costs: the whole acquisition of 50 A4 pages at 300 dpi in 24 bits,
// through the real main window, our source manager and the prepared-pages source, once without
// and once with the recording, alternating inside each iteration so that both meet the same
// machine. Each run is timed from "Acquire..." to the end of the shutdown, which closes the
// recording, less the time the source spent making its pages (which a scanner spends
// scanning). The pages are the virtual scanner's test chart, or noise, which no compressor
// can shrink; the recording's size per page is reported against the raw page.
#include "bench_support.h"

#include "app/main_form.h"
#include "imaging/imaging_state.h"
#include "imaging/testing.h"
#include "platform/vcl/qt/vcl_qt.h"
#include "platform/windows/win_api.h"
#include "sources/virtual_scanner/core/packed_dib.h"
#include "sources/virtual_scanner/core/test_chart.h"
#include "twain/testing.h"
#include "twain/twain_client.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int pages = 50;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> ChartPage() {
    const RgbImage chart = RenderTestPage({bench::pageWidth, bench::pageHeight}, {1, pages, 24, 300});
    HGLOBAL block = MakePackedDib(chart, {24, false, true, 300});
    if (block == nullptr) throw std::runtime_error("no memory for the chart");
    const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(block));
    std::vector<std::uint8_t> dib(bytes, bytes + GlobalSize(block));
    GlobalUnlock(block);
    GlobalFree(block);
    return dib;
}

std::vector<std::uint8_t> NoisePage() {
    std::vector<std::uint8_t> dib = ChartPage();
    std::mt19937 random(15);
    for (std::size_t i = 40; i < dib.size(); ++i) dib[i] = static_cast<std::uint8_t>(random());
    return dib;
}

// Seconds the client took for the whole acquisition and its shutdown.
double Acquisition(const char* recording) {
    if (recording != nullptr) setenv("CPE_RECORD", recording, 1);
    else unsetenv("CPE_RECORD");
    ResetTwainStateForTests();
    ResetImagingStateForTests();
    Application->CreateForm(Form1);
    if (!TwainState.dsmOpen) throw std::runtime_error("our source manager did not open");
    Application->ProcessMessages();

    const Clock::time_point start = Clock::now();
    Form1->menuFileAcquire->Click();
    while (scanCount < pages) Application->ProcessMessages();
    const double preparing = bench::AskThePreparedPagesSource(BENCH_WINDOWS_DIR).preparing;
    ShutDownTwain(Form1);
    const double seconds = bench::Seconds(Clock::now() - start) - preparing;

    if (scanFiles.size() < static_cast<std::size_t>(pages)) throw std::runtime_error("pages were not saved");
    vcl_qt::ResetApplication();
    ResetTwainStateForTests();
    unsetenv("CPE_RECORD");
    return seconds;
}

void FiftyPagesWithAndWithoutRecording(benchmark::State& state, std::vector<std::uint8_t> (*page)()) {
    const bench::OutputDirectory directory;
    const std::vector<std::uint8_t> dib = page();
    const std::string pageFile = (directory.Path() / "page.dib").string();
    std::ofstream(pageFile, std::ios::binary).write(reinterpret_cast<const char*>(dib.data()), dib.size());
    setenv("WINDIR", BENCH_WINDOWS_DIR, 1);
    setenv("CPE_BENCH_PAGES", std::to_string(pages).c_str(), 1);
    setenv("CPE_BENCH_PAGE_FILE", pageFile.c_str(), 1);
    const std::string recording = (directory.Path() / "session.cpes").string();

    double plain = 0;
    double recorded = 0;
    std::uintmax_t recordedBytes = 0;
    int rounds = 0;
    for (auto _ : state) {
        // Alternating which goes first, so that neither always meets a warmer machine.
        const bool recordFirst = rounds++ % 2 == 1;
        const double first = Acquisition(recordFirst ? recording.c_str() : nullptr);
        const double second = Acquisition(recordFirst ? nullptr : recording.c_str());
        plain += recordFirst ? second : first;
        recorded += recordFirst ? first : second;
        recordedBytes = std::filesystem::file_size(recording);
        state.SetIterationTime(first + second);
    }
    unsetenv("CPE_BENCH_PAGE_FILE");
    const double perPage = 1e3 / (pages * static_cast<double>(rounds));
    state.counters["plain_ms_per_page"] = plain * perPage;
    state.counters["recorded_ms_per_page"] = recorded * perPage;
    state.counters["ratio"] = recorded / plain;
    state.counters["raw_page_bytes"] = static_cast<double>(dib.size());
    state.counters["recorded_bytes_per_page"] = static_cast<double>(recordedBytes) / pages;
    state.counters["recorded_per_raw"] = static_cast<double>(recordedBytes) / pages / static_cast<double>(dib.size());
}

}  // namespace

BENCHMARK_CAPTURE(FiftyPagesWithAndWithoutRecording, chart, ChartPage)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FiftyPagesWithAndWithoutRecording, noise, NoisePage)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
