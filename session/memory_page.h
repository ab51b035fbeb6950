// A memory transfer's strips put together into the DIB the client saves for them: bottom-up
// rows padded to four bytes, blue-green-red for 24 bits, and a colour table from the pixel type
// or the palette the session asked for (docs/cpe-session.md#pages).
#pragma once

#include "session/session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace session {

struct Strip {
    std::uint32_t call = 0;  // the call that delivered it, to name it in notes
    MemoryTransfer fields;
    std::vector<std::uint8_t> bytes;
};

struct MemoryPage {
    std::vector<std::uint8_t> dib;  // empty when the strips make no image the client saves
    std::string refused;            // then: why
    // What the strips did that the image could not hold: each "call N: ...", or about the page.
    std::vector<std::string> notes;
};

// palette: the last palette the session got before the transfer ended, if any; vanilla: the
// source's ICAP_PIXELFLAVOR was TWPF_VANILLA (0 is lightest) as far as the session knows.
MemoryPage AssembleMemoryPage(const ImageInfo& info, const std::vector<Strip>& strips,
                              const std::optional<Palette8>& palette, bool vanilla);

}  // namespace session
