// Alignment of the controls inside a container, the same on every backend.
#include "platform/vcl/align.h"

#include "platform/vcl/backend.h"

namespace vcl_backend {

AlignRect PlaceAligned(TAlign align, const AlignRect& bounds, AlignRect& free) {
    const int width = bounds.right - bounds.left;
    const int height = bounds.bottom - bounds.top;
    switch (align) {
        case alTop:
            free.top += height;
            return {free.left, free.top - height, free.right, free.top};
        case alBottom:
            free.bottom -= height;
            return {free.left, free.bottom, free.right, free.bottom + height};
        case alLeft:
            free.left += width;
            return {free.left - width, free.top, free.left, free.bottom};
        case alRight:
            free.right -= width;
            return {free.right, free.top, free.right + width, free.bottom};
        case alClient:
            return free;
        case alNone:
            break;
    }
    return bounds;
}

// The order is VCL's: top and bottom take the full width first, then left and right share what
// height is left, and the client control takes the rest.
void AlignControls(TWinControl* container) {
    ControlState& state = StateOf(container);
    if (state.aligning || state.destroying || !state.holdsControls()) return;
    state.aligning = true;
    AlignRect free = state.alignArea();
    for (TAlign align : {alTop, alBottom, alLeft, alRight, alClient}) {
        for (int i = 0; i < container->ControlCount; ++i) {
            ControlState& child = StateOf(container->Controls[i]);
            if (child.align == align && child.visible)
                child.setAlignedBounds(PlaceAligned(align, child.alignedBounds(), free));
        }
    }
    state.childrenChanged();
    state.aligning = false;
}

// While a container aligns, the moves it makes must not start another alignment.
void ChildGeometryChanged(TControl* control) {
    TWinControl* parent = StateOf(control).parent;
    if (parent == nullptr) return;
    const ControlState& parentState = StateOf(parent);
    if (parentState.destroying || parentState.aligning) return;
    AlignControls(parent);
}

}  // namespace vcl_backend
