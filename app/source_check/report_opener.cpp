#include "app/source_check/report_opener.h"

#ifdef _WIN32

#include "platform/windows/win_api.h"

#include <shellapi.h>

namespace {

// ShellExecute has answered by the time it returns.
class ShellOpener : public ReportOpener {
public:
    std::optional<std::string> Outcome() override { return std::string(); }
};

std::string ShellExecuteError(INT_PTR code) {
    switch (code) {
    case 0: return "the system is out of memory or resources";
    case SE_ERR_FNF: return "the file was not found";
    case SE_ERR_PNF: return "the path was not found";
    case SE_ERR_ACCESSDENIED: return "access was denied";
    case SE_ERR_NOASSOC: return "no program is associated with .html files";
    case SE_ERR_ASSOCINCOMPLETE: return "the association for .html files is incomplete";
    default: return "ShellExecute failed with code " + std::to_string(code);
    }
}

}  // namespace

std::unique_ptr<ReportOpener> ReportOpener::Start(const std::string& path, std::string& error) {
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return std::make_unique<ShellOpener>();
    error = ShellExecuteError(result);
    return nullptr;
}

#else

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// xdg-open hands the file to the desktop's browser and ends; on a system with no desktop it may
// run the browser itself and end only with it, which is still success.
class XdgOpener : public ReportOpener {
public:
    explicit XdgOpener(pid_t pid) : pid_(pid) {}
    ~XdgOpener() override {
        // A browser that xdg-open became must not die with the window; it is only reaped.
        if (!outcome_) waitpid(pid_, nullptr, WNOHANG);
    }

    std::optional<std::string> Outcome() override {
        if (outcome_) return outcome_;
        int status = 0;
        const pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == 0 || (ended < 0 && errno == EINTR)) return std::nullopt;
        if (ended < 0) return outcome_ = std::string();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return outcome_ = std::string();
        if (WIFEXITED(status)) return outcome_ = "xdg-open ended with status " + std::to_string(WEXITSTATUS(status));
        return outcome_ = "xdg-open was killed by signal " + std::to_string(WTERMSIG(status));
    }

private:
    pid_t pid_;
    std::optional<std::string> outcome_;
};

}  // namespace

std::unique_ptr<ReportOpener> ReportOpener::Start(const std::string& path, std::string& error) {
    std::string program = "xdg-open";
    std::string file = path;
    char* argv[] = {program.data(), file.data(), nullptr};
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (failed == 0) return std::make_unique<XdgOpener>(pid);
    error = "xdg-open: " + std::string(std::strerror(failed));
    return nullptr;
}

#endif
