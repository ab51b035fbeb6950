// Forms: a top-level window of the backend's own class, made when first needed, whose
// window procedure is the form's virtual WndProc.
#include "platform/vcl/win32/vcl_internal.h"

#include <optional>

namespace {

constexpr DWORD kFormStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD kFormExStyle = WS_EX_APPWINDOW | WS_EX_WINDOWEDGE;

// A form's caFree, posted to itself so that the form goes once its handler has returned.
UINT ReleaseMessage() {
    static const UINT message = RegisterWindowMessageA("CaptureProbeExplorer.Release");
    return message;
}

class FormImpl : public TControl::Impl {
public:
    HWND handle() {
        if (window == nullptr) create();
        return window;
    }

    HWND container() override { return handle(); }

    RECT bounds() override {
        RECT r = unmade_;
        if (window != nullptr) GetWindowRect(window, &r);
        return r;
    }
    void setBounds(const RECT& r) override {
        if (window == nullptr) {
            unmade_ = r;
            placed_ = true;
            return;
        }
        SetWindowPos(window, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        wantedClient_.reset();
    }

    // The designed client size is made again at the first show, when the menu bar has its
    // menus and so its height.
    void setVisible(bool shown) override {
        if (!shown) {
            if (window != nullptr) ShowWindow(window, SW_HIDE);
            return;
        }
        handle();
        if (wantedClient_) applyClientSize();
        wantedClient_.reset();
        ShowWindow(window, SW_SHOW);
        UpdateWindow(window);
    }

    SIZE clientSize() {
        if (wantedClient_) return *wantedClient_;
        RECT r{};
        GetClientRect(handle(), &r);
        return {r.right, r.bottom};
    }

    void setClientSize(SIZE size) {
        handle();
        if (IsWindowVisible(window) == FALSE) wantedClient_ = size;
        applySize(size);
    }

    void applyClientSize() { applySize(*wantedClient_); }

    TForm* form = nullptr;
    std::string caption;
    TMainMenu* menu = nullptr;
    bool creating = false;

private:
    void create() {
        vcl_backend::RegisterWindowClasses();
        vcl_backend::KeepNotificationsFromModalLoops();
        const int x = placed_ ? unmade_.left : CW_USEDEFAULT;
        const int y = placed_ ? unmade_.top : CW_USEDEFAULT;
        creating = true;
        HWND made = CreateWindowExA(kFormExStyle, vcl_backend::kFormClass, caption.c_str(), kFormStyle, x, y,
                                    unmade_.right - unmade_.left, unmade_.bottom - unmade_.top, nullptr, nullptr,
                                    vcl_backend::Instance(), this);
        creating = false;
        if (made == nullptr) throw Exception("Cannot create the window: " + vcl_backend::SystemErrorText(GetLastError()));
        window = made;
    }

    // The frame and menu bar come from Windows; a menu bar that wraps is measured, not guessed.
    void applySize(SIZE size) {
        RECT outer{0, 0, size.cx, size.cy};
        AdjustWindowRectEx(&outer, kFormStyle, GetMenu(window) != nullptr, kFormExStyle);
        const UINT flags = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE;
        SetWindowPos(window, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top, flags);
        RECT client{};
        GetClientRect(window, &client);
        if (client.right != size.cx || client.bottom != size.cy) {
            RECT now{};
            GetWindowRect(window, &now);
            SetWindowPos(window, nullptr, 0, 0, now.right - now.left + size.cx - client.right,
                         now.bottom - now.top + size.cy - client.bottom, flags);
        }
    }

    RECT unmade_{0, 0, 320, 240};
    bool placed_ = false;
    std::optional<SIZE> wantedClient_;
};

FormImpl& ImplOf(const TForm* form) { return static_cast<FormImpl&>(form->impl()); }

HWND ScrollBoxAt(HWND form, std::intptr_t screenPoint) {
    const POINT point{static_cast<short>(LOWORD(screenPoint)), static_cast<short>(HIWORD(screenPoint))};
    for (HWND window = WindowFromPoint(point); window != nullptr && window != form; window = GetParent(window)) {
        char name[32] = {};
        GetClassNameA(window, name, sizeof name);
        if (std::string(name) == vcl_backend::kScrollBoxClass) return window;
    }
    return nullptr;
}

}  // namespace

namespace vcl_backend {

LRESULT CALLBACK FormProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* made = static_cast<FormImpl*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(made));
        made->window = window;
    }
    auto* impl = static_cast<FormImpl*>(ImplOfWindow(window));
    // While CreateWindowEx runs, the derived form may still be half built.
    if (message == WM_NCDESTROY) ForgetKeptNotifications(window);
    if (impl == nullptr || impl->creating || impl->form == nullptr) {
        if (message == WM_NCDESTROY && impl != nullptr) impl->window = nullptr;
        return DefWindowProcA(window, message, wParam, lParam);
    }
    if (message == WM_NCDESTROY) {
        impl->window = nullptr;
        return DefWindowProcA(window, message, wParam, lParam);
    }
    TForm* form = impl->form;
    if (message == ReleaseMessage()) {
        RunGuarded([&] { delete form; });
        return 0;
    }
    TMessage delivered{message, wParam, static_cast<std::intptr_t>(lParam), 0};
    RunGuarded([&] { form->WndProc(delivered); });
    if (message == WM_SIZE) RunGuarded([&] { AlignControls(form); });
    return delivered.Result;
}

