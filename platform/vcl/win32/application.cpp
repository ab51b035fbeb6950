// The application object and its message loop on the Windows API. Every retrieved message is
// offered to OnMessage before it is translated and dispatched; modal loops (message boxes,
// menus, a source's dialogs) are Windows' own and dispatch without the hook, but the
// notifications they retrieve are kept for the application's loop.
#include "platform/vcl/win32/vcl_internal.h"

#include <utility>
#include <vector>

#undef MessageBox

TApplication* Application = new TApplication(nullptr);

namespace {

std::exception_ptr escaped;
bool running = false;
// Set only while Run or ProcessMessages takes a message from the queue: a loop that retrieves
// without it is a modal one.
bool applicationRetrieving = false;
int boxesUp = 0;

void RethrowEscaped() {
    if (std::exception_ptr error = std::exchange(escaped, nullptr)) std::rethrow_exception(error);
}

bool HandlesNotifications() { return applicationRetrieving && boxesUp == 0; }

// Sees every message any loop of the thread takes from the queue, Windows' own modal loops
// included, and blanks a notification that it keeps, so that the loop dispatches nothing.
LRESULT CALLBACK KeepNotifications(int code, WPARAM removal, LPARAM data) {
    auto* msg = reinterpret_cast<MSG*>(data);
    if (code == HC_ACTION && removal == PM_REMOVE && vcl_backend::IsNotification(*msg) && !HandlesNotifications()) {
        try {
            vcl_backend::KeepNotification(*msg);
            msg->message = WM_NULL;
        } catch (...) {
            // Out of memory: the modal loop dispatches it, as Windows would.
        }
    }
    return CallNextHookEx(nullptr, code, removal, data);
}

template <class Retrieve>
BOOL RetrieveForTheApplication(Retrieve&& retrieve) {
    applicationRetrieving = true;
    const BOOL got = retrieve();
    applicationRetrieving = false;
    return got;
}

// While one of our boxes is up, every window of the application takes no input, as VCL's
// boxes do; Windows itself would disable the owner alone, and a source's dialog left enabled
// could be clicked and brought above the box. The owner is left to MessageBoxA, which enables
// it again before the box goes, so that Windows hands the activation back to it.
class OtherWindowsDisabled {
public:
    explicit OtherWindowsDisabled(HWND owner) : owner_(owner), focus_(GetFocus()) {
        EnumThreadWindows(GetCurrentThreadId(), &Collect, reinterpret_cast<LPARAM>(this));
        for (HWND window : disabled_) EnableWindow(window, FALSE);
    }

    ~OtherWindowsDisabled() {
        for (HWND window : disabled_) {
            if (IsWindow(window) != FALSE) EnableWindow(window, TRUE);
        }
        if (focus_ != nullptr && focus_ != GetFocus() && IsWindow(focus_) != FALSE &&
            IsWindowEnabled(GetAncestor(focus_, GA_ROOT)) != FALSE)
            SetFocus(focus_);
    }

    OtherWindowsDisabled(const OtherWindowsDisabled&) = delete;
    OtherWindowsDisabled& operator=(const OtherWindowsDisabled&) = delete;

private:
    static BOOL CALLBACK Collect(HWND window, LPARAM self) {
        auto* scope = reinterpret_cast<OtherWindowsDisabled*>(self);
        if (window == scope->owner_ || IsWindowVisible(window) == FALSE || IsWindowEnabled(window) == FALSE)
            return TRUE;
        try {
            scope->disabled_.push_back(window);
        } catch (...) {
            return FALSE;
        }
        return TRUE;
    }

    HWND owner_;
    HWND focus_;
    std::vector<HWND> disabled_;
};

// An exception from OnMessage is not caught here: it leaves the loop that called the hook.
void HandleMessage(MSG& msg) {
    if (Application->OnMessage) {
        bool handled = false;
        Application->OnMessage(msg, handled);
        if (handled) return;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
}

// The form a window belongs to, when it is one of this module's forms.
HWND FormOf(HWND window) {
    HWND root = window != nullptr ? GetAncestor(window, GA_ROOT) : nullptr;
    return root != nullptr && vcl_backend::IsFormWindow(root) ? root : nullptr;
}

// The two ways a person closes a form by the input itself: its close box and Alt+F4. Taken as
// input here, they are never handed on: the close is carried out once the operation has ended.
bool TakeCloseRequest(const MSG& msg) {
    const bool closeBox = msg.message == WM_NCLBUTTONDOWN && msg.wParam == HTCLOSE;
    const bool altF4 = msg.message == WM_SYSKEYDOWN && msg.wParam == VK_F4;
    if (!closeBox && !altF4) return false;
    HWND form = FormOf(msg.hwnd);
    return form != nullptr && TStoppableOperation::DeferClose(form);
}

// A click posted again after the operation no longer matches the button's real state: on a
// caption it starts a move that waits for a release which has already happened, and swallows
// the next click. Clicks made while the program was busy are dropped, as a busy window drops them.
bool IsMouseInput(const MSG& msg) {
    return (msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST) ||
           (msg.message >= WM_NCMOUSEMOVE && msg.message <= WM_NCXBUTTONDBLCLK);
}

}  // namespace

namespace vcl_backend {

// Sent messages are delivered by PeekMessage itself, whatever it is asked for; a WM_CLOSE sent
// to a form meanwhile is deferred by the form.
void ProcessPaintAndHoldInput(TStoppableOperation& operation) {
    MSG msg{};
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_INPUT) != FALSE) {
        if (!TakeCloseRequest(msg) && !IsMouseInput(msg)) TakeWhileOperationRuns(operation, msg);
    }
    while (PeekMessageA(&msg, nullptr, WM_KEYDOWN, WM_SYSKEYUP, PM_REMOVE | PM_QS_POSTMESSAGE) != FALSE)
        TakeWhileOperationRuns(operation, msg);
    while (PeekMessageA(&msg, nullptr, WM_CLOSE, WM_CLOSE, PM_REMOVE | PM_QS_POSTMESSAGE) != FALSE) {
        if (!IsFormWindow(msg.hwnd) || !TStoppableOperation::DeferClose(msg.hwnd)) TakeWhileOperationRuns(operation, msg);
    }
    while (PeekMessageA(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE | PM_QS_PAINT) != FALSE) DispatchMessageA(&msg);
}

