// What the parts of the Win32 backend share: the window behind each component, the window
// classes, and the boundary every call from Windows into the application's code goes through.
#pragma once

#include "platform/windows/win_api.h"

#include "platform/vcl/backend.h"

#include <exception>
#include <string>

struct TControl::Impl : vcl_backend::ControlState {
    virtual ~Impl();

    // Where the controls placed inside this one live.
    virtual HWND container() { return window; }
    // The area that aligned controls share, in the container's coordinates.
    virtual RECT clientRect();
    // In the parent container's coordinates (a form's: the screen's).
    virtual RECT bounds();
    virtual void setBounds(const RECT& bounds);
    virtual void setVisible(bool shown);

    bool holdsControls() override { return container() != nullptr; }
    vcl_backend::AlignRect alignArea() override;
    vcl_backend::AlignRect alignedBounds() override;
    // Where the room has run out the control gets none rather than a negative size.
    void setAlignedBounds(const vcl_backend::AlignRect& bounds) override;

    // The control's own window; null once Windows has destroyed it with its parent.
    HWND window = nullptr;
};

struct TMenuItem::Impl {
    ~Impl();

    // What WM_COMMAND carries when the item is chosen.
    UINT command = 0;
    // The item's own menu once it has items; for a main menu's root, the menu bar.
    HMENU submenu = nullptr;
    TMainMenu* rootOf = nullptr;
    std::string caption;
    bool enabled = true;
    bool visible = true;
};

namespace vcl_backend {

// The window classes of the backend, registered once, and the hidden window that holds
// controls without a parent.
constexpr char kFormClass[] = "TCpeForm";
constexpr char kScrollBoxClass[] = "TCpeScrollBox";
constexpr char kScrollContentClass[] = "TCpeScrollContent";
constexpr char kImageClass[] = "TCpeImage";
void RegisterWindowClasses();
HINSTANCE Instance();
HWND ParkingWindow();
// Makes a child window of a control, parked until the control gets a parent; the window's
// user data points at impl.
HWND CreateControlWindow(const char* windowClass, DWORD exStyle, DWORD style, TControl::Impl* impl);
TControl::Impl* ImplOfWindow(HWND window);

// The window procedures of the classes.
LRESULT CALLBACK FormProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK ScrollBoxProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK ImageProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// An error that must leave the application's loop: kept until the innermost of our calls that
// runs a loop (Run, ProcessMessages, MessageBox) can rethrow it.
void Escape(std::exception_ptr error);
void HandleGuardFailure(std::exception_ptr error);

// From the first form on, a modal loop keeps the notifications it retrieves for the
// application's loop (see backend.h).
void KeepNotificationsFromModalLoops();

// Marks code that Windows called back while the application's loop was retrieving (a message
// sent from another thread): a loop that code runs is not the application's.
class ApplicationCode {
public:
    ApplicationCode();
    ~ApplicationCode();
    ApplicationCode(const ApplicationCode&) = delete;
    ApplicationCode& operator=(const ApplicationCode&) = delete;

private:
    bool retrieving_;
};

// Runs application code called from Windows: an Exception is shown with ShowException and the
// loop goes on; anything else ends the application's loop and leaves Run. Nothing is thrown
// back into Windows.
template <class Code>
void RunGuarded(Code&& code) noexcept {
    ApplicationCode running;
    try {
        code();
    } catch (...) {
        HandleGuardFailure(std::current_exception());
    }
}


HMENU MenuBarOf(TMainMenu* menu);
TMenuItem* MenuItemOfCommand(UINT command);
void AttachMenuBar(TForm* form, TMainMenu* menu);
void AddToMenuBar(TMainMenu* menu, TMenuItem* item);

// The text Windows gives for a system error code, without its final full stop and line end.
std::string SystemErrorText(DWORD code);

}  // namespace vcl_backend
