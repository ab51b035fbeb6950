#include "twain/manager_path.h"

#include "platform/windows/win_api.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char sourceManagerFileName[] = "TWAIN_32.DLL";

#ifdef _WIN32
constexpr char directorySeparator = '\\';
#else
// The stand-in's Windows directory is a POSIX path.
constexpr char directorySeparator = '/';
#endif

}  // namespace

bool BuildSourceManagerPath(char (&path)[sourceManagerPathSize]) {
    const UINT reported = GetWindowsDirectoryA(path, sourceManagerPathSize);
    if (reported >= sourceManagerPathSize) return false;
    const std::size_t length = std::find(path, path + sourceManagerPathSize, '\0') - path;
    const bool needsSeparator = length == 0 || path[length - 1] != directorySeparator;
    const std::size_t total = length + (needsSeparator ? 1 : 0) + sizeof sourceManagerFileName;
    if (total > sourceManagerPathSize) return false;
    char* end = path + length;
    if (needsSeparator) *end++ = directorySeparator;
    std::memcpy(end, sourceManagerFileName, sizeof sourceManagerFileName);
    return true;
}
