// The Windows side of the VCL layer, for tests: the windows and menus behind the components.
// Include after <windows.h>.
#pragma once

#include "platform/vcl/vcl.h"

namespace vcl_win32 {

// The control's own window (a form's is its Handle).
HWND WindowOf(const TControl* control);
// The window inside a scroll box that holds its controls and moves when it scrolls.
HWND ScrollContentOf(const TScrollBox* box);
// The menu bar of a main menu; the popup menu of an item with items, else null.
HMENU MenuOf(const TMainMenu* menu);
HMENU MenuOf(const TMenuItem* item);
// What WM_COMMAND carries when the item is chosen.
UINT CommandOf(const TMenuItem* item);

}  // namespace vcl_win32
