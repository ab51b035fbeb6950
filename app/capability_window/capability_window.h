// The capability window: every capability of the selected source, with set, reset and reset
// all, and Acquire to go on from the source as it was left. Modal over the main window.
#pragma once

#include "app/capability_window/capability_model.h"

class TForm;

// Opens the selected source when it is not open yet (TWAIN state 4) and shows the window; an
// enabled source (states 5 to 7) is only read. Returns Acquire only when the window opened the
// source, mayAcquire allowed it, and the source is still open and not enabled: the caller then
// goes on as "Acquire..." does after opening. Otherwise a source the window opened is closed
// again before this returns.
CapabilityWindowEnd ShowCapabilities(TForm* owner, bool mayAcquire);

// Each shell's window: runs modally over owner until the user closes it or chooses Acquire.
CapabilityWindowEnd RunCapabilityWindow(TForm* owner, CapabilityModel& model);