// Another module's forms (a source's own copy of this layer) are its business.
bool IsFormWindow(HWND window) {
    char name[sizeof kFormClass + 1] = {};
    return GetClassLongPtrA(window, GCLP_HMODULE) == reinterpret_cast<ULONG_PTR>(Instance()) &&
           GetClassNameA(window, name, sizeof name) > 0 && std::string(name) == kFormClass;
}

}  // namespace vcl_backend

TForm::TForm(TComponent* AOwner)
    : TWinControl(AOwner, std::make_unique<FormImpl>()),
      Caption([this] { return ImplOf(this).caption; },
              [this](const std::string& caption) {
                  ImplOf(this).caption = caption;
                  if (HWND window = ImplOf(this).window) SetWindowTextA(window, caption.c_str());
              }),
      Menu([this] { return ImplOf(this).menu; }, [this](TMainMenu* const& menu) { vcl_backend::AttachMenuBar(this, menu); }),
      ClientWidth([this] { return static_cast<int>(ImplOf(this).clientSize().cx); },
                  [this](const int& width) { ImplOf(this).setClientSize({width, ImplOf(this).clientSize().cy}); }),
      ClientHeight([this] { return static_cast<int>(ImplOf(this).clientSize().cy); },
                   [this](const int& height) { ImplOf(this).setClientSize({ImplOf(this).clientSize().cx, height}); }),
      Handle([this] { return ImplOf(this).handle(); }) {
    ImplOf(this).form = this;
    ImplOf(this).visible = false;
}

TForm::~TForm() {
    FormImpl& form = ImplOf(this);
    // The derived form is gone: from here on Windows' default processing answers its window.
    form.form = nullptr;
    DestroyComponents();
    if (form.menu != nullptr) form.menu->form_ = nullptr;
    if (form.window != nullptr) {
        // The menu belongs to its TMainMenu: a window takes its menu with it when destroyed.
        SetMenu(form.window, nullptr);
        DestroyWindow(form.window);
    }
    if (Application != nullptr && Application->MainForm == this) Application->MainForm = nullptr;
}

bool TForm::HandleAllocated() const { return ImplOf(this).window != nullptr; }

void vcl_backend::MinimizeForm(TForm* form) { ShowWindow(form->Handle, SW_MINIMIZE); }

// Destroys the form once control is back in the loop, so that a handler of the form can
// release it.
void TForm::Release() {
    Hide();
    PostMessageA(Handle, ReleaseMessage(), 0, 0);
}

// What the form does not handle itself goes to Windows' default processing, which also turns
// the close box, the system menu's Close and Alt+F4 into WM_CLOSE.
void TForm::WndProc(TMessage& Message) {
    switch (Message.Msg) {
        case WM_CLOSE:
            // A stoppable operation is stopped first; the close follows once it has ended.
            if (!TStoppableOperation::DeferClose(Handle)) Close();
            return;
        case WM_MOUSEWHEEL:
            // Windows gives the wheel to the window with the focus, the form; the scroll box
            // under the pointer is what the user means to turn.
            if (HWND box = ScrollBoxAt(Handle, Message.LParam)) {
                Message.Result = SendMessageA(box, WM_MOUSEWHEEL, Message.WParam, static_cast<LPARAM>(Message.LParam));
                return;
            }
            break;
        case WM_COMMAND:
            if (HIWORD(Message.WParam) == 0 && Message.LParam == 0) {
                if (TMenuItem* item = vcl_backend::MenuItemOfCommand(LOWORD(Message.WParam))) {
                    item->Click();
                    return;
                }
            }
            break;
        default:
            break;
    }
    Message.Result = DefWindowProcA(Handle, Message.Msg, Message.WParam, Message.LParam);
}

void TForm::DetachMenu(TMainMenu* menu) {
    if (ImplOf(this).menu == menu) vcl_backend::AttachMenuBar(this, nullptr);
}

namespace vcl_backend {

void AttachMenuBar(TForm* form, TMainMenu* menu) {
    FormImpl& impl = ImplOf(form);
    if (impl.menu == menu) return;
    if (impl.menu != nullptr) impl.menu->form_ = nullptr;
    if (menu != nullptr && menu->form_ != nullptr) menu->form_->Menu = nullptr;
    impl.menu = menu;
    if (impl.form == nullptr) {
        // The form is being destroyed; its window only has to let go of the bar.
        if (impl.window != nullptr) SetMenu(impl.window, nullptr);
        if (menu != nullptr) menu->form_ = form;
        return;
    }
    HWND window = impl.handle();
    const SIZE client = impl.clientSize();
    SetMenu(window, menu != nullptr ? MenuBarOf(menu) : nullptr);
    if (menu != nullptr) menu->form_ = form;
    // The client area keeps its size; the window grows by the bar.
    impl.setClientSize(client);
}

}  // namespace vcl_backend
