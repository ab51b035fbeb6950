// The whole acquisition of 50 A4 pages at 300 dpi in 24 bits, through the real main window,
// our source manager and a source that hands over prepared pages (prepared_pages_source.cpp),
// against the job's physical minimum in the same run: for each page, open/write/close of the
// same bytes and freeing a block of that size. The two alternate page by page: the source runs
// one page of the minimum just before it makes each of its own, so both meet the same disk.
//
// The client's time per page is the wall time from "Acquire..." to the last end of transfer
// (without the display) or to the last page painted (with it), less the time the source spent
// making its pages (which a scanner spends scanning) and running the minimum. The peak resident
// memory grows by one page and some working room at most (32 MB), display included; it is read
// in a first round of its own, without the minimum beside it.
#include "bench_support.h"
#include "paint_counter.h"

#include "app/main_form.h"
#include "imaging/imaging_state.h"
#include "imaging/testing.h"
#include "platform/vcl/qt/vcl_qt.h"
#include "platform/windows/win_api.h"
#include "twain/testing.h"
#include "twain/twain_client.h"

#include <benchmark/benchmark.h>

#include <QWidget>

#include <malloc.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

constexpr int pages = 50;
constexpr double megabyte = 1024.0 * 1024.0;
using Clock = std::chrono::steady_clock;

bool runMinimum = false;
double minimumSeconds = 0;
int minimumPages = 0;

// One page of the physical minimum: its block is filled untimed, as the source's are.
void PhysicalMinimumPage() {
    const std::size_t fileBytes = 14 + bench::PageDibBytes();
    HGLOBAL block = bench::NewPageFileBlock();
    const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(block));
    char name[32];
    std::snprintf(name, sizeof name, "plain_%06d.bmp", ++minimumPages);

    const Clock::time_point start = Clock::now();
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("open failed");
    for (std::size_t done = 0; done < fileBytes;) {
        const ssize_t written = write(fd, bytes + done, fileBytes - done);
        if (written <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(written);
    }
    close(fd);
    GlobalUnlock(block);
    GlobalFree(block);
    minimumSeconds += bench::Seconds(Clock::now() - start);
}

struct AcquisitionFigures {
    double withoutDisplay = 0;  // seconds for all pages
    double withDisplay = 0;
    std::size_t loopPeakGrowth = 0;
    std::size_t peakGrowthWithDisplay = 0;
};

AcquisitionFigures Acquisition() {
    const bench::OutputDirectory directory;
    ResetTwainStateForTests();
    ResetImagingStateForTests();
    Application->CreateForm(Form1);
    if (!TwainState.dsmOpen) throw std::runtime_error("our source manager did not open");
    Form1->Show();
    bench::PaintCounter counter;
    vcl_qt::WidgetOf(Form1->imgBitmap)->installEventFilter(&counter);
    Application->ProcessMessages();

    // Memory the allocator kept from earlier iterations would hide the loop's own growth.
    malloc_trim(0);
    if (!bench::ResetPeakResident()) throw std::runtime_error("/proc/self/clear_refs cannot reset the peak");
    const std::size_t before = bench::ResidentBytes();
    const int paintsBefore = counter.paints;
    const Clock::time_point start = Clock::now();
    Form1->menuFileAcquire->Click();
    while (scanCount < pages) Application->ProcessMessages();
    for (int round = 0; round < 100 && counter.paints == paintsBefore; ++round) Application->ProcessMessages();
    const Clock::time_point shown = Clock::now();
    const std::size_t peakWithDisplay = bench::PeakResidentBytes();

    const bench::PreparedPagesReport source = bench::AskThePreparedPagesSource(BENCH_WINDOWS_DIR);
    if (counter.paints == paintsBefore) throw std::runtime_error("the last page was never painted");
    if (scanFiles.size() < static_cast<std::size_t>(pages)) throw std::runtime_error("pages were not saved");

    AcquisitionFigures figures;
    figures.withoutDisplay = bench::Seconds(source.lastEnd - start) - source.preparing;
    figures.withDisplay = bench::Seconds(shown - start) - source.preparing;
    figures.peakGrowthWithDisplay = peakWithDisplay - before;
    figures.loopPeakGrowth = source.peakAtLastEnd - before;

    ShutDownTwain(Form1);
    vcl_qt::ResetApplication();
    ResetTwainStateForTests();
    return figures;
}

void FiftyPagesThroughOurSourceManager(benchmark::State& state) {
    setenv("WINDIR", BENCH_WINDOWS_DIR, 1);
    setenv("CPE_BENCH_PAGES", std::to_string(pages).c_str(), 1);
    AcquisitionFigures total;
    AcquisitionFigures memory;
    double minimum = 0;
    int rounds = 0;
    for (auto _ : state) {
        const bool memoryRound = rounds++ == 0;
        runMinimum = !memoryRound;
        minimumSeconds = 0;
        minimumPages = 0;
        const AcquisitionFigures figures = Acquisition();
        runMinimum = false;
        state.SetIterationTime(figures.withDisplay);
        if (memoryRound) {
            memory = figures;
            continue;
        }
        total.withoutDisplay += figures.withoutDisplay;
        total.withDisplay += figures.withDisplay;
        minimum += minimumSeconds;
    }
    const double perPage = 1e3 / (pages * static_cast<double>(rounds - 1));
    const double page = static_cast<double>(bench::PageDibBytes());
    state.counters["client_ms_per_page"] = total.withoutDisplay * perPage;
    state.counters["with_display_ms_per_page"] = total.withDisplay * perPage;
    state.counters["minimum_ms_per_page"] = minimum * perPage;
    state.counters["ratio"] = total.withoutDisplay / minimum;
    state.counters["ratio_with_display"] = total.withDisplay / minimum;
    state.counters["page_MB"] = page / megabyte;
    state.counters["budget_MB"] = (page + 32 * megabyte) / megabyte;
    state.counters["loop_peak_growth_MB"] = static_cast<double>(memory.loopPeakGrowth) / megabyte;
    state.counters["peak_growth_with_display_MB"] = static_cast<double>(memory.peakGrowthWithDisplay) / megabyte;
}

}  // namespace

// Called by the source before it makes each page (see prepared_pages_source.cpp).
extern "C" __attribute__((visibility("default"))) void PreparedPages_BetweenPages() {
    if (runMinimum) PhysicalMinimumPage();
}

BENCHMARK(FiftyPagesThroughOurSourceManager)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
