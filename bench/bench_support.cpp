/*
 * Builds synthetic scanner pages in global memory, gives a benchmark a working directory for its
 * files, and reads back timing and memory figures. Both page builders go through FilledBlock and
 * differ only in the room left for a file header. The memory readings share one parser of
 * /proc/self/status. OutputDirectory changes the working directory of the whole process, so
 * relative file names land there only while the object lives. Failures surface as exceptions,
 * except in the peak reset, which returns false.
 */
#include "bench_support.h"

#include "platform/windows/win_api.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace bench {

namespace {

// Least significant byte first, as DIB headers need on any host: 2480 (0x09B0) becomes B0 09 00
// 00.
void PutU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Rows are rounded up to whole 32-bit words; here 59520 bits are exactly 1860 words, so a row is
// 7440 bytes without padding.
std::size_t RowBytes() { return (static_cast<std::size_t>(pageWidth) * 24 + 31) / 32 * 4; }

std::size_t StatusField(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(name);
    while (std::getline(status, line)) {
        // The colon must follow at once, so a name that is merely the start of a longer field name
        // does not match.
        if (line.compare(0, length, name) == 0 && line[length] == ':') {
            return std::stoull(line.substr(length + 1)) * 1024;  // reported in kB
        }
    }
    throw std::runtime_error(std::string("no ") + name + " in /proc/self/status");
}

}  // namespace

std::size_t PageDibBytes() { return 40 + RowBytes() * pageHeight; }

namespace {

// Expects the 40 header bytes to be zeroed already, since it sets only the low byte of the two
// 16-bit fields at 12 and 14.
void FillPage(std::uint8_t* dib) {
    PutU32(dib, 40);
    PutU32(dib + 4, pageWidth);
    PutU32(dib + 8, pageHeight);
    dib[12] = 1;
    dib[14] = 24;
    for (std::size_t i = 40; i < PageDibBytes(); ++i) dib[i] = static_cast<std::uint8_t>(i * 31);
}

HGLOBAL FilledBlock(std::size_t headerBytes) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, headerBytes + PageDibBytes());
    if (block == nullptr) throw std::runtime_error("GlobalAlloc failed");
    auto* bytes = static_cast<std::uint8_t*>(GlobalLock(block));
    // Only the headers are zeroed; the pixels are written once, as a scanner writes them.
    std::memset(bytes, 0, headerBytes + 40);
    if (headerBytes != 0) {
        bytes[0] = 'B';
        bytes[1] = 'M';
        PutU32(bytes + 2, static_cast<std::uint32_t>(headerBytes + PageDibBytes()));
        // Pixels start at byte 54 of the file, after both headers.
        PutU32(bytes + 10, 14 + 40);
    }
    FillPage(bytes + headerBytes);
    GlobalUnlock(block);
    return block;
}

}  // namespace

HGLOBAL NewPageBlock() { return FilledBlock(0); }
HGLOBAL NewPageFileBlock() { return FilledBlock(14); }

OutputDirectory::OutputDirectory() : previous(std::filesystem::current_path()) {
    if (const char* chosen = std::getenv("CPE_BENCH_DIR"); chosen != nullptr && chosen[0] != '\0') {
        path = chosen;
    } else {
        // mkdtemp replaces the X's in this string in place, so the path is taken from it only
        // afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "cpe-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
        ownDirectory = true;
    }
    std::filesystem::current_path(path);
}

OutputDirectory::~OutputDirectory() {
    std::error_code ignored;
    // Going back first means a relative $CPE_BENCH_DIR resolves from the same place as in the
    // constructor.
    std::filesystem::current_path(previous, ignored);
    if (ownDirectory) {
        std::filesystem::remove_all(path, ignored);
        return;
    }
    // A directory we were given keeps everything but what the benchmarks wrote.
    for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
        const std::string name = entry.path().filename().string();
        for (const char* ours : {"scan_", "plain_", "a4_"}) {
            if (name.rfind(ours, 0) == 0) std::filesystem::remove(entry.path(), ignored);
        }
    }
}

PreparedPagesReport AskThePreparedPagesSource(const std::string& windowsDir) {
    const std::string path = windowsDir + "/twain_32/prepared_pages.ds";
    // RTLD_NOLOAD yields a handle only if the library is already loaded, so the report comes from
    // the client's own instance and its counters; dlclose gives back just this extra reference.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) throw std::runtime_error("the prepared-pages source is not loaded");
    using Report = void (*)(std::int64_t*, std::int64_t*, std::int64_t*);
    auto report = reinterpret_cast<Report>(dlsym(module, "PreparedPages_Report"));
    std::int64_t preparing = 0;
    std::int64_t lastEnd = 0;
    std::int64_t peak = 0;
    report(&preparing, &lastEnd, &peak);
    dlclose(module);
    using Clock = std::chrono::steady_clock;
    // The raw ticks are meaningful here because the source reads the same steady clock in the same
    // process.
    return {preparing / 1e9, Clock::time_point(Clock::duration(lastEnd)), static_cast<std::size_t>(peak)};
}

std::unique_ptr<std::uint8_t[]> PlainRead(const char* name) {
    const int fd = open(name, O_RDONLY);
    if (fd < 0) throw std::runtime_error("open failed");
    struct stat info {};
    fstat(fd, &info);
    const auto size = static_cast<std::size_t>(info.st_size);
    // Plain new leaves the bytes uninitialised, so no time goes into zeroing them before the read.
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
    for (std::size_t done = 0; done < size;) {
        // A read may return less than asked, hence the loop; end of file before the expected size
        // counts as a failure.
        const ssize_t got = read(fd, bytes.get() + done, size - done);
        if (got <= 0) throw std::runtime_error("read failed");
        done += static_cast<std::size_t>(got);
    }
    close(fd);
    return bytes;
}

std::size_t ResidentBytes() { return StatusField("VmRSS"); }
std::size_t PeakResidentBytes() { return StatusField("VmHWM"); }

bool ResetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // The write is buffered, so a refusal by the kernel shows in the stream's state only after the
    // flush.
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace bench
