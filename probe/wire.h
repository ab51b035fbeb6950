// What a probe's child tells its parent, as it happens: the session's own records (header, each
// call's start before the call is made and its return after), and the probe's (a check begins,
// a finding, a row of the capability table, the end). Every message is framed and checksummed
// as the session format frames its records, so that a child killed mid-write leaves every whole
// message before it readable.
#pragma once

#include "probe/checks.h"
#include "session/session.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace probe::wire {

enum Type : std::uint8_t {
    header = 'H',       // session::Header
    callStart = 'S',    // session::Call, first group
    callReturn = 'R',   // session::Call, second group
    checkStart = 'c',   // a check's id: its calls follow
    finding = 'f',      // a Finding
    capabilityRow = 't',
    // The source could not be brought back to a state where the next check can start (it
    // refused to be disabled or closed): the parent goes on with a fresh child.
    stuck = 'k',
    done = 'd',         // every check asked of this child has its finding
};

std::vector<std::uint8_t> Header(const session::Header& value);
std::vector<std::uint8_t> CallStart(const session::Call& call);
std::vector<std::uint8_t> CallReturn(const session::Call& call);
std::vector<std::uint8_t> CheckStart(const std::string& id);
std::vector<std::uint8_t> FindingMessage(const Finding& value);
std::vector<std::uint8_t> CapabilityRowMessage(const CapabilityRow& row);
std::vector<std::uint8_t> Bare(Type type);

struct Message {
    Type type;
    std::vector<std::uint8_t> payload;
};

// Takes the bytes as they come, in pieces of any size, and gives whole messages. A message
// whose checksum or length does not hold stops it: Failed() then says why.
class Parser {
public:
    void Feed(const std::uint8_t* bytes, std::size_t size);
    std::optional<Message> Next();
    const std::string& Failed() const { return failure; }

private:
    std::vector<std::uint8_t> pending;
    std::size_t offset = 0;
    std::string failure;
};

// Payload decoders; throw session::format::Malformed.
session::Header DecodeHeader(const Message& message);
void DecodeCallStart(const Message& message, session::Call& call);
std::uint32_t CallReturnNumber(const Message& message);
void DecodeCallReturn(const Message& message, session::Call& call);
std::string DecodeCheckStart(const Message& message);
Finding DecodeFinding(const Message& message);
CapabilityRow DecodeCapabilityRow(const Message& message);

}  // namespace probe::wire
