// Controls as child windows, their alignment, the window classes, and the scroll box: a view
// with the scroll bars whose content window moves under it.
#include "platform/vcl/win32/vcl_internal.h"
#include "platform/vcl/win32/vcl_win32.h"

#include <algorithm>

namespace {

// One line step in pixels. A wheel notch moves three of these, so 24 pixels.
constexpr int kScrollLine = 8;

class ScrollBoxImpl;

int WidthOf(const RECT& r) { return r.right - r.left; }
int HeightOf(const RECT& r) { return r.bottom - r.top; }

vcl_backend::AlignRect ToAlignRect(const RECT& r) {
    return {static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right), static_cast<int>(r.bottom)};
}

// The program's own icon is its ICON resource 1, the one Explorer and the Start menu show too; a
// program built without it (a test, say) gets the system's generic one.
constexpr WORD kProgramIconResource = 1;

// Asks for the icon at the exact size given, so that the class's large and small icons each suit
// their own system metric. The fallback is a shared system icon and takes no notice of the size.
HICON ProgramIcon(int width, int height) {
    auto icon = static_cast<HICON>(
        LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kProgramIconResource), IMAGE_ICON, width, height, 0));
    return icon != nullptr ? icon : LoadIcon(nullptr, IDI_APPLICATION);
}

}  // namespace

namespace vcl_backend {

HINSTANCE Instance() { return GetModuleHandleA(nullptr); }

// Runs its body once per process. Every path that creates a window calls it first, so a class is
// there before its first window whichever control or form comes first.
void RegisterWindowClasses() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    const struct {
        const char* name;
        WNDPROC procedure;
        HBRUSH background;
    } classes[] = {
        {kFormClass, &FormProcedure, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1)},
        {kScrollBoxClass, &ScrollBoxProcedure, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1)},
        {kScrollContentClass, &DefWindowProcA, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1)},
        // The image paints every pixel itself: nothing is erased first, so nothing flickers.
        {kImageClass, &ImageProcedure, nullptr},
    };
    for (const auto& c : classes) {
        WNDCLASSEXA windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = c.procedure;
        windowClass.hInstance = Instance();
        windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
        // A class brush may be given as a system colour index plus one; the one keeps index 0
        // apart from a null brush, which means that nothing is erased.
        windowClass.hbrBackground = c.background;
        windowClass.lpszClassName = c.name;
        if (c.procedure == &FormProcedure) {
            windowClass.hIcon = ProgramIcon(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
            windowClass.hIconSm = ProgramIcon(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
        }
        RegisterClassExA(&windowClass);
    }
}

// A never shown popup that holds the windows of controls without a parent, because a WS_CHILD
// window cannot be created without one. Controls are created visible, yet stay unseen while they
// are in here. It is made again if the earlier one has been destroyed.
HWND ParkingWindow() {
    static HWND parking = nullptr;
    if (parking == nullptr || IsWindow(parking) == FALSE) {
        RegisterWindowClasses();
        parking = CreateWindowExA(WS_EX_TOOLWINDOW, kScrollContentClass, "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  Instance(), nullptr);
    }
    return parking;
}

// Creates the window empty and parked; size and real parent come later through SetBounds and
// SetParent. A failure throws before the impl has a window, so its destructor has nothing to
// destroy.
HWND CreateControlWindow(const char* windowClass, DWORD exStyle, DWORD style, TControl::Impl* impl) {
    RegisterWindowClasses();
    HWND window = CreateWindowExA(exStyle, windowClass, "", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, 0, 0, 0,
                                  0, ParkingWindow(), nullptr, Instance(), nullptr);
    if (window == nullptr) throw Exception("Cannot create a window: " + SystemErrorText(GetLastError()));
    // Stored only after CreateWindowExA has returned, so for messages sent during creation
    // ImplOfWindow gives null, and the window procedure must be ready for that.
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl));
    impl->window = window;
    return window;
}

