// cpe-session's commands: print, pages and diff (docs/cpe-session.md).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace cpe_session {

// Runs the command the arguments name (without the program's name); returns the exit status:
// 0 done (diff: the same), 1 diff: they differ, 2 an error, told on err.
int Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace cpe_session
