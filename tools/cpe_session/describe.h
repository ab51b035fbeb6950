// A recorded session in words, for people, and as a flat list of named fields, for comparing.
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

// One value of a call that a comparison looks at; times and unclaimed-message counts are left
// out, as they differ from run to run.
struct Field {
    std::string name;
    std::string value;
};
std::vector<Field> Fields(const session::Call& call);

// "DG_CONTROL/DAT_CAPABILITY/MSG_SET"
std::string TripletName(const session::Triplet& triplet);

}  // namespace cpe_session
