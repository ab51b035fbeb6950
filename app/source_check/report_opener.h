// Shows a file with the program the system opens such files with: xdg-open on Linux,
// ShellExecute on Windows. Whether that worked is known only once the opener has ended, so the
// caller asks again until it has.
#pragma once

#include <memory>
#include <optional>
#include <string>

class ReportOpener {
public:
    // Null, with why in error, when no opener could be started.
    static std::unique_ptr<ReportOpener> Start(const std::string& path, std::string& error);
    virtual ~ReportOpener() = default;

    // Empty while the opener runs; then "" when it did its work, or why it could not.
    virtual std::optional<std::string> Outcome() = 0;
};
