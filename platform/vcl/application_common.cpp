// The parts of the application object that do not depend on the toolkit.
#include "platform/vcl/backend.h"
#include "platform/windows/win_api.h"

#include <algorithm>
#include <deque>
#include <optional>

// On Windows a macro; here the member of TApplication.
#undef MessageBox

namespace {

std::optional<std::string> applicationTitle;

std::deque<MSG>& keptNotifications() {
    static std::deque<MSG> kept;
    return kept;
}

}  // namespace

void vcl_backend::ResetApplicationTitle() { applicationTitle.reset(); }

bool vcl_backend::IsNotification(const MSG& msg) {
    return msg.message >= WM_USER && msg.message <= 0xFFFF && msg.hwnd != nullptr && IsFormWindow(msg.hwnd);
}

void vcl_backend::KeepNotification(const MSG& msg) { keptNotifications().push_back(msg); }

bool vcl_backend::HasKeptNotifications() { return !keptNotifications().empty(); }

bool vcl_backend::TakeKeptNotification(MSG& msg) {
    auto& kept = keptNotifications();
    while (!kept.empty()) {
        msg = kept.front();
        kept.pop_front();
        if (IsWindow(msg.hwnd) != FALSE) return true;
    }
    return false;
}

void vcl_backend::ForgetKeptNotifications(HWND window) {
    std::erase_if(keptNotifications(), [window](const MSG& msg) { return window == nullptr || msg.hwnd == window; });
}

TApplication::TApplication(TComponent* AOwner)
    : TComponent(AOwner),
      Title([] { return applicationTitle.value_or(vcl_backend::DefaultTitle()); },
            [](const std::string& title) { applicationTitle = title; }) {}

TApplication::~TApplication() { DestroyComponents(); }

void TApplication::FormCreated(TComponent* component) {
    auto* form = dynamic_cast<TForm*>(component);
    if (MainForm != nullptr || form == nullptr) return;
    form->Handle.get();
    MainForm = form;
}

// As VCL does: a full stop unless the message already ends in one or in a character before it.
void TApplication::ShowException(const Exception* E) {
    std::string text = E != nullptr ? E->Message : std::string();
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
    const std::string caption = Title;
    MessageBox(text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
}
