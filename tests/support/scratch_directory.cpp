/*
 * The constructor makes a randomly named directory under the system's temporary one and enters it,
 * and the destructor undoes both steps in reverse order.
 */
#include "tests/support/scratch_directory.h"

#include <random>
#include <stdexcept>
#include <string>

ScratchDirectory::ScratchDirectory() : previous(std::filesystem::current_path()) {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
        const auto candidate = std::filesystem::temp_directory_path() / ("cpe-test-" + std::to_string(random()));
        // For a directory that already exists the call returns false, so it is not adopted and
        // another number is tried.
        if (std::filesystem::create_directory(candidate)) path = candidate;
    }
    if (path.empty()) throw std::runtime_error("cannot make a scratch directory");
    std::filesystem::current_path(path);
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // The directory must be left first, because Windows will not remove a process's current
    // directory. The error codes keep the destructor from throwing.
    std::filesystem::current_path(previous, ignored);
    std::filesystem::remove_all(path, ignored);
}
