// A colour A4 page at 300 dpi from SANE's test device: libsane delivering its bytes and nothing
// more, against the same page read by the SANE bridge into a DIB and saved by the client's
// writer, and read by the bridge in the strips of a memory transfer, each written to the file
// as it comes. The bridge's side should cost little more than the device's own delivery, and
// a memory transfer no more memory for a long page than for a short one.
#include "bench_support.h"

#include "imaging/bmp_writer.h"
#include "imaging/imaging_state.h"
#include "platform/windows/win_api.h"
#include "sources/sane/sane_page.h"
#include "sources/sane/sane_strips.h"

#include <benchmark/benchmark.h>
#include <sane/sane.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

int FindOption(SANE_Handle device, const char* name) {
    SANE_Int count = 0;
    sane_control_option(device, 0, SANE_ACTION_GET_VALUE, &count, nullptr);
    for (int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* option = sane_get_option_descriptor(device, i);
        if (option != nullptr && option->name != nullptr && std::strcmp(option->name, name) == 0) return i;
    }
    throw std::runtime_error(std::string("no option ") + name);
}

void Set(SANE_Handle device, const char* name, void* value) {
    if (sane_control_option(device, FindOption(device, name), SANE_ACTION_SET_VALUE, value, nullptr) != SANE_STATUS_GOOD) {
        throw std::runtime_error(std::string("cannot set ") + name);
    }
}

// test:0 in colour at 300 dpi, 210 mm wide and `millimetres` long (200 at most, the device's
// own limit), under a configuration naming only the test backend.
class A4Device {
public:
    explicit A4Device(int millimetres = 200) {
        const std::filesystem::path config = std::filesystem::path(SANE_BENCH_ROOT) / "sane-config";
        std::filesystem::create_directories(config);
        std::ofstream(config / "dll.conf") << "test\n";
        setenv("SANE_CONFIG_DIR", config.c_str(), 1);
        SANE_Int version = 0;
        sane_init(&version, nullptr);
        if (sane_open("test:0", &handle) != SANE_STATUS_GOOD) throw std::runtime_error("cannot open test:0");
        char colour[] = "Color";
        Set(handle, "mode", colour);
        char picture[] = "Color pattern";
        Set(handle, "test-picture", picture);
        SANE_Word dpi = SANE_FIX(300);
        Set(handle, "resolution", &dpi);
        SANE_Word width = SANE_FIX(210);
        Set(handle, "br-x", &width);
        SANE_Word height = SANE_FIX(millimetres);
        Set(handle, "br-y", &height);
    }
    ~A4Device() {
        sane_close(handle);
        sane_exit();
    }
    // Outside the timing: libsane's reader thread must have wound down before it is cancelled.
    void EndPage() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sane_cancel(handle);
    }

    SANE_Handle handle = nullptr;
};

void WriteWhole(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written <= 0) throw std::runtime_error("write failed");
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void LibsaneAlone(benchmark::State& state) {
    A4Device device;
    std::vector<unsigned char> chunk(1 << 16);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        if (sane_start(device.handle) != SANE_STATUS_GOOD) throw std::runtime_error("sane_start");
        SANE_Int got = 0;
        while (sane_read(device.handle, chunk.data(), static_cast<SANE_Int>(chunk.size()), &got) == SANE_STATUS_GOOD) {
            bytes += got;
        }
        state.PauseTiming();
        device.EndPage();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes);
}

// The physical minimum of getting the page into a file: every chunk libsane delivers is written
// as it comes, with the same 54-byte header in front that the writer puts there.
void LibsaneToFile(benchmark::State& state) {
    A4Device device;
    const bench::OutputDirectory directory;
    std::vector<unsigned char> chunk(1 << 16);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        if (sane_start(device.handle) != SANE_STATUS_GOOD) throw std::runtime_error("sane_start");
        const int fd = open("plain.bmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw std::runtime_error("open");
        unsigned char header[54] = {'B', 'M'};
        WriteWhole(fd, header, sizeof header);
        SANE_Int got = 0;
        while (sane_read(device.handle, chunk.data(), static_cast<SANE_Int>(chunk.size()), &got) == SANE_STATUS_GOOD) {
            WriteWhole(fd, chunk.data(), static_cast<std::size_t>(got));
            bytes += got;
        }
        close(fd);
        state.PauseTiming();
        device.EndPage();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes);
}

