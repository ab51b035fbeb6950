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
// The transfers beyond native, and a capability container of every type: layout, a palette,
// memory transfers (a 3x2 RGB image in two strips, a strip whose buffer could not be read, a
// strip that claims more bytes than its buffer holds), a file transfer and one whose file could
// not be read, ranges, arrays and enumerations of numbers, fix32, frames and texts,
// MSG_QUERYSUPPORT and MSG_RESETALL.
std::vector<session::Call> TransferCalls();
std::vector<std::uint8_t> TransferBytes();

// A 3x2 24-bit bottom-up DIB.
std::vector<std::uint8_t> SmallDib();

// The whole session written to memory, ended with unclaimedAfter.
std::vector<std::uint8_t> SampleBytes(std::uint32_t unclaimedAfter = 3);

session::Identity ClientIdentity();
session::Identity SourceIdentity();

}  // namespace sessiontest
