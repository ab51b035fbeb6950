// Where two recorded calls, or two data records, first differ: the field by the name a reader
// of TWAIN knows it by, and both values in words. The Replay Source names a client's departure
// from its recording this way ("call 14: recorded CAP_XFERCOUNT = 1, got 2"), and a tool that
// compares two sessions can do the same. Times and call numbers are never compared, nor what a
// source manager decides for itself: the Id it gives each party, and whether it writes the
// application's identity back when it is opened.
#pragma once

#include "session/session.h"

#include <optional>
#include <string>

namespace session {

struct Difference {
    std::string field;  // "CAP_XFERCOUNT", "ShowUI", "sent CAP_XFERCOUNT", "return code", "page"
    std::string first;  // the first side's value in words
    std::string second;
    bool operator==(const Difference&) const = default;
};

// The first field, in the record's order, in which second differs from first. A capability's
// single value is named by the capability alone; one of several by its index.
std::optional<Difference> FirstDifference(const Record& first, const Record& second);

// The first difference of two calls: triplet, depth, origin and destination as sent, the data
// sent, whether and how the call returned, the identities and data it left, the page, and the
// unclaimed messages routed before it.
std::optional<Difference> FirstDifference(const Call& first, const Call& second);

// "DG_CONTROL/DAT_CAPABILITY/MSG_SET", or the numbers where a part has no name.
std::string TripletText(const Triplet& triplet);

}  // namespace session
