// The parts of a stoppable operation that do not depend on the toolkit: who asked to stop, the
// closes that wait for its end, and the posted messages held back meanwhile.
#include "platform/vcl/backend.h"
#include "platform/windows/win_api.h"

#include <utility>
#include <vector>

namespace {

TStoppableOperation* current = nullptr;

std::vector<MSG>& heldMessages() {
    static std::vector<MSG> held;
    return held;
}

bool IsEscape(const MSG& msg) {
    return (msg.message == WM_KEYDOWN || msg.message == WM_KEYUP || msg.message == WM_SYSKEYDOWN ||
            msg.message == WM_SYSKEYUP) &&
           msg.wParam == VK_ESCAPE;
}

}  // namespace

TStoppableOperation::TStoppableOperation() : outer_(std::exchange(current, this)) {}

// Held input first, then the closes: a close asked for during the operation comes after what
// the user did before it.
TStoppableOperation::~TStoppableOperation() {
    current = outer_;
    if (current != nullptr) {
        for (HWND form : closesAsked_) current->closesAsked_.push_back(form);
        return;
    }
    vcl_backend::ReleaseHeldInput();
    for (HWND form : closesAsked_) {
        if (IsWindow(form) != FALSE) PostMessageA(form, WM_CLOSE, 0, 0);
    }
}

TStoppableOperation* TStoppableOperation::Current() { return current; }

bool TStoppableOperation::DeferClose(HWND form) {
    if (current == nullptr) return false;
    current->stopRequested_ = true;
    for (HWND asked : current->closesAsked_) {
        if (asked == form) return true;
    }
    current->closesAsked_.push_back(form);
    return true;
}

void TStoppableOperation::ProcessPaintMessages() { vcl_backend::ProcessPaintAndHoldInput(*this); }

void vcl_backend::TakeWhileOperationRuns(TStoppableOperation& operation, const MSG& msg) {
    if (IsEscape(msg)) {
        if (msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) operation.RequestStop();
        return;
    }
    heldMessages().push_back(msg);
}

void vcl_backend::HandOnHeldMessages() {
    for (const MSG& msg : std::exchange(heldMessages(), {})) {
        if (IsWindow(msg.hwnd) != FALSE) PostMessageA(msg.hwnd, msg.message, msg.wParam, msg.lParam);
    }
}

void vcl_backend::TimerTicked(TTimer* timer) {
    if (TStoppableOperation::Current() == nullptr && timer->OnTimer) timer->OnTimer(timer);
}
