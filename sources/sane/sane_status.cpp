/*
 * Turns a failed page into what the client is told: a TWAIN return code with its condition, and a
 * sentence for people. Both functions switch on the page problem first and look at the SANE status
 * only when that problem is Sane, so the status may hold anything otherwise. Nothing is stored
 * between calls.
 */
#include "sane_status.h"

namespace {

struct StatusRow {
    SANE_Status status;
    TwainAnswer answer;
};

// docs/sane-bridge.md explains each choice.
constexpr StatusRow kStatusTable[] = {
    {SANE_STATUS_CANCELLED, {TWRC_CANCEL, TWCC_SUCCESS}},
    {SANE_STATUS_JAMMED, {TWRC_FAILURE, TWCC_PAPERJAM}},
    {SANE_STATUS_NO_DOCS, {TWRC_FAILURE, TWCC_NOMEDIA}},
    {SANE_STATUS_COVER_OPEN, {TWRC_FAILURE, TWCC_INTERLOCK}},
    {SANE_STATUS_NO_MEM, {TWRC_FAILURE, TWCC_LOWMEMORY}},
    {SANE_STATUS_IO_ERROR, {TWRC_FAILURE, TWCC_OPERATIONERROR}},
    {SANE_STATUS_DEVICE_BUSY, {TWRC_FAILURE, TWCC_CHECKDEVICEONLINE}},
    {SANE_STATUS_ACCESS_DENIED, {TWRC_FAILURE, TWCC_DENIED}},
    {SANE_STATUS_INVAL, {TWRC_FAILURE, TWCC_BADVALUE}},
    {SANE_STATUS_UNSUPPORTED, {TWRC_FAILURE, TWCC_BADVALUE}},
};

}  // namespace

// Call this only once a page has failed, because None is answered with TWRC_FAILURE too. For Sane,
// a jam gives TWCC_PAPERJAM through the table.
TwainAnswer AnswerFor(PageProblem problem, SANE_Status status) {
    switch (problem) {
    case PageProblem::None:
    case PageProblem::NoImageData:
    case PageProblem::FramesDisagree: return {TWRC_FAILURE, TWCC_OPERATIONERROR};
    case PageProblem::Unsupported: return {TWRC_FAILURE, TWCC_BADVALUE};
    case PageProblem::NoMemory: return {TWRC_FAILURE, TWCC_LOWMEMORY};
    case PageProblem::Sane: break;
    }
    for (const auto& [known, answer] : kStatusTable) {
        if (known == status) return answer;
    }
    // A status without a row in the table, such as SANE_STATUS_EOF, ends here.
    return {TWRC_FAILURE, TWCC_BUMMER};
}

std::string DescribeProblem(PageProblem problem, SANE_Status status) {
    switch (problem) {
    case PageProblem::None: return "no problem";
    case PageProblem::NoImageData: return "the device ended the page before sending any of it";
    case PageProblem::FramesDisagree: return "the red, green and blue frames of the page differ in size";
    case PageProblem::Unsupported: return "the device sent a frame format that no bitmap can hold";
    case PageProblem::NoMemory: return "there was not enough memory for the page";
    case PageProblem::Sane: break;
    }
    // The text is copied into a string of its own, so the caller need not care how long SANE's
    // pointer lasts.
    return std::string("the device says: ") + sane_strstatus(status);
}
