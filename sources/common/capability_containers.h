// The containers a source hands capabilities over in, and reads them from: global memory
// blocks the application frees, item lists packed as the standard lays them out.
#pragma once

#include "platform/windows/win_types.h"
#include "protocol/twain.h"

#include <optional>
#include <vector>

// What a capability holds, whatever container it goes out in. Items are kept as a one-value
// container's Item holds them: 16-bit types in the low half, TW_FIX32 as its bytes.
struct CapabilityValues {
    TW_UINT16 itemType;
    TW_UINT16 container;           // what MSG_GET answers with
    std::vector<TW_UINT32> items;  // an enumeration's or array's items; a range's minimum, maximum, step
    TW_UINT32 current = 0;
    TW_UINT32 defaultValue = 0;
    bool settable = false;
};

TW_UINT32 Fix32Item(double value);
double Fix32Value(TW_UINT32 item);
double Fix32Value(const TW_FIX32& fix);
TW_FIX32 ToFix32(double value);

// A fresh block of `container` holding `values`, or null when memory runs out. A one-value
// container holds `item`.
HGLOBAL MakeContainer(const CapabilityValues& values, TW_UINT16 container, TW_UINT32 item);

// The item of a one-value container of `itemType`, or nothing for any other container.
std::optional<TW_UINT32> OneValueItem(const TW_CAPABILITY& capability, TW_UINT16 itemType);
