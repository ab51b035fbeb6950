// A memory-transfer acquisition of one A4 page at 600 dpi in 24 bits (4960 x 7016, about 100 MB)
// from the virtual scanner, through the real main window and our source manager, its dialog
// hidden so that it scans at once; and, in the same iteration, the same file's bytes written by
// a plain open/write/close, and the scanner's own work of drawing the page's rows into strips of
// the same size (what a scanner spends scanning), each alone.
//
// The client's time is the wall time from "Acquire..." to the page's file under its own name
// (its last strip written, before the end of the transfer and the display), less the scanner's
// own drawing; target: within 1.10 x the plain write. The peak resident memory of the process,
// source and client together, up to then grows by 16 MiB at most:
// both stream. A native transfer of the same page, for comparison, holds the page at least once.
#include "bench_support.h"

#include "app/main_form.h"
#include "imaging/imaging_state.h"
#include "imaging/testing.h"
#include "platform/vcl/qt/vcl_qt.h"
#include "sources/virtual_scanner/core/packed_dib.h"
#include "sources/virtual_scanner/core/scanned_page.h"
#include "sources/virtual_scanner/core/scanner_settings.h"
#include "twain/testing.h"
#include "twain/twain_client.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr double megabyte = 1024.0 * 1024.0;
constexpr int resolution = 600;
constexpr std::size_t preferredStrip = 1u << 16;  // the scanner's preferred buffer

ScanSettings PageSettings() {
    ScanSettings scan;
    scan.pageSize = PageSize::A4;
    scan.resolution = resolution;
    scan.bitsPerPixel = 24;
    return scan;
}

void WriteScannerSettings(const fs::path& file) {
    std::ofstream ini(file);
    ini << "[scan]\npages=1\npixelType=24\npageSize=A4\nresolution=" << resolution
        << "\ntopDown=false\nfillSizeImage=true\n[faults]\nignoreXferCount=true\n";
}

// The scanner's own work for the page: each row drawn and laid out as its strips carry it.
double ScannerDrawing() {
    const ScanSettings scan = PageSettings();
    const PixelSize size = PagePixels(scan);
    ScannedPage page(size, PageLabel{1, 1, 24, resolution}, PixelRect{0, 0, size.width, size.height});
    const std::size_t stride = DibRowBytes(size.width, 24);
    std::vector<unsigned char> strip(std::max<std::size_t>(1, preferredStrip / stride) * stride);
    const Clock::time_point start = Clock::now();
    for (int y = 0; y < page.Height(); ++y) {
        const std::size_t at = static_cast<std::size_t>(y) % (strip.size() / stride) * stride;
        WritePixelRow(strip.data() + at, stride, page.Row(y), page.Width(), y, 24, PixelOrder::Twain);
    }
    benchmark::DoNotOptimize(strip.data());
    return bench::Seconds(Clock::now() - start);
}

double PlainWrite(std::size_t bytes) {
    std::vector<char> block(bytes, 0x5A);
    const Clock::time_point start = Clock::now();
    const int fd = open("plain.bmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("open failed");
    for (std::size_t done = 0; done < bytes;) {
        const ssize_t written = write(fd, block.data() + done, bytes - done);
        if (written <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(written);
    }
    close(fd);
    const double seconds = bench::Seconds(Clock::now() - start);
    fs::remove("plain.bmp");
    return seconds;
}

struct Acquired {
    double seconds = 0;
    std::size_t peakGrowth = 0;
    std::size_t fileBytes = 0;
};

Acquired MemoryAcquisition(TW_UINT16 mechanism) {
    ResetTwainStateForTests();
    ResetImagingStateForTests();
    Application->CreateForm(Form1);
    if (!TwainState.dsmOpen) throw std::runtime_error("our source manager did not open");
    Application->ProcessMessages();
    TwainState.transferMechanism = mechanism;
    TwainState.sourceDialogHidden = true;

    if (!bench::ResetPeakResident()) throw std::runtime_error("/proc/self/clear_refs cannot reset the peak");
    const std::size_t before = bench::ResidentBytes();
    // The loop shows the page once it is over, inside the same dispatch: the moment the file
    // gets its name, and the peak until then, are taken from beside it.
    Clock::time_point named;
    std::size_t peak = 0;
    std::thread watcher([&] {
        while (!fs::exists("scan_000001.bmp")) std::this_thread::sleep_for(std::chrono::microseconds(200));
        named = Clock::now();
        peak = bench::PeakResidentBytes();
    });
    const Clock::time_point start = Clock::now();
    Form1->menuFileAcquire->Click();
    while (!fs::exists("scan_000001.bmp") || TwainState.transferring) Application->ProcessMessages();
    watcher.join();
    while (TwainState.transferring || TwainState.sourceOpen) Application->ProcessMessages();
    Acquired acquired{bench::Seconds(named - start), peak - before, fs::file_size("scan_000001.bmp")};
    ShutDownTwain(Form1);
    vcl_qt::ResetApplication();
    ResetTwainStateForTests();
    fs::remove("scan_000001.bmp");
    return acquired;
}

void MemoryTransferOfAnA4PageAt600Dpi(benchmark::State& state) {
    const bench::OutputDirectory directory;
    WriteScannerSettings(fs::current_path() / "virtual-scanner.ini");
    setenv("VIRTUAL_SCANNER_SETTINGS", (fs::current_path() / "virtual-scanner.ini").c_str(), 1);
    setenv("WINDIR", BENCH_SCANNER_WINDOWS_DIR, 1);
    double client = 0, plain = 0, drawing = 0;
    Acquired memory;
    for (auto _ : state) {
        memory = MemoryAcquisition(TWSX_MEMORY);
        drawing = ScannerDrawing();
        plain = PlainWrite(memory.fileBytes);
        client = memory.seconds - drawing;
        state.SetIterationTime(client);
    }
    const Acquired native = MemoryAcquisition(TWSX_NATIVE);
    state.counters["file_MB"] = static_cast<double>(memory.fileBytes) / megabyte;
    state.counters["client_ms"] = client * 1000;
    state.counters["scanner_drawing_ms"] = drawing * 1000;
    state.counters["plain_write_ms"] = plain * 1000;
    state.counters["client_per_plain_write"] = client / plain;
    state.counters["peak_growth_MB"] = static_cast<double>(memory.peakGrowth) / megabyte;
    state.counters["native_peak_growth_MB"] = static_cast<double>(native.peakGrowth) / megabyte;
    state.counters["native_ms"] = native.seconds * 1000;
}

}  // namespace

BENCHMARK(MemoryTransferOfAnA4PageAt600Dpi)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
