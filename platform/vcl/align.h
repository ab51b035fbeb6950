// VCL's alignment of controls, on a plain rectangle so that every backend lays out alike.
#pragma once

#include "platform/vcl/vcl.h"

namespace vcl_backend {

// Right and bottom lie just outside, as in a Windows RECT.
struct AlignRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// Where a control aligned to align goes in the room free, given its present bounds; takes what it
// occupies from free. Once the room has run out the result is inverted (right before left or
// bottom above top): each backend settles that as its toolkit always has.
AlignRect PlaceAligned(TAlign align, const AlignRect& bounds, AlignRect& free);

}  // namespace vcl_backend
