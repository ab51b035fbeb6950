// What the TWAIN standard fixes for the capabilities every source must have: their item type
// and the containers MSG_GET may answer in. The one list for whoever needs to know which
// capabilities are mandatory (the capability window, the probe, our sources, their tests), so
// that a missing one is seen as missing rather than never looked for.
#pragma once

#include "protocol/twain.h"

#include <cstddef>

namespace capability_rules {

// Containers as bits, so that a capability can allow several.
inline constexpr unsigned oneValue = 1u << 0;
inline constexpr unsigned enumeration = 1u << 1;
inline constexpr unsigned range = 1u << 2;
inline constexpr unsigned array = 1u << 3;

inline constexpr unsigned ContainerBit(TW_UINT16 conType) {
    switch (conType) {
    case TWON_ONEVALUE: return oneValue;
    case TWON_ENUMERATION: return enumeration;
    case TWON_RANGE: return range;
    case TWON_ARRAY: return array;
    default: return 0;
    }
}

struct Rule {
    TW_UINT16 cap;
    TW_UINT16 itemType;
    unsigned getContainers;      // MSG_GET
    unsigned currentContainers;  // MSG_GETCURRENT and MSG_GETDEFAULT
    // The protocol's major version from which the standard asks it of every source: a source
    // that claims only version 1 is not failed for a capability version 2 added.
    TW_UINT16 requiredSince = 1;
};

// Every source: the capabilities the standard requires of all of them, image sources' ones
// included (a TWAIN source that transfers images is an image source).
inline constexpr Rule mandatory[] = {
    {CAP_XFERCOUNT, TWTY_INT16, oneValue, oneValue},
    {CAP_SUPPORTEDCAPS, TWTY_UINT16, array, array},
    {CAP_UICONTROLLABLE, TWTY_BOOL, oneValue, oneValue},
    {CAP_DEVICEONLINE, TWTY_BOOL, oneValue, oneValue, 2},
    {ICAP_COMPRESSION, TWTY_UINT16, oneValue | enumeration, oneValue},
    {ICAP_PIXELTYPE, TWTY_UINT16, oneValue | enumeration, oneValue},
    {ICAP_UNITS, TWTY_UINT16, oneValue | enumeration, oneValue},
    {ICAP_XFERMECH, TWTY_UINT16, oneValue | enumeration, oneValue},
    {ICAP_BITDEPTH, TWTY_UINT16, oneValue | enumeration, oneValue},
    {ICAP_BITORDER, TWTY_UINT16, oneValue | enumeration, oneValue},
    {ICAP_PLANARCHUNKY, TWTY_UINT16, oneValue | enumeration, oneValue},
    {ICAP_PIXELFLAVOR, TWTY_UINT16, oneValue | enumeration, oneValue},
    {ICAP_PHYSICALWIDTH, TWTY_FIX32, oneValue, oneValue},
    {ICAP_PHYSICALHEIGHT, TWTY_FIX32, oneValue, oneValue},
    {ICAP_XRESOLUTION, TWTY_FIX32, oneValue | enumeration | range, oneValue},
    {ICAP_YRESOLUTION, TWTY_FIX32, oneValue | enumeration | range, oneValue},
    {ICAP_XNATIVERESOLUTION, TWTY_FIX32, oneValue | enumeration, oneValue, 2},
    {ICAP_YNATIVERESOLUTION, TWTY_FIX32, oneValue | enumeration, oneValue, 2},
};

// Capabilities the standard types beyond the mandatory ones, where a source often gets it wrong.
inline constexpr Rule optional[] = {
    {ICAP_IMAGEFILEFORMAT, TWTY_UINT16, oneValue | enumeration, oneValue},
};

inline constexpr bool IsMandatory(TW_UINT16 cap) {
    for (const Rule& rule : mandatory)
        if (rule.cap == cap) return true;
    return false;
}

inline constexpr const Rule* Find(TW_UINT16 cap) {
    for (const Rule& rule : mandatory)
        if (rule.cap == cap) return &rule;
    for (const Rule& rule : optional)
        if (rule.cap == cap) return &rule;
    return nullptr;
}

}  // namespace capability_rules