void BridgeToFile(benchmark::State& state) {
    A4Device device;
    const bench::OutputDirectory directory;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        if (sane_start(device.handle) != SANE_STATUS_GOOD) throw std::runtime_error("sane_start");
        SANE_Parameters parameters{};
        sane_get_parameters(device.handle, &parameters);
        const PageResult page = ReadPage(device.handle, parameters, 300);
        if (!page.ok()) throw std::runtime_error("ReadPage");
        SaveDibAsBitmap(page.dib, 1);
        bytes += static_cast<std::int64_t>(parameters.bytes_per_line) * parameters.lines;
        state.PauseTiming();
        scanFiles.clear();
        device.EndPage();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes);
}

// What the heap holds, the large blocks that malloc maps on their own among it.
std::size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The bridge's memory transfer: strips of the preferred size (whole rows near 64 KiB), each
// written to the file as it comes after the same header. Reports the most the heap grew while
// the page was read, the backend's own buffers included.
void BridgeMemoryToFile(benchmark::State& state) {
    A4Device device(static_cast<int>(state.range(0)));
    const bench::OutputDirectory directory;
    std::int64_t bytes = 0;
    std::size_t peak = 0;
    for (auto _ : state) {
        const std::size_t before = HeapInUse();
        if (sane_start(device.handle) != SANE_STATUS_GOOD) throw std::runtime_error("sane_start");
        SANE_Parameters parameters{};
        sane_get_parameters(device.handle, &parameters);
        const int fd = open("strips.bmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw std::runtime_error("open");
        unsigned char header[54] = {'B', 'M'};
        WriteWhole(fd, header, sizeof header);
        const std::size_t rowBytes = StripRowBytes(parameters);
        std::vector<unsigned char> strip(std::max<std::size_t>(1, (std::size_t{1} << 16) / rowBytes) * rowBytes);
        StripReader reader(device.handle, parameters, 300);
        for (;;) {
            const StripOutcome outcome = reader.Fill(strip.data(), strip.size());
            if (!outcome.ok()) throw std::runtime_error("strip");
            WriteWhole(fd, strip.data(), rowBytes * static_cast<std::size_t>(outcome.rows));
            bytes += static_cast<std::int64_t>(rowBytes) * outcome.rows;
            peak = std::max(peak, HeapInUse() - std::min(before, HeapInUse()));
            if (outcome.last) break;
        }
        close(fd);
        state.PauseTiming();
        device.EndPage();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes);
    state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024;
}

// The native path's peak for the same page, for contrast: the page's DIB.
void BridgeNativePeak(benchmark::State& state) {
    A4Device device(static_cast<int>(state.range(0)));
    std::size_t peak = 0;
    for (auto _ : state) {
        const std::size_t before = HeapInUse();
        if (sane_start(device.handle) != SANE_STATUS_GOOD) throw std::runtime_error("sane_start");
        SANE_Parameters parameters{};
        sane_get_parameters(device.handle, &parameters);
        const PageResult page = ReadPage(device.handle, parameters, 300);
        if (!page.ok()) throw std::runtime_error("ReadPage");
        peak = std::max(peak, HeapInUse() - std::min(before, HeapInUse()));
        GlobalFree(page.dib);
        state.PauseTiming();
        device.EndPage();
        state.ResumeTiming();
    }
    state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024;
}

}  // namespace

BENCHMARK(LibsaneAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibsaneToFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BridgeToFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BridgeMemoryToFile)->Arg(200)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BridgeNativePeak)->Arg(200)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
