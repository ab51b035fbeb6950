// Feeds SaveDibAsBitmap arbitrary blocks and checks what it leaves behind: the block freed, and
// either an empty file or a file whose header tells its true length, followed by the block's
// own bytes (biSizeImage aside) and never more of them than the block held.
#include "imaging/bmp_writer.h"
#include "imaging/imaging_state.h"

#include "platform/windows/standin.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "bmp_writer_fuzz: %s\n", what);
    std::abort();
}

std::uint32_t ReadU32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::vector<std::uint8_t> ReadBack(const char* name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) Fail("no file was created");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void CheckFile(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> file = ReadBack("scan_000001.bmp");
    const bool recorded = scanFiles.count(1) != 0;
    if (file.empty()) {
        if (recorded) Fail("an empty file was recorded");
        return;
    }
    if (!recorded) Fail("a written file was not recorded");
    if (file.size() < 14 + 40) Fail("a file shorter than its two headers");
    if (file.size() > size + 14) Fail("more bytes written than the block held");
    if (file[0] != 'B' || file[1] != 'M') Fail("bfType is not BM");
    if (ReadU32(file, 2) != file.size()) Fail("bfSize is not the file's length");
    if (ReadU32(file, 6) != 0) Fail("reserved fields are not zero");
    for (std::size_t i = 14; i < file.size(); ++i) {
        const bool sizeImage = i >= 14 + 20 && i < 14 + 24;
        if (!sizeImage && file[i] != data[i - 14]) Fail("the file differs from the block");
    }
    const bool sourceGaveSize = std::memcmp(data + 20, "\0\0\0\0", 4) != 0;
    if (sourceGaveSize && std::memcmp(data + 20, file.data() + 14 + 20, 4) != 0) {
        Fail("a biSizeImage the source filled in was changed");
    }
}

}  // namespace

// The writer saves into the current directory; libFuzzer's own paths stay relative to the
// directory it was started in, so each input is saved from a scratch directory and the
// previous one restored.
std::filesystem::path scratch;
std::filesystem::path started;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string directory = (std::filesystem::temp_directory_path() / "cpe-bmp-fuzz-XXXXXX").string();
    if (mkdtemp(directory.data()) == nullptr) Fail("no scratch directory");
    scratch = directory;
    started = std::filesystem::current_path();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    scanFiles.clear();
    const std::size_t liveBefore = StandIn_LiveGlobalBlocks();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (block == nullptr) return 0;
    if (size != 0) {
        std::memcpy(GlobalLock(block), data, size);
        GlobalUnlock(block);
    }
    std::filesystem::current_path(scratch);
    SaveDibAsBitmap(block, 1);
    if (StandIn_LiveGlobalBlocks() != liveBefore) Fail("the block was not freed");
    CheckFile(data, size);
    std::filesystem::current_path(started);
    return 0;
}
