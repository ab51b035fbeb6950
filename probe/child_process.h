// A child process whose standard output the parent reads, with a deadline: the probe runs each
// source in one, so that a source that hangs or dies takes only the child with it. POSIX
// (fork/exec, poll) and Windows (CreateProcess, an anonymous pipe) behind one interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace probe {

class ChildProcess {
public:
    // Starts program with arguments (argv[1] on); its standard error is the parent's. Null, with
    // the reason in error, when it cannot be started.
    static std::unique_ptr<ChildProcess> Start(const std::string& program, const std::vector<std::string>& arguments,
                                               std::string& error);
    virtual ~ChildProcess() = default;

    enum class Read { Data, Timeout, Ended };
    // Appends what the child wrote; waits at most timeout for the first byte. Ended once the
    // child has closed its output (it ended, or closed it).
    virtual Read ReadSome(std::vector<std::uint8_t>& into, std::chrono::milliseconds timeout) = 0;
    // Ends the child at once, if it still runs, and waits for it.
    virtual void Kill() = 0;
    // Waits for the child to end and says how: "exited with status 0", "was killed by signal 6
    // (Aborted)", "ended with exception code 0xC0000005".
    virtual std::string WaitForEnd() = 0;
};

// The path of the running program, to start it again as a child.
std::string OwnProgramPath();

// The child's side: takes the process's standard output for the parent's messages alone and
// sends what anything else writes there (a source's diagnostics) to standard error. Returns
// the descriptor to write the messages to.
int TakeStandardOutput();
// Writes all of bytes to descriptor; false when the parent has gone.
bool WriteAll(int descriptor, const std::vector<std::uint8_t>& bytes);

}  // namespace probe
