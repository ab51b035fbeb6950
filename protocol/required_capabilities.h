// The capabilities the TWAIN standard (2.x, chapter 10, "Capabilities Required") asks of every
// source and of every image source, whether or not a source lists them in CAP_SUPPORTEDCAPS.
// A client that shows or checks a source's capabilities asks for these too, so that a missing
// one is seen as missing rather than never looked for.
#pragma once

#include "protocol/twain.h"

#include <algorithm>
#include <iterator>

inline constexpr TW_UINT16 requiredOfEverySource[] = {CAP_SUPPORTEDCAPS, CAP_UICONTROLLABLE, CAP_XFERCOUNT};

inline constexpr TW_UINT16 requiredOfImageSources[] = {
    ICAP_COMPRESSION,    ICAP_PLANARCHUNKY, ICAP_PHYSICALHEIGHT, ICAP_PHYSICALWIDTH,
    ICAP_PIXELFLAVOR,    ICAP_BITDEPTH,     ICAP_BITORDER,       ICAP_PIXELTYPE,
    ICAP_UNITS,          ICAP_XFERMECH,     ICAP_XRESOLUTION,    ICAP_YRESOLUTION};

inline bool IsRequiredCapability(TW_UINT16 cap) {
    const auto in = [cap](const auto& list) { return std::find(std::begin(list), std::end(list), cap) != std::end(list); };
    return in(requiredOfEverySource) || in(requiredOfImageSources);
}
