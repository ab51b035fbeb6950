// A 50-page acquisition through the scripted source manager, A4 at 300 dpi in 24 bits, with the
// process's peak resident memory measured over the transfer loop. The loop holds one image at
// a time, so the peak should grow by no more than one page and some working room (32 MB).
// The source hands over each page in a block it fills just before the transfer, as a scanner
// driver does; the final display of the last page is measured apart.
#include "bench_support.h"

#include "imaging/testing.h"
#include "imaging/transfer.h"

#include "platform/vcl/vcl.h"
#include "platform/vcl/qt/vcl_qt.h"
#include "tests/fakedsm/fake_dsm.h"
#include "twain/testing.h"
#include "twain/twain_client.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using fakedsm::Reply;
using fakedsm::Triplet;

constexpr int pages = 50;
constexpr double megabyte = 1024.0 * 1024.0;

const Triplet NativeXfer{DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET};
const Triplet EndXfer{DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER};

struct Peaks {
    std::size_t loop = 0;
};

void ScriptPages(Peaks& peaks) {
    fakedsm::AnswerNext(NativeXfer, Reply{.returnCode = TWRC_XFERDONE, .handle = bench::NewPageBlock()});
    for (int page = 1; page <= pages; ++page) {
        const bool last = page == pages;
        fakedsm::AnswerNext(EndXfer, Reply{.during =
                                               [last, &peaks] {
                                                   if (last) {
                                                       peaks.loop = bench::PeakResidentBytes();
                                                   } else {
                                                       fakedsm::AnswerNext(NativeXfer,
                                                                           Reply{.returnCode = TWRC_XFERDONE,
                                                                                 .handle = bench::NewPageBlock()});
                                                   }
                                               },
                                           .count = static_cast<TW_UINT16>(pages - page)});
    }
}

void FiftyPageAcquisition(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const bench::OutputDirectory directory;
        ResetTwainStateForTests();
        ResetImagingStateForTests();
        fakedsm::WindowsDirectory windows;
        auto window = std::make_unique<TForm>(nullptr);
        auto* image = new TImage(window.get());
        image->AutoSize = true;
        LoadSourceManager();
        OpenSourceManager(window.get());
        Acquire(window.get());
        if (!TwainState.sourceEnabled) {
            state.SkipWithError("the scripted source was not enabled");
            break;
        }
        if (!bench::ResetPeakResident()) {
            state.SkipWithError("/proc/self/clear_refs cannot reset the peak");
            break;
        }
        const std::size_t before = bench::ResidentBytes();
        Peaks peaks;
        ScriptPages(peaks);  // the source's first page counts: it is the one image held
        state.ResumeTiming();

        TransferImages(image, nullptr);

        state.PauseTiming();
        const std::size_t withDisplay = bench::PeakResidentBytes();
        const double page = static_cast<double>(bench::PageDibBytes());
        state.counters["page_MB"] = page / megabyte;
        state.counters["loop_peak_growth_MB"] = static_cast<double>(peaks.loop - before) / megabyte;
        state.counters["budget_MB"] = (page + 32 * megabyte) / megabyte;
        state.counters["peak_growth_with_display_MB"] = static_cast<double>(withDisplay - before) / megabyte;
        state.counters["images_saved"] = static_cast<double>(scanCount);
        ResetTwainStateForTests();
        window.reset();
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(FiftyPageAcquisition)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
