/*
 * Finds data source libraries on disk and wraps a loaded one so that its module handle is released
 * together with the object. SourceFolder decides where FindSourceFiles looks, and Load turns one
 * of the found paths into a SourceLibrary. Calls then go through the entry point that Load
 * resolved.
 */
#include "source_directory.h"

#include "platform/windows/win_api.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

std::unique_ptr<SourceLibrary> SourceLibrary::Load(const std::string& path) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) return nullptr;
    // Through void*: a procedure address is cast to its real type, as on Windows.
    auto entry = reinterpret_cast<DSENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(module, "DS_Entry")));
    if (entry == nullptr) {
        // No object owns the module yet, so it has to be freed by hand here.
        FreeLibrary(module);
        return nullptr;
    }
    return std::unique_ptr<SourceLibrary>(new SourceLibrary(module, entry));
}

SourceLibrary::~SourceLibrary() {
    if (module_ != nullptr) FreeLibrary(module_);
}

bool SourceLibrary::AskIdentity(pTW_IDENTITY origin, TW_IDENTITY& identity) const {
    identity = TW_IDENTITY{};
    return Call(origin, DG_CONTROL, DAT_IDENTITY, MSG_GET, &identity) == TWRC_SUCCESS;
}

std::string SourceFolder() {
    char windows[MAX_PATH] = {};
    const UINT length = GetWindowsDirectoryA(windows, MAX_PATH);
    // A length of MAX_PATH or more is the size needed, not a copied length, so the buffer holds no
    // usable path.
    if (length == 0 || length >= MAX_PATH) return {};
    return (std::filesystem::path(windows) / "twain_32").string();
}

std::vector<std::string> FindSourceFiles() {
    const std::string folder = SourceFolder();
    if (folder.empty()) return {};

    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::error_code error;
    const fs::path root = folder;
    // With the error_code forms a missing folder gives an empty list instead of an exception, and
    // an error during the walk ends it with the files found so far.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        if (it->path().extension() == ".ds" && it->is_regular_file(error)) files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}
