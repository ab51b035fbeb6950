#include "app/source_check/source_check.h"

#include "app/source_check/report_opener.h"
#include "platform/windows/win_api.h"
#include "probe/child_process.h"
#include "twain/twain_client.h"
#include "twain/twain_state.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#undef MessageBox

namespace {

constexpr unsigned int pollMilliseconds = 100;

#ifdef _WIN32
constexpr char probeProgramName[] = "cpe-probe.exe";
#else
constexpr char probeProgramName[] = "cpe-probe";
#endif

// One check at a time, from its start until its report has been opened or the box has said
// where it is.
struct SourceCheckRun {
    std::unique_ptr<TTimer> timer;
    std::unique_ptr<probe::ChildProcess> probe;
    std::unique_ptr<ReportOpener> opener;
    std::vector<std::uint8_t> output;  // cpe-probe's text report
    SourceCheckFiles files;
    TStatusBar* statusLine = nullptr;
    std::function<void()> ended;
};

std::unique_ptr<SourceCheckRun>& current() {
    static std::unique_ptr<SourceCheckRun> run;
    return run;
}

// A check ends from its own timer's tick, which must not destroy the timer under itself: the
// timer waits here, stopped, until the next check starts or the window closes.
std::unique_ptr<TTimer>& retiredTimer() {
    static std::unique_ptr<TTimer> timer;
    return timer;
}

std::string LastLine(const std::vector<std::uint8_t>& output) {
    std::string text(output.begin(), output.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::size_t start = text.find_last_of('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

void Finish() {
    std::unique_ptr<SourceCheckRun> run = std::move(current());
    if (!run) return;
    run->timer->Enabled = false;
    retiredTimer() = std::move(run->timer);
    if (run->ended) run->ended();
}

// The timer must be still while a box is up: it ticks inside the box's loop too.
void Say(const std::string& text) {
    if (current()) current()->timer->Enabled = false;
    Application->MessageBox(text.c_str(), "Check this source", MB_OK | MB_ICONEXCLAMATION);
}

void ReportCouldNotBeShown(const std::string& why) {
    const SourceCheckFiles files = current()->files;
    Say("No browser could be started to show the report (" + why + ").\n\nThe report is " + files.report +
        "\nand the recording " + files.recording);
    Finish();
}

void ProbeEnded() {
    SourceCheckRun& run = *current();
    const std::string how = run.probe->WaitForEnd();
    run.probe.reset();
    const std::string said = LastLine(run.output);
    std::error_code error;
    if (!std::filesystem::is_regular_file(run.files.report, error) || std::filesystem::file_size(run.files.report, error) == 0) {
        run.statusLine->SimpleText = "The source could not be checked.";
        Say("cpe-probe " + how + " without writing its report" + (said.empty() ? "." : ":\n\n" + said));
        Finish();
        return;
    }
    run.statusLine->SimpleText = "Source checked: " + said;
    std::string why;
    run.opener = ReportOpener::Start(run.files.report, why);
    if (!run.opener) ReportCouldNotBeShown(why);
}

void Poll() {
    SourceCheckRun& run = *current();
    if (run.probe) {
        // Whatever waits, and never longer: the window goes on with its own work between ticks.
        probe::ChildProcess::Read read;
        while ((read = run.probe->ReadSome(run.output, std::chrono::milliseconds(0))) == probe::ChildProcess::Read::Data) {
        }
        if (read == probe::ChildProcess::Read::Ended) ProbeEnded();
        return;
    }
    if (!run.opener) return;
    const std::optional<std::string> outcome = run.opener->Outcome();
    if (!outcome) return;
    if (outcome->empty()) {
        Finish();
        return;
    }
    ReportCouldNotBeShown(*outcome);
}

std::string ProbeProgram() {
    return (std::filesystem::path(probe::OwnProgramPath()).parent_path() / probeProgramName).string();
}

// The source the user chose, by the name the probe opens it by; empty: the manager's default.
std::string ChosenSourceName() {
    const TW_IDENTITY& source = TwainState.sourceOpen ? TwainState.openSource : TwainState.selectedSource;
    return std::string(source.ProductName, strnlen(source.ProductName, sizeof source.ProductName));
}

}  // namespace

SourceCheckFiles ChooseSourceCheckFiles(const std::string& directory) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "probe_%Y%m%d_%H%M%S", &local);
    for (int n = 1;; ++n) {
        std::string stem = (std::filesystem::path(directory) / stamp).string();
        if (n > 1) stem.append(1, '_').append(std::to_string(n));
        SourceCheckFiles files{stem + ".html", stem + ".cpes"};
        std::error_code error;
        if (!std::filesystem::exists(files.report, error) && !std::filesystem::exists(files.recording, error)) return files;
    }
}

bool SourceCheckRunning() { return current() != nullptr; }

void EndSourceCheck() {
    std::unique_ptr<SourceCheckRun> run = std::move(current());
    if (run && run->probe) run->probe->Kill();
    retiredTimer().reset();
}

void CheckSource(TStatusBar* statusLine, std::function<void()> ended) {
    if (SourceCheckRunning()) return;
    retiredTimer().reset();
    const std::string source = ChosenSourceName();
    // The check opens the source in a process of its own; a source that refuses to be let go
    // has been answered by the client's own error display.
    DisableSource();
    if (!TwainState.sourceEnabled) CloseSource();
    if (TwainState.sourceOpen) {
        if (ended) ended();
        return;
    }

    auto run = std::make_unique<SourceCheckRun>();
    std::error_code error;
    run->files = ChooseSourceCheckFiles(std::filesystem::current_path(error).string());
    run->statusLine = statusLine;
    run->ended = std::move(ended);
    std::vector<std::string> arguments{"--html", run->files.report, "--record", run->files.recording};
    if (!source.empty()) arguments.insert(arguments.end(), {"--source", source});
    const std::string program = ProbeProgram();
    std::string why;
    if (!std::filesystem::is_regular_file(program, error)) why = program + " is not there";
    else run->probe = probe::ChildProcess::Start(program, arguments, why);
    if (!run->probe) {
        statusLine->SimpleText = "The source could not be checked.";
        Application->MessageBox(("The check could not start: " + why + ".").c_str(), "Check this source",
                                MB_OK | MB_ICONEXCLAMATION);
        if (run->ended) run->ended();
        return;
    }
    run->timer = std::make_unique<TTimer>(nullptr);
    run->timer->Interval = pollMilliseconds;
    run->timer->OnTimer = [](TObject*) { Poll(); };
    statusLine->SimpleText = "Checking the source...";
    current() = std::move(run);
}
