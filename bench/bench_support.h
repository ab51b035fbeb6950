// What the benchmarks share: an A4 page at 300 dpi as a 24-bit DIB, and the directory the files
// go to.
#pragma once

#include "platform/windows/win_types.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace bench {

constexpr std::int32_t pageWidth = 2480;
constexpr std::int32_t pageHeight = 3508;

// The packed DIB's length: 40-byte header and padded 24-bit rows (26,100,520 bytes).
std::size_t PageDibBytes();

// A fresh global block holding a page, its pixels written as a scanner would write them.
HGLOBAL NewPageBlock();
// A fresh global block holding the page's whole file (14-byte file header, then the DIB), for
// the plain write that the writer is measured against.
HGLOBAL NewPageFileBlock();

// $CPE_BENCH_DIR when set, else a fresh directory under the system's temporary directory; made
// current for the object's life and emptied afterwards.
class OutputDirectory {
public:
    OutputDirectory();
    ~OutputDirectory();
    OutputDirectory(const OutputDirectory&) = delete;
    OutputDirectory& operator=(const OutputDirectory&) = delete;

    const std::filesystem::path& Path() const { return path; }

private:
    std::filesystem::path previous;
    std::filesystem::path path;
    bool ownDirectory = false;
};

inline double Seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// What a reader of a file cannot do with less: open, size, one read into a fresh block, close.
std::unique_ptr<std::uint8_t[]> PlainRead(const char* name);

// The process's resident and peak resident set, in bytes, from /proc/self/status.
std::size_t ResidentBytes();
std::size_t PeakResidentBytes();
// Starts a new peak from the present resident set (/proc/self/clear_refs); false when the
// kernel does not offer it.
bool ResetPeakResident();

// What the prepared-pages source (loaded from windowsDir/twain_32 by the client) says of the
// last acquisition: see PreparedPages_Report.
struct PreparedPagesReport {
    double preparing = 0;  // seconds spent making pages
    std::chrono::steady_clock::time_point lastEnd{};
    std::size_t peakAtLastEnd = 0;
};
PreparedPagesReport AskThePreparedPagesSource(const std::string& windowsDir);

}  // namespace bench