void ReleaseHeldInput() { HandOnHeldMessages(); }

std::string DefaultTitle() {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string name(path, length < MAX_PATH ? length : 0);
    const std::size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

void Escape(std::exception_ptr error) {
    if (!escaped) escaped = std::move(error);
}

void HandleGuardFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Exception& shown) {
        try {
            Application->ShowException(&shown);
        } catch (...) {
            Escape(std::current_exception());
        }
    } catch (...) {
        Escape(std::current_exception());
    }
}

std::string SystemErrorText(DWORD code) {
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = length > 0 ? std::string(buffer, length) : "Windows error " + std::to_string(code);
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

void ResetApplication() {
    Application->DestroyComponents();
    Application->MainForm = nullptr;
    Application->OnMessage = nullptr;
    Application->terminated_ = false;
    escaped = nullptr;
    ResetApplicationTitle();
    // Only what was posted: painting and timers would be generated again and again.
    MSG msg{};
    for (int i = 0; i < 10000 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_POSTMESSAGE) != FALSE; ++i) {
    }
    ForgetKeptNotifications(nullptr);
}

void KeepNotificationsFromModalLoops() {
    static HHOOK keeper = nullptr;
    if (keeper == nullptr) keeper = SetWindowsHookExA(WH_GETMESSAGE, &KeepNotifications, nullptr, GetCurrentThreadId());
}

ApplicationCode::ApplicationCode() : retrieving_(std::exchange(applicationRetrieving, false)) {}

ApplicationCode::~ApplicationCode() { applicationRetrieving = retrieving_; }

}  // namespace vcl_backend

void TApplication::Initialize() { vcl_backend::RegisterWindowClasses(); }

void TApplication::Run() {
    RethrowEscaped();
    if (MainForm == nullptr || running) return;
    MainForm->Show();
    running = true;
    struct Leave {
        ~Leave() { running = false; }
    } leave;
    while (!terminated_ && !escaped) {
        MSG msg{};
        // What a modal loop kept came before anything still queued.
        if (boxesUp == 0 && vcl_backend::TakeKeptNotification(msg)) {
            HandleMessage(msg);
            continue;
        }
        const BOOL got = RetrieveForTheApplication([&] { return GetMessageA(&msg, nullptr, 0, 0); });
        if (got == 0) {
            terminated_ = true;
            break;
        }
        if (got == -1) break;
        HandleMessage(msg);
    }
    RethrowEscaped();
}

// The loop looks at the flag after every message it handles, and whoever calls Terminate is
// handling one.
void TApplication::Terminate() { terminated_ = true; }

void TApplication::ProcessMessages() {
    MSG msg{};
    while (!escaped) {
        if (boxesUp == 0 && vcl_backend::TakeKeptNotification(msg)) {
            HandleMessage(msg);
            continue;
        }
        if (RetrieveForTheApplication([&] { return PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); }) == FALSE) break;
        if (msg.message == WM_QUIT) {
            terminated_ = true;
            break;
        }
        HandleMessage(msg);
    }
    RethrowEscaped();
}

int TApplication::MessageBox(const char* Text, const char* Caption, int Flags) {
    HWND owner = MainForm != nullptr ? MainForm->Handle.get() : nullptr;
    int chosen = 0;
    {
        OtherWindowsDisabled others(owner);
        ++boxesUp;
        // A null caption is Windows' own "Error".
        chosen = ::MessageBoxA(owner, Text != nullptr ? Text : "", Caption, static_cast<UINT>(Flags));
        --boxesUp;
    }
    RethrowEscaped();
    return chosen;
}
