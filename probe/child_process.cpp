/*
 * Runs a program as a child process and brings its standard output back through a pipe, written
 * once with Win32 calls and once with POSIX ones. In the parent, Start creates the pipe and the
 * process and gives both to a child object, which owns them until its destructor kills the child
 * and closes its handles. The parent calls ReadSome until it reports Ended, then WaitForEnd for
 * the reason; that wait has no deadline, so a child that may hang needs Kill first. In the child,
 * TakeStandardOutput comes before any other output, and WriteAll then sends bytes on the
 * descriptor it returned.
 */
#include "probe/child_process.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace probe {

#ifdef _WIN32

namespace {

// Windows' own quoting rules, so that the child's CommandLineToArgv gives the arguments back.
std::string Quoted(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes are special only before a quote, so they are held back until the next
            // character is known. One backslash followed by a quote becomes 2 * 1 + 1 = 3
            // backslashes and the quote; before any other character the run is copied unchanged.
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // A trailing run is doubled because the closing quote follows it: a single final backslash
    // would otherwise escape that quote.
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

class WindowsChild : public ChildProcess {
public:
    WindowsChild(HANDLE process, HANDLE output) : process_(process), output_(output) {}
    ~WindowsChild() override {
        // Comes first because it still waits on the process handle closed below.
        Kill();
        CloseHandle(output_);
        CloseHandle(process_);
    }

    Read ReadSome(std::vector<std::uint8_t>& into, std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            DWORD available = 0;
            // Peeking keeps ReadFile from blocking past the deadline. It fails once the other end
            // of the pipe is gone, which is reported as Ended.
            if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) return Read::Ended;
            if (available > 0) {
                std::uint8_t buffer[65536];
                DWORD got = 0;
                const DWORD want = available < sizeof buffer ? available : static_cast<DWORD>(sizeof buffer);
                if (!ReadFile(output_, buffer, want, &got, nullptr) || got == 0) return Read::Ended;
                into.insert(into.end(), buffer, buffer + got);
                return Read::Data;
            }
            // Checked after the pipe, so even a timeout of 0 returns data that is already there.
            if (std::chrono::steady_clock::now() >= deadline) return Read::Timeout;
            Sleep(2);
        }
    }

    void Kill() override {
        // Only a process still running is terminated, so one that ended by itself keeps its own
        // exit code. A terminated one reads as "exited with status 57005", which is 0xDEAD.
        if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_, 0xDEAD);
            WaitForSingleObject(process_, INFINITE);
        }
    }

    std::string WaitForEnd() override {
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        // Codes from 0xC0000000 up are the system's error statuses, such as 0xC0000005 for an
        // access violation, and are shown in hexadecimal.
        if (code >= 0xC0000000u) {
            char text[64];
            std::snprintf(text, sizeof text, "ended with exception code 0x%08lX", static_cast<unsigned long>(code));
            return text;
        }
        return "exited with status " + std::to_string(code);
    }

private:
    HANDLE process_;
    HANDLE output_;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                                                  std::string& error) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16)) {
        error = "cannot make a pipe (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    // The pipe was created with both ends inheritable, but the child needs only the write end. If
    // it also held the read end, its writes would not fail once the parent was gone.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::string commandLine = Quoted(program);
    for (const std::string& argument : arguments) commandLine += " " + Quoted(argument);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    const BOOL started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &info);
    // The parent's copy of the write end must go, or the pipe would stay open after the child ends
    // and ReadSome would never report Ended.
    CloseHandle(writeEnd);
    if (!started) {
        error = "cannot start " + program + " (error " + std::to_string(GetLastError()) + ")";
        CloseHandle(readEnd);
        return nullptr;
    }
    CloseHandle(info.hThread);
    return std::make_unique<WindowsChild>(info.hProcess, readEnd);
}

std::string OwnProgramPath() {
    char path[MAX_PATH * 4] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, length);
}

int TakeStandardOutput() {
    std::fflush(stdout);
    const int wire = _dup(_fileno(stdout));
    // Text mode would write each byte 10 as the pair 13, 10 and corrupt binary messages.
    _setmode(wire, _O_BINARY);
    _dup2(_fileno(stderr), _fileno(stdout));
    // Covers code that writes through the Win32 standard handle instead of the C runtime's
    // descriptor.
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    return wire;
}

bool WriteAll(int descriptor, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int wrote = _write(descriptor, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

#else

namespace {

class PosixChild : public ChildProcess {
public:
    PosixChild(pid_t pid, int output) : pid_(pid), output_(output) {}
    ~PosixChild() override {
        Kill();
        close(output_);
    }

    Read ReadSome(std::vector<std::uint8_t>& into, std::chrono::milliseconds timeout) override {
        pollfd watched{output_, POLLIN, 0};
        int ready;
        do {
            ready = poll(&watched, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) return Read::Timeout;
        if (ready < 0) return Read::Ended;
        std::uint8_t buffer[65536];
        ssize_t got;
        do {
            got = read(output_, buffer, sizeof buffer);
        } while (got < 0 && errno == EINTR);
        // A closed pipe also wakes poll; read then returns 0, which means end of output.
        if (got <= 0) return Read::Ended;
        into.insert(into.end(), buffer, buffer + got);
        return Read::Data;
    }

    void Kill() override {
        // Once reaped, the process id may belong to another process, so no signal may be sent to
        // it.
        if (ended_) return;
        kill(pid_, SIGKILL);
        Reap();
    }

    std::string WaitForEnd() override {
        Reap();
        if (WIFEXITED(status_)) return "exited with status " + std::to_string(WEXITSTATUS(status_));
        if (WIFSIGNALED(status_)) {
            const int signal = WTERMSIG(status_);
            const char* name = strsignal(signal);
            return "was killed by signal " + std::to_string(signal) + " (" + (name ? name : "?") + ")";
        }
        return "ended";
    }

private:
    // Collects the exit status exactly once, since the system discards it afterwards. The kept
    // copy lets WaitForEnd after Kill still report signal 9.
    void Reap() {
        if (ended_) return;
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        ended_ = true;
    }

    pid_t pid_;
    int output_;
    int status_ = 0;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                                                  std::string& error) {
    int ends[2];
    if (pipe(ends) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return nullptr;
    }
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of all, which must not change from here until execv.
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("cannot start a child: ") + std::strerror(errno);
        close(ends[0]);
        close(ends[1]);
        return nullptr;
    }
    if (pid == 0) {
        dup2(ends[1], STDOUT_FILENO);
        // If the pipe itself was given descriptor 1, dup2 changed nothing and closing it would
        // close the child's output.
        if (ends[1] != STDOUT_FILENO) close(ends[1]);
        execv(program.c_str(), argv.data());
        std::fprintf(stderr, "cpe-probe: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
        // Skips exit handlers and the flushing of stdio buffers copied from the parent. By now
        // Start has succeeded in the parent, which learns of the failure from "exited with status
        // 127".
        _exit(127);
    }
    close(ends[1]);
    return std::make_unique<PosixChild>(pid, ends[0]);
}

std::string OwnProgramPath() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

int TakeStandardOutput() {
    std::fflush(stdout);
    const int wire = dup(STDOUT_FILENO);
    // Keeps a program started by this process from inheriting the wire and holding the pipe open
    // after this process ends.
    fcntl(wire, F_SETFD, FD_CLOEXEC);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // A parent that is gone must end the child's writes with an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    return wire;
}

// A write may take only part of the bytes, so the loop continues from where it stopped. With
// SIGPIPE ignored, a vanished reader shows up as a failed write and returns false.
bool WriteAll(int descriptor, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

#endif

}  // namespace probe
