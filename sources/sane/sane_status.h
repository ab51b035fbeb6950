// What a client hears when SANE reports a problem during a page: the TWAIN answer, the
// condition code that DAT_STATUS then reports, and words for the source's dialog.
#pragma once

#include "protocol/twain.h"

#include <sane/sane.h>

#include <string>

// Why a page could not be delivered when SANE itself said nothing wrong.
enum class PageProblem {
    None,
    Sane,            // the SANE_Status says it
    NoImageData,     // the device ended the page before its first row
    FramesDisagree,  // the frames of a three-pass page differ in size or format
    Unsupported,     // a frame format or depth that no DIB can hold
    NoMemory,        // the page's block could not be allocated
};

struct TwainAnswer {
    TW_UINT16 returnCode;  // TWRC_FAILURE or TWRC_CANCEL
    TW_UINT16 condition;   // for DAT_STATUS; TWCC_SUCCESS with TWRC_CANCEL
};

TwainAnswer AnswerFor(PageProblem problem, SANE_Status status);
std::string DescribeProblem(PageProblem problem, SANE_Status status);
