/*
 * Opens the call log on request and writes each call as one line of tab-separated fields. OpenOnce
 * has to run before Write: it leaves either an open stream or null in the shared file pointer, and
 * with null Write does nothing. The stream stays open between calls until the destructor closes
 * it.
 */
#include "manager_log.h"

#include "protocol/twain_names.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Matches whole strings, so "wb" is refused just as "r" is.
bool IsWritingMode(const std::string& mode) {
    return mode == "w" || mode == "w+" || mode == "a" || mode == "a+";
}

// A product name as one log field: never a tab or line break inside, never empty.
std::string Party(const TW_IDENTITY* identity) {
    if (identity == nullptr) return "-";
    return twain_names::PartyField(twain_names::ProductName(*identity), identity->Id);
}

}  // namespace

ManagerLog::~ManagerLog() {
    if (file_ != nullptr) std::fclose(file_);
}

void ManagerLog::OpenOnce() {
    if (tried_) return;
    // Set before the checks below, so an unset path or a failed open is not tried, or reported,
    // again.
    tried_ = true;
    const char* path = std::getenv("TWAINDSM_LOG");
    if (path == nullptr || path[0] == '\0') return;
    const char* requestedMode = std::getenv("TWAINDSM_LOGMODE");
    // Unset and empty both mean "w", which empties an existing file; "a" keeps the earlier lines.
    const std::string mode = (requestedMode == nullptr || requestedMode[0] == '\0') ? "w" : requestedMode;
    if (!IsWritingMode(mode)) {
        std::fprintf(stderr, "TWAIN_32: TWAINDSM_LOGMODE \"%s\" is not w, w+, a or a+; no log is written\n",
                     mode.c_str());
        return;
    }
    file_ = std::fopen(path, mode.c_str());
    if (file_ == nullptr) {
        std::fprintf(stderr, "TWAIN_32: cannot open the log file \"%s\": %s; no log is written\n", path,
                     std::strerror(errno));
    }
}

void ManagerLog::Write(const TW_IDENTITY* origin, const TW_IDENTITY* destination, TW_UINT32 dg,
                       TW_UINT16 dat, TW_UINT16 msg, TW_UINT16 rc, std::optional<TW_UINT16> condition) {
    if (file_ == nullptr) return;
    using namespace twain_names;
    // An absent party or condition becomes "-", so a line has seven fields whatever the call.
    const std::string line = Party(origin) + "\t" + Party(destination) + "\t" +
                             NameAndHex(DataGroup(dg), dg) + "\t" + NameAndHex(DataArgumentType(dat), dat) +
                             "\t" + NameAndHex(Message(msg), msg) + "\t" + NameOrHex(ReturnCode(rc), rc) + "\t" +
                             (condition ? NameOrHex(ConditionCode(*condition), *condition) : "-") + "\n";
    std::fputs(line.c_str(), file_);
    // Flushed per line, so the calls already logged survive a crash of the process.
    std::fflush(file_);
}
