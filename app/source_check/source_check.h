// Source › Check this source...: cpe-probe, the program beside this one, checks the chosen
// source in a process of its own while the window stays responsive; its HTML report and its
// recording are kept beside the scans, and the report opens in the system's browser.
#pragma once

#include "platform/vcl/vcl.h"

#include <functional>
#include <string>

// Closes the source if it is open, starts the check and says so on the status line. ended runs
// once the check is over, whatever became of it (also when it could not start); a box has said
// what the user must know. Nothing starts while a check runs.
void CheckSource(TStatusBar* statusLine, std::function<void()> ended);
bool SourceCheckRunning();
// Ends a check that still runs, as closing the window does; its report is not opened.
void EndSourceCheck();

// The report's and the recording's names in directory: probe_YYYYMMDD_HHMMSS.html and .cpes,
// with _2, _3 ... added when a check of the same second left its files there.
struct SourceCheckFiles {
    std::string report;
    std::string recording;
};
SourceCheckFiles ChooseSourceCheckFiles(const std::string& directory);
