// The application object and its message loop on the Windows API. Every retrieved message is
// offered to OnMessage before it is translated and dispatched; modal loops (message boxes,
// menus, a source's dialogs) are Windows' own and dispatch without the hook.
#include "platform/vcl/win32/vcl_internal.h"

#include <utility>

#undef MessageBox

TApplication* Application = new TApplication(nullptr);

namespace {

std::exception_ptr escaped;
bool running = false;

void RethrowEscaped() {
    if (std::exception_ptr error = std::exchange(escaped, nullptr)) std::rethrow_exception(error);
}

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

}  // namespace

namespace vcl_backend {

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
}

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
        const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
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
    while (!escaped && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE) {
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
    // A null caption is Windows' own "Error".
    const int chosen = ::MessageBoxA(owner, Text != nullptr ? Text : "", Caption, static_cast<UINT>(Flags));
    RethrowEscaped();
    return chosen;
}
