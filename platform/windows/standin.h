// What the Linux stand-in for Windows offers beyond the Windows API itself: the glue a
// toolkit backend needs to make windows and drive the queue, and the levers tests pull.
// Not available on Windows.
#pragma once

#ifdef _WIN32
#error "standin.h is the Linux stand-in's own interface"
#endif

#include "win_api.h"

#include <cstddef>

extern "C" {

// Makes a window handle. procedure receives what DispatchMessageA delivers to it (may be
// null); toolkitWidget is the toolkit's object behind it, for owners of dialogs to find.
HWND StandIn_CreateWindow(WNDPROC procedure, void* toolkitWidget);
void StandIn_DestroyWindow(HWND window);
void* StandIn_ToolkitWidget(HWND window);

// Called after each message is queued, so that the toolkit's loop wakes up and retrieves it.
void StandIn_SetQueueWakeup(void (*wakeup)(void* context), void* context);
// Messages waiting in the queue.
std::size_t StandIn_QueuedMessages();

// A GDI object of the kind GetObjectType names (OBJ_PEN to OBJ_COLORSPACE), for whoever must
// hand over a handle of that kind: the stand-in has no calls that make most of them. Null for
// any other kind. Objects alive now, for tests.
HGDIOBJ StandIn_CreateGdiObject(DWORD type);
std::size_t StandIn_LiveGdiObjects();

// Tests: blocks alive now; make the next GlobalAlloc or GlobalLock fail (once).
std::size_t StandIn_LiveGlobalBlocks();
void StandIn_FailNextGlobalAlloc();
void StandIn_FailNextGlobalLock();
}
