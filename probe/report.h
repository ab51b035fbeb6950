// The probe's reports: the text for a terminal, JUnit XML for CI systems, one self-contained
// HTML page for people.
#pragma once

#include "probe/runner.h"

#include <string>

namespace probe {

// "37 passed, 2 failed, 5 not applicable" (and ", 1 warning" when there are any).
std::string Summary(const ProbeResult& result);
// One line per check (verdict, id, sentence, the calls), then the summary.
std::string TextReport(const ProbeResult& result);
// One test case per check in one suite; a failed check's failure text holds its sentence and
// calls, a not-applicable one is skipped.
std::string JUnitReport(const ProbeResult& result);
// No script, no network: the verdict, failed checks first, then the others grouped, the
// capability table, and how many pages the source handed over.
std::string HtmlReport(const ProbeResult& result);

}  // namespace probe
