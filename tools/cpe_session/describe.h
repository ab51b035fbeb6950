// A recorded session in words, for people.
#pragma once

#include "session/session.h"

#include <string>
#include <vector>

namespace cpe_session {

// The call's line in the columns of our source manager's trace: number, origin, destination,
// DG, DAT, MSG, return code, condition code (a status request's; "-" otherwise) and the time
// it started, tab-separated.
std::string TraceLine(const session::Call& call);

// The data of a call in words, one line each (sent and returned, identities a call changed,
// the page), without indentation.
std::vector<std::string> DataInWords(const session::Call& call);

std::vector<std::string> HeaderInWords(const session::Header& header);

}  // namespace cpe_session
