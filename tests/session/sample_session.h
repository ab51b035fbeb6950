// A session with one of everything the format holds, for the session tests, the tool's tests
// and the fuzz target's seeds.
#pragma once

#include "session/session.h"

#include <vector>

namespace sessiontest {

session::Header SampleHeader();
// Open, select, negotiate, enable, a routed message signalling a transfer, image info, a native
// transfer with a small DIB, end of transfer, a close request, a call nested in another,
// disable, close; unclaimed messages before some calls.
std::vector<session::Call> SampleCalls();
// A 3x2 24-bit bottom-up DIB.
std::vector<std::uint8_t> SmallDib();

// The whole session written to memory, ended with unclaimedAfter.
std::vector<std::uint8_t> SampleBytes(std::uint32_t unclaimedAfter = 3);

session::Identity ClientIdentity();
session::Identity SourceIdentity();

}  // namespace sessiontest
