// The questions the probe asks a data source: each a rule of the TWAIN standard with a stable
// id, where the standard says so, and the verdict with the calls that decided it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

enum class Verdict : std::uint8_t {
    Passed = 0,
    Failed = 1,
    NotApplicable = 2,
    // What the standard leaves open but a tester wants to know: never fails the source.
    Warning = 3,
};

const char* VerdictName(Verdict verdict);  // "passed", "failed", "n/a", "warning"

struct CheckInfo {
    const char* id;         // "caps.supported"; stable across versions
    const char* rule;       // the rule in one sentence
    const char* reference;  // where the standard says so
};

// Every check in the order the probe runs them.
const std::vector<CheckInfo>& Catalogue();
const CheckInfo* FindCheck(const std::string& id);

struct Finding {
    std::string id;
    Verdict verdict = Verdict::Passed;
    std::string sentence;              // what the source did, in one sentence
    std::vector<std::uint32_t> calls;  // the recording's call numbers that decided it
};

// One row of the capability table the probe read, for the reports.
struct CapabilityRow {
    std::string name;        // "ICAP_PIXELTYPE"
    std::string support;     // the MSG_QUERYSUPPORT flags in words, or why there are none
    std::string allowed;     // MSG_GET: the container and its values
    std::string current;     // MSG_GETCURRENT
    std::string defaultValue;  // MSG_GETDEFAULT
};

}  // namespace probe
