// A SANE device's options offered as the TWAIN capabilities they are: the scan mode and depth
// as ICAP_PIXELTYPE and ICAP_BITDEPTH, the scan resolution as ICAP_XRESOLUTION and
// ICAP_YRESOLUTION (one resolution: setting either sets both), the largest scan area as
// ICAP_PHYSICALWIDTH and ICAP_PHYSICALHEIGHT, and the scan area itself (tl-x, tl-y, br-x, br-y)
// as DAT_IMAGELAYOUT's frame, all in inches. What a capability is set to is what the device
// then reports, so a value the device rounds is answered TWRC_CHECKSTATUS.
#pragma once

#include "sane_options.h"

#include "sources/common/capability_containers.h"

#include <sane/sane.h>

#include <optional>

namespace sane_capabilities {

struct Outcome {
    TW_UINT16 returnCode;  // TWRC_SUCCESS, TWRC_CHECKSTATUS or TWRC_FAILURE
    TW_UINT16 condition = TWCC_SUCCESS;
};

// What the device offers for one of the capabilities above (and ICAP_PIXELFLAVOR, which
// follows the pixel type); nothing when it has no option for it. `defaults` are the device's
// own values, as it opened.
std::optional<CapabilityValues> Describe(SANE_Handle device, const sane_options::Values& defaults, TW_UINT16 cap);
// Sets a capability that Describe offers as settable. A value the device cannot take leaves
// its options as they were.
Outcome Set(SANE_Handle device, TW_UINT16 cap, TW_UINT32 item);

// The scan area in inches: the device's current one, or the page its parameters describe when
// it has no scan area options.
TW_FRAME CurrentFrame(SANE_Handle device);
TW_FRAME DefaultFrame(SANE_Handle device, const sane_options::Values& defaults);
Outcome SetFrame(SANE_Handle device, const TW_FRAME& frame);

}  // namespace sane_capabilities
