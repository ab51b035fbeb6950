#include "tests/fakedsm/fake_dsm.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace fakedsm {
namespace {

namespace fs = std::filesystem;

// A single path component may not exceed 255 bytes.
constexpr std::size_t longestFolder = 200;

std::optional<std::string> CurrentWindir() {
    const char* value = std::getenv("WINDIR");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void RestoreWindir(const std::optional<std::string>& previous) {
    if (previous) setenv("WINDIR", previous->c_str(), 1);
    else unsetenv("WINDIR");
}

std::string MakeTemporaryRoot() {
    std::string pattern = (fs::temp_directory_path() / "cpe-fakedsm-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
    return pattern;
}

std::string PadTo(std::string path, std::size_t length) {
    if (length < path.size() + 2) {
        throw std::invalid_argument("a Windows directory of " + std::to_string(length) +
                                    " characters cannot lie under " + path);
    }
    std::size_t remaining = length - path.size();
    while (remaining > 0) {
        std::size_t take = std::min(remaining, longestFolder + 1);
        if (remaining - take == 1) --take;
        path += '/' + std::string(take - 1, 'd');
        remaining -= take;
    }
    return path;
}

const char* LibraryOf(Variant variant) {
    switch (variant) {
    case Variant::Scripted: return FAKEDSM_SCRIPTED_DLL;
    case Variant::NameOnly: return FAKEDSM_NAME_ONLY_DLL;
    case Variant::NoExports: return FAKEDSM_NO_EXPORTS_DLL;
    case Variant::Missing: return nullptr;
    }
    return nullptr;
}

}  // namespace

WindowsDirectory::WindowsDirectory(Variant variant) : WindowsDirectory(variant, 0, false) {}

WindowsDirectory::WindowsDirectory(Variant variant, std::size_t pathLength, bool trailingSeparator)
    : root(MakeTemporaryRoot()), previousWindir(CurrentWindir()) {
    Reset();
    const std::string directory = pathLength == 0 ? root : PadTo(root, pathLength);
    fs::create_directories(directory);
    // A copy, not a link: the loader knows a library by its file, and every test wants a fresh load.
    if (const char* library = LibraryOf(variant)) {
        fs::copy_file(library, fs::path(directory) / "TWAIN_32.DLL");
    }
    windir = trailingSeparator ? directory + '/' : directory;
    setenv("WINDIR", windir.c_str(), 1);
}

WindowsDirectory::~WindowsDirectory() {
    RestoreWindir(previousWindir);
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

WindirOverride::WindirOverride(const std::string& text) : previous(CurrentWindir()) {
    setenv("WINDIR", text.c_str(), 1);
}

WindirOverride::~WindirOverride() { RestoreWindir(previous); }

}  // namespace fakedsm
