// A fresh, empty directory made current for the object's life, so that what a test saves in
// the current directory lands there; the previous directory comes back and the scratch one goes.
#pragma once

#include <filesystem>

class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& Path() const { return path; }

private:
    std::filesystem::path previous;
    std::filesystem::path path;
};
