// What the backend-neutral parts of the VCL subset and each backend promise one another. Free of
// any toolkit, so that the shared sources compile unchanged into every backend.
#pragma once

#include "platform/vcl/align.h"
#include "platform/vcl/vcl.h"

#include <string>

namespace vcl_backend {

// The state of a control that the toolkit does not hold for us; each backend's TControl::Impl
// adds the toolkit object behind the control.
struct ControlState {
    virtual ~ControlState() = default;

    // Whether controls can be placed inside yet.
    virtual bool holdsControls() = 0;
    // The room aligned controls share, in the coordinates of the controls inside.
    virtual AlignRect alignArea() = 0;
    virtual AlignRect alignedBounds() = 0;
    // Takes bounds from PlaceAligned, inverted ones included.
    virtual void setAlignedBounds(const AlignRect& bounds) = 0;
    // A control inside moved, changed size, came or went.
    virtual void childrenChanged() {}

    TControl* control = nullptr;
    TWinControl* parent = nullptr;
    TAlign align = alNone;
    bool visible = true;
    bool doubleBuffered = false;
    bool aligning = false;
    bool destroying = false;
};

// Defined by the backend: a control's Impl, which derives from ControlState.
ControlState& StateOf(TControl* control);

// Lays out the aligned controls inside container, as VCL's alignment does.
void AlignControls(TWinControl* container);
// Makes sure parent knows its controls moved or resized.
void ChildGeometryChanged(TControl* control);

// Defined by the backend: makes the toolkit's menus show item, just added to menu's items, or
// stop showing it once removed.
void MenuItemAdded(TMenuItem* menu, TMenuItem* item);
void MenuItemRemoved(TMenuItem* menu, TMenuItem* item);
// Defined by the backend: makes the toolkit show item's Checked and RadioItem as they are now.
void MenuItemCheckChanged(TMenuItem* item);

// Defined by the backend: the title an application has until one is set, from the program's name.
std::string DefaultTitle();
// Defined by the backend: what an OnClose handler's caMinimize does to the form.
void MinimizeForm(TForm* form);

// What a backend's timer calls on each tick, inside its guard: OnTimer, unless a stoppable
// operation lives.
void TimerTicked(TTimer* timer);

// Forgets a title set by the application, for a fresh start between tests.
void ResetApplicationTitle();

// Notifications: messages of the application's range (WM_USER and above) posted to a form,
// which is how sources tell the application something. Only the application's own loop, with
// no modal loop running, hands them on; any other loop keeps them here, in the order they
// came, for the application's loop to take first once it runs again.
bool IsNotification(const MSG& msg);
// Defined by the backend: whether window is a form's.
bool IsFormWindow(HWND window);
void KeepNotification(const MSG& msg);
bool HasKeptNotifications();
// The oldest kept notification whose window is still there.
bool TakeKeptNotification(MSG& msg);
// A window's go with it; a null window: all of them.
void ForgetKeptNotifications(HWND window);

}  // namespace vcl_backend

namespace vcl_backend {

// Defined by the backend, for TStoppableOperation: repaints, takes the input that is waiting and
// the messages posted that carry a request to stop, notes those requests on operation and holds
// back everything else; ReleaseHeldInput hands what was held on, in order, when it ends.
void ProcessPaintAndHoldInput(TStoppableOperation& operation);
void ReleaseHeldInput();

// Shared by the backends: a message taken while an operation runs. Escape (WM_KEYDOWN or
// WM_SYSKEYDOWN with VK_ESCAPE, posted or typed) asks it to stop and is consumed, as is its
// key-up; anything else is kept for HandOnHeldMessages, which posts it again once the operation
// has ended.
void TakeWhileOperationRuns(TStoppableOperation& operation, const MSG& msg);
void HandOnHeldMessages();

}  // namespace vcl_backend
