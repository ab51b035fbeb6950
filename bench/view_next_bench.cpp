// View > Next over 20 saved A4 pages at 300 dpi in 24 bits, through the real main window
// (offscreen): the time from choosing the item to the page painted, per page. In the same run,
// interleaved, a plain read() of each page into a fresh block, the least that showing it takes,
// and Qt's QImage::load of it, which is how the control read pages before.
#include "bench_support.h"
#include "paint_counter.h"

#include "app/main_form.h"
#include "imaging/bmp_writer.h"
#include "imaging/catalogue.h"
#include "imaging/imaging_state.h"
#include "imaging/testing.h"
#include "platform/vcl/qt/vcl_qt.h"
#include "twain/testing.h"
#include "twain/twain_client.h"

#include <benchmark/benchmark.h>

#include <QImage>
#include <QWidget>


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int pages = 20;
using Clock = std::chrono::steady_clock;

void NextOverTwentyPages(benchmark::State& state) {
    setenv("WINDIR", BENCH_WINDOWS_DIR, 1);
    const bench::OutputDirectory directory;
    ResetTwainStateForTests();
    ResetImagingStateForTests();
    for (int page = 1; page <= pages; ++page) SaveDibAsBitmap(bench::NewPageBlock(), page);
    Application->CreateForm(Form1);
    Form1->Show();
    bench::PaintCounter counter;
    vcl_qt::WidgetOf(Form1->imgBitmap)->installEventFilter(&counter);
    Application->ProcessMessages();

    double next = 0;
    double plain = 0;
    double qt = 0;
    std::unique_ptr<std::uint8_t[]> held;
    QImage decoded;
    for (auto _ : state) {
        ShowImage(Form1->imgBitmap, 0);  // nothing recorded there: makes 0 current, shows nothing
        double sweep = 0;
        for (int page = 1; page <= pages; ++page) {
            char name[32];
            std::snprintf(name, sizeof name, "scan_%06d.bmp", page);
            const auto readPlainly = [&] {
                const Clock::time_point start = Clock::now();
                held = bench::PlainRead(name);
                plain += bench::Seconds(Clock::now() - start);
            };
            const auto decodeWithQt = [&] {
                const Clock::time_point start = Clock::now();
                decoded.load(QString::fromLatin1(name), "BMP");
                qt += bench::Seconds(Clock::now() - start);
            };
            if (page % 2 == 0) readPlainly();
            if (page % 4 == 1) decodeWithQt();
            const int paintsBefore = counter.paints;
            const Clock::time_point start = Clock::now();
            Form1->menuViewNextImage->Click();
            for (int round = 0; round < 100 && counter.paints == paintsBefore; ++round) {
                Application->ProcessMessages();
            }
            sweep += bench::Seconds(Clock::now() - start);
            if (counter.paints == paintsBefore) state.SkipWithError("a page was never painted");
            if (currentImage != page) state.SkipWithError("View > Next did not move to the next page");
            if (page % 2 == 1) readPlainly();
            if (page % 4 != 1) decodeWithQt();
        }
        next += sweep;
        state.SetIterationTime(sweep);
    }
    const double perPage = 1e3 / (pages * static_cast<double>(state.iterations()));
    state.counters["next_ms_per_page"] = next * perPage;
    state.counters["read_ms_per_page"] = plain * perPage;
    state.counters["next_per_read"] = next / plain;
    state.counters["qt_load_ms_per_page"] = qt * perPage;

    ShutDownTwain(Form1);
    vcl_qt::ResetApplication();
    ResetTwainStateForTests();
}

}  // namespace

BENCHMARK(NextOverTwentyPages)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
