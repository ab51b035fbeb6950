// Recording one call through a manager's entry point: what was sent, decoded before the call is
// made, and what came back, decoded after, with the page a transfer delivered beside its record.
// The client's recorder and the probe both record this way; each has its own sink, which numbers
// the calls and keeps them (a file, a pipe to another process).
#pragma once

#include "protocol/twain.h"
#include "session/session.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace session {

class CallSink {
public:
    virtual ~CallSink() = default;
    // The call as it is about to be made: triplet, parties, what was sent, its start time.
    virtual void Started(Call& call) = 0;
    // The same call once the entry returned: returned, return code, what changed, the page.
    virtual void Returned(Call& call) = 0;
    // Decoding or keeping the call threw; the call itself is made (or was) all the same, and
    // its return is not handed over when its start failed.
    virtual void Failed(const std::string& reason) = 0;
    // A block the next native transfer's copy may reuse (Writer::TakeSpare), or none.
    virtual std::vector<std::uint8_t> SpareBuffer() { return {}; }
};

class CallRecorder {
public:
    // Times are counted from now.
    explicit CallRecorder(CallSink& sink);

    // Makes the call through entry unchanged, with its start handed to the sink before and its
    // return after. Recording never stops the call: what it cannot do goes to the sink's Failed.
    TW_UINT16 Call(DSMENTRYPROC entry, pTW_IDENTITY origin, pTW_IDENTITY destination, TW_UINT32 dg, TW_UINT16 dat,
                   TW_UINT16 msg, TW_MEMREF data);

private:
    CallSink& sink_;
    std::chrono::steady_clock::time_point start_;
    // The file the source writes at the next file transfer: the name the last DAT_SETUPFILEXFER
    // that succeeded left in its record.
    std::string transferFile_;
};

// A recording's header as this process writes it: the client's identity (when given), the
// platform (naming Wine when the program runs under it), the word size and the manager's path.
// The date is the recorder's to add.
Header HeaderOf(const std::optional<Identity>& client, const std::string& managerPath);

}  // namespace session