TControl::Impl* ImplOfWindow(HWND window) {
    return reinterpret_cast<TControl::Impl*>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

}  // namespace vcl_backend

TControl::Impl::~Impl() {
    // Destroying a parent window destroys its child windows too, so the handle may already be dead
    // here. The back pointer is cleared before DestroyWindow because the derived part of the impl
    // is gone by now, and the messages sent during destruction must not reach it.
    if (window != nullptr && IsWindow(window) != FALSE) {
        SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        DestroyWindow(window);
    }
}

RECT TControl::Impl::clientRect() {
    RECT r{};
    GetClientRect(container(), &r);
    return r;
}

// Gives the position in the parent window's client coordinates, the same ones that setBounds
// takes. In a scroll box that parent is the content window, so a control at left 300 still reports
// 300 when the content has been scrolled by 40. Without a window the result is all zero.
RECT TControl::Impl::bounds() {
    RECT r{};
    if (window == nullptr) return r;
    GetWindowRect(window, &r);
    // A RECT is laid out as two points, so a count of 2 converts both corners in one call.
    MapWindowPoints(HWND_DESKTOP, GetParent(window), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

void TControl::Impl::setBounds(const RECT& r) {
    if (window == nullptr) return;
    SetWindowPos(window, nullptr, r.left, r.top, WidthOf(r), HeightOf(r), SWP_NOZORDER | SWP_NOACTIVATE);
}

vcl_backend::AlignRect TControl::Impl::alignArea() { return ToAlignRect(clientRect()); }

vcl_backend::AlignRect TControl::Impl::alignedBounds() { return ToAlignRect(bounds()); }

void TControl::Impl::setAlignedBounds(const vcl_backend::AlignRect& r) {
    // Alignment can leave less than no room; the far edges are held at the near ones so that the
    // size never goes negative. Left 50 with right 30 becomes 50 to 50, a width of 0.
    setBounds(RECT{r.left, r.top, std::max(r.left, r.right), std::max(r.top, r.bottom)});
}

vcl_backend::ControlState& vcl_backend::StateOf(TControl* control) { return control->impl(); }

void TControl::Impl::setVisible(bool shown) {
    if (window != nullptr) ShowWindow(window, shown ? SW_SHOWNA : SW_HIDE);
}

namespace {

// The scroll box's view is its client area; the controls live in a content window as large as
// their extent, which the scroll bars move under the view.
class ScrollBoxImpl : public TControl::Impl {
public:
    ScrollBoxImpl() {
        vcl_backend::CreateControlWindow(vcl_backend::kScrollBoxClass, WS_EX_CLIENTEDGE, WS_CLIPCHILDREN, this);
        // Made directly, not through CreateControlWindow, so it has no impl behind it and its
        // class answers with default processing. As a child of the view it is destroyed along with
        // it.
        content_ = CreateWindowExA(0, vcl_backend::kScrollContentClass, "",
                                   WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, 0, 0, 0, 0, window,
                                   nullptr, vcl_backend::Instance(), nullptr);
    }

    HWND container() override { return content_; }
    // The inherited version measures container(), which here is the content window. Alignment has
    // to work with the visible view, so this one measures the outer window.
    RECT clientRect() override {
        RECT r{};
        GetClientRect(window, &r);
        return r;
    }

    // The extent runs from the content's origin to the furthest right and bottom edges of the
    // visible children: edges at 120 and 300 give 300. Hidden children are left out, judged by
    // their own flag and not by whether the window is on screen.
    void childrenChanged() override {
        auto* box = static_cast<TWinControl*>(control);
        RECT extent{};
        for (int i = 0; i < box->ControlCount; ++i) {
            TControl::Impl& child = box->Controls[i]->impl();
            if (!child.visible) continue;
            const RECT b = child.bounds();
            extent.right = std::max(extent.right, b.right);
            extent.bottom = std::max(extent.bottom, b.bottom);
        }
        extent_ = {std::max(0L, static_cast<long>(extent.right)), std::max(0L, static_cast<long>(extent.bottom))};
        updateScrollBars();
    }

    // Shows a bar exactly when the content is larger than the view that is left beside the
    // other bar, then puts the content where the bars say.
    void updateScrollBars() {
        // Showing or hiding a bar changes the client area, and the WM_SIZE that follows comes back
        // here before the outer call has finished. The flag turns that nested call into a no-op.
        if (window == nullptr || updating_) return;
        updating_ = true;
        RECT client{};
        GetClientRect(window, &client);
        const LONG style = GetWindowLongA(window, GWL_STYLE);
        const int barWidth = GetSystemMetrics(SM_CXVSCROLL);
        const int barHeight = GetSystemMetrics(SM_CYHSCROLL);
        // The client area leaves out the bars shown at present. Adding them back gives the room
        // there would be without bars, so the decision does not depend on what was shown before.
        const int fullWidth = client.right + ((style & WS_VSCROLL) != 0 ? barWidth : 0);
        const int fullHeight = client.bottom + ((style & WS_HSCROLL) != 0 ? barHeight : 0);
        bool horizontal = extent_.cx > fullWidth;
        bool vertical = extent_.cy > fullHeight;
        // A bar takes room from the other direction and can make the second bar necessary. With a
        // 200 by 100 view, 17-pixel bars and content of 210 by 90, the width needs a bar, which
        // leaves a height of 83, so the height needs one too. One check each way is enough, since
        // a bar once chosen is not dropped.
        if (horizontal && !vertical) vertical = extent_.cy > fullHeight - barHeight;
        if (vertical && !horizontal) horizontal = extent_.cx > fullWidth - barWidth;
        setRange(SB_HORZ, horizontal, extent_.cx, fullWidth - (vertical ? barWidth : 0));
        setRange(SB_VERT, vertical, extent_.cy, fullHeight - (horizontal ? barHeight : 0));
        updating_ = false;
        placeContent();
    }

    // Serves both bars, because the horizontal requests have the same values as the vertical ones.
    // Positions are worked out without limits here; SetScrollInfo brings them into range, so
    // SB_BOTTOM may simply ask for nMax.
    void scroll(int bar, int request) {
        SCROLLINFO info{};
        info.cbSize = sizeof info;
        info.fMask = SIF_ALL;
        GetScrollInfo(window, bar, &info);
        int position = info.nPos;
        const int page = static_cast<int>(info.nPage);
        switch (request) {
            case SB_LINEUP: position -= kScrollLine; break;
            case SB_LINEDOWN: position += kScrollLine; break;
            case SB_PAGEUP: position -= page; break;
            case SB_PAGEDOWN: position += page; break;
            case SB_TOP: position = info.nMin; break;
            case SB_BOTTOM: position = info.nMax; break;
            case SB_THUMBTRACK:
                // Without tracking the content stays put during the drag and moves once, on
                // SB_THUMBPOSITION.
                if (!tracking(bar)) return;
                position = info.nTrackPos;
                break;
            // The position comes from SCROLLINFO because the scroll message itself carries only 16
            // bits of it.
            case SB_THUMBPOSITION: position = info.nTrackPos; break;
            default: return;
        }
        setPosition(bar, position);
    }

    // The bar holds the position, and placeContent reads it back after Windows has limited it.
    // With an extent of 500 and a view of 200, asking for 350 ends at 300.
    void setPosition(int bar, int position) {
        SCROLLINFO info{};
        info.cbSize = sizeof info;
        info.fMask = SIF_POS;
        info.nPos = position;
        SetScrollInfo(window, bar, &info, TRUE);
        placeContent();
    }

    int position(int bar) const {
        SCROLLINFO info{};
        info.cbSize = sizeof info;
        info.fMask = SIF_POS;
        if (GetScrollInfo(window, bar, &info) == FALSE) return 0;
        return info.nPos;
    }

    // The window's style bits are the record of which bars are shown; ShowScrollBar changes them,
    // so no separate flag has to be kept in step.
    bool barVisible(int bar) const {
        return (GetWindowLongA(window, GWL_STYLE) & (bar == SB_HORZ ? WS_HSCROLL : WS_VSCROLL)) != 0;
    }

    bool& tracking(int bar) { return bar == SB_HORZ ? horizontalTracking_ : verticalTracking_; }
    HWND content() const { return content_; }

private:
    void setRange(int bar, bool shown, int extent, int view) {
        SCROLLINFO info{};
        info.cbSize = sizeof info;
        info.fMask = SIF_RANGE | SIF_PAGE;
        info.nMin = 0;
        // nMax is inclusive, and Windows ends the travel at nMax - nPage + 1. An extent of 300
        // with a view of 120 gives 299 - 120 + 1 = 180, where the last pixel of content meets the
        // edge of the view.
        info.nMax = shown ? extent - 1 : 0;
        info.nPage = shown ? static_cast<UINT>(std::max(view, 0)) : 0;
        SetScrollInfo(window, bar, &info, TRUE);
        ShowScrollBar(window, bar, shown ? TRUE : FALSE);
    }

    // Moving the content window lets Windows copy what is already painted and repaint only
    // the strip that comes into view.
    void placeContent() {
        RECT view{};
        GetClientRect(window, &view);
        // A hidden bar counts as position 0, so content that fits again returns to the origin.
        const int x = barVisible(SB_HORZ) ? position(SB_HORZ) : 0;
        const int y = barVisible(SB_VERT) ? position(SB_VERT) : 0;
        // Scrolling by 40 puts the content at -40. It is never made smaller than the view: an
        // extent of 150 in a view of 200 still gets 200, so it covers the whole client area.
        SetWindowPos(content_, nullptr, -x, -y, std::max<int>(extent_.cx, view.right),
                     std::max<int>(extent_.cy, view.bottom), SWP_NOZORDER | SWP_NOACTIVATE);
    }

    HWND content_ = nullptr;
    SIZE extent_{};
    bool updating_ = false;
    bool horizontalTracking_ = false;
    bool verticalTracking_ = false;
};

// The cast is unchecked: call it only for a control that was built with a ScrollBoxImpl.
ScrollBoxImpl& ScrollImplOf(TControl* box) { return static_cast<ScrollBoxImpl&>(box->impl()); }

// Windows' own static control: one line of text, sunken, vertically centred, '&' as it is.
class StatusBarImpl : public TControl::Impl {
public:
    StatusBarImpl() {
        vcl_backend::CreateControlWindow("STATIC", 0, SS_LEFTNOWORDWRAP | SS_SUNKEN | SS_CENTERIMAGE | SS_NOPREFIX,
                                         this);
        SendMessageA(window, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    }

    std::string text;
};

}  // namespace

namespace vcl_backend {

LRESULT CALLBACK ScrollBoxProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* impl = static_cast<ScrollBoxImpl*>(ImplOfWindow(window));
    // The control is null until the TControl constructor sets it, so messages that arrive while
    // the box is being built get default processing.
    if (impl == nullptr || impl->control == nullptr) return DefWindowProcA(window, message, wParam, lParam);
    switch (message) {
        case WM_SIZE:
            RunGuarded([&] {
                // Aligning comes first because it can move the children; the bars are then fitted
                // to the new size.
                AlignControls(static_cast<TWinControl*>(impl->control));
                impl->updateScrollBars();
            });
            return 0;
        case WM_HSCROLL:
        case WM_VSCROLL:
            RunGuarded([&] { impl->scroll(message == WM_HSCROLL ? SB_HORZ : SB_VERT, LOWORD(wParam)); });
            return 0;
        case WM_MOUSEWHEEL:
            RunGuarded([&] {
                // A positive delta means the wheel was turned away from the user, hence the
                // subtraction: a delta of 240 is two notches and moves the view 48 pixels towards
                // the top.
                const int notches = GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA;
                if (impl->barVisible(SB_VERT)) impl->setPosition(SB_VERT, impl->position(SB_VERT) - notches * 3 * kScrollLine);
            });
            return 0;
        case WM_NCDESTROY:
            // The window can go before its impl, when Windows destroys it with its parent.
            // Clearing the handle keeps later calls, and the impl's destructor, from using a dead
            // window.
            impl->window = nullptr;
            break;
        default:
            break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace vcl_backend

// The properties are pairs of lambdas that reach impl_ only when read or written, not while they
// are being constructed. Each geometry setter reads the other three values back from the window:
// setting Left to 50 on a control at 10, 20 sized 100 by 30 calls SetBounds(50, 20, 100, 30).
TControl::TControl(TComponent* AOwner, std::unique_ptr<Impl> impl)
    : TComponent(AOwner),
      Parent([this] { return impl_->parent; }, [this](TWinControl* const& parent) { SetParent(parent); }),
      Left([this] { return static_cast<int>(impl_->bounds().left); },
           [this](const int& left) { SetBounds(left, Top, Width, Height); }),
      Top([this] { return static_cast<int>(impl_->bounds().top); },
          [this](const int& top) { SetBounds(Left, top, Width, Height); }),
      Width([this] { return WidthOf(impl_->bounds()); },
            [this](const int& width) { SetBounds(Left, Top, width, Height); }),
      Height([this] { return HeightOf(impl_->bounds()); },
             [this](const int& height) { SetBounds(Left, Top, Width, height); }),
      Align([this] { return impl_->align; },
            [this](const TAlign& align) {
                impl_->align = align;
                vcl_backend::ChildGeometryChanged(this);
            }),
      Visible([this] { return impl_->visible; },
              [this](const bool& visible) {
                  // The flag is stored before the layout is told, because the scroll extent reads
                  // it, and SetParent applies it again in a new parent.
                  impl_->visible = visible;
                  impl_->setVisible(visible);
                  vcl_backend::ChildGeometryChanged(this);
              }),
      impl_(std::move(impl)) {
    impl_->control = this;
}

TControl::~TControl() {
    // Set first, so that SetParent(nullptr) below only takes the control off its parent's list and
    // does not move a window that is about to be destroyed into the parking window.
    impl_->destroying = true;
    DestroyComponents();
    SetParent(nullptr);
}

// Moves the control between parents and keeps its coordinates as numbers: a control at 10, 10 in
// the old parent is at 10, 10 in the new one. The bounds must therefore be read before anything
// moves. Setting the same parent again does nothing.
void TControl::SetParent(TWinControl* AParent) {
    TWinControl* old = impl_->parent;
    if (old == AParent) return;
    const RECT bounds = impl_->bounds();
    if (old != nullptr) {
        std::erase(old->controls_, this);
        impl_->parent = nullptr;
        // The window is parked, not destroyed, so that a control without a parent keeps its handle
        // and can be given a parent later.
        if (impl_->window != nullptr && !impl_->destroying) ::SetParent(impl_->window, vcl_backend::ParkingWindow());
        vcl_backend::AlignControls(old);
    }
    // With a null parent the work ends here, and the control stays parked with impl_->parent null.
    if (AParent == nullptr || impl_->window == nullptr) return;
    impl_->parent = AParent;
    AParent->controls_.push_back(this);
    ::SetParent(impl_->window, AParent->impl().container());
    impl_->setBounds(bounds);
    impl_->setVisible(impl_->visible);
    vcl_backend::AlignControls(AParent);
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    // Negative sizes count as 0: a width of -5 at left 10 gives a right edge of 10.
    impl_->setBounds(RECT{ALeft, ATop, ALeft + std::max(0, AWidth), ATop + std::max(0, AHeight)});
    vcl_backend::ChildGeometryChanged(this);
}

void TControl::Show() { Visible = true; }

void TControl::Hide() { Visible = false; }

TWinControl::TWinControl(TComponent* AOwner, std::unique_ptr<Impl> impl)
    : TControl(AOwner, std::move(impl)),
      DoubleBuffered([this] { return this->impl().doubleBuffered; },
                     // Windows then paints the control and everything in it bottom-up through
                     // one off-screen buffer.
                     [this](const bool& on) {
                         this->impl().doubleBuffered = on;
                         HWND window = this->impl().window;
                         if (window == nullptr) return;
                         LONG_PTR style = GetWindowLongPtrA(window, GWL_EXSTYLE);
                         style = on ? (style | WS_EX_COMPOSITED) : (style & ~static_cast<LONG_PTR>(WS_EX_COMPOSITED));
                         SetWindowLongPtrA(window, GWL_EXSTYLE, style);
                     }) {}

// As in VCL, the controls inside go with their container.
TWinControl::~TWinControl() {
    // Each child's destructor calls SetParent(nullptr), which erases it from controls_, and that
    // is what ends the loop below. It has to happen in this destructor, while controls_ still
    // exists.
    impl().destroying = true;
    while (!controls_.empty()) delete controls_.back();
}

// Keeps no state of its own: every property goes to the box's impl, so the object is usable only
// while the box lives. A Position that is out of range is limited by setPosition.
TControlScrollBar::TControlScrollBar(TControl* box, bool horizontal)
    : Tracking([box, horizontal] { return ScrollImplOf(box).tracking(horizontal ? SB_HORZ : SB_VERT); },
               [box, horizontal](const bool& on) { ScrollImplOf(box).tracking(horizontal ? SB_HORZ : SB_VERT) = on; }),
      Position([box, horizontal] { return ScrollImplOf(box).position(horizontal ? SB_HORZ : SB_VERT); },
               [box, horizontal](const int& position) {
                   ScrollImplOf(box).setPosition(horizontal ? SB_HORZ : SB_VERT, position);
               }),
      IsScrollBarVisible([box, horizontal] { return ScrollImplOf(box).barVisible(horizontal ? SB_HORZ : SB_VERT); }) {}

TScrollBox::TScrollBox(TComponent* AOwner)
    : TWinControl(AOwner, std::make_unique<ScrollBoxImpl>()),
      HorzScrollBar(new TControlScrollBar(this, true)),
      VertScrollBar(new TControlScrollBar(this, false)) {
    SetBounds(0, 0, 185, 41);
}

TScrollBox::~TScrollBox() {
    // The bars are plain objects with no window; they go first, then the base destructor deletes
    // the controls inside the box.
    delete HorzScrollBar;
    delete VertScrollBar;
}

TStatusBar::TStatusBar(TComponent* AOwner)
    : TWinControl(AOwner, std::make_unique<StatusBarImpl>()),
      SimpleText([this] { return static_cast<StatusBarImpl&>(impl()).text; },
                 [this](const std::string& text) {
                     auto& bar = static_cast<StatusBarImpl&>(impl());
                     // The text is kept here as well, so reading SimpleText does not have to ask
                     // the window.
                     bar.text = text;
                     if (bar.window != nullptr) SetWindowTextA(bar.window, text.c_str());
                 }) {
    SetBounds(0, 0, 185, 19);
    Align = alBottom;
}

TStatusBar::~TStatusBar() = default;

namespace vcl_win32 {

HWND WindowOf(const TControl* control) {
    // A form makes its window when first needed, and reading Handle does that, so this call can
    // create one. Other controls give the window they hold now, which is null once it has been
    // destroyed.
    if (auto* form = dynamic_cast<const TForm*>(control)) return form->Handle;
    return control->impl().window;
}

HWND ScrollContentOf(const TScrollBox* box) { return box->impl().container(); }

}  // namespace vcl_win32
