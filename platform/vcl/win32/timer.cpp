// A timer on the thread's own timers (SetTimer without a window): the application's loop and
// Windows' modal loops alike dispatch WM_TIMER to the procedure.
#include "platform/vcl/win32/vcl_internal.h"

#include <algorithm>
#include <map>

namespace {

// Runs each TTimer on a thread timer, whose ticks carry just an id, and finds the object through
// this map. Apply replaces the running timer and enters the new id; Ticked looks it up and calls
// TimerTicked under RunGuarded. Stop removes the entry, also on destruction, so no tick reaches a
// deleted object.
std::map<UINT_PTR, TTimer*>& timers() {
    static std::map<UINT_PTR, TTimer*> byId;
    return byId;
}

void CALLBACK Ticked(HWND, UINT, UINT_PTR id, DWORD) {
    const auto found = timers().find(id);
    // KillTimer leaves a WM_TIMER already queued, so a tick can come after Stop.
    if (found == timers().end()) return;
    TTimer* timer = found->second;
    vcl_backend::RunGuarded([timer] { vcl_backend::TimerTicked(timer); });
}

}  // namespace

struct TTimer::Impl {
    TTimer* owner = nullptr;
    UINT_PTR id = 0;
    bool enabled = true;
    unsigned int interval = 1000;

    void Stop() {
        if (id == 0) return;
        KillTimer(nullptr, id);
        timers().erase(id);
        id = 0;
    }

    void Apply() {
        Stop();
        // An interval of 0 means no timer, while 1 is raised to the 10 ms minimum.
        if (!enabled || interval == 0) return;
        id = SetTimer(nullptr, 0, std::max(interval, static_cast<unsigned int>(USER_TIMER_MINIMUM)), &Ticked);
        if (id == 0) throw Exception("Cannot start a timer: " + vcl_backend::SystemErrorText(GetLastError()));
        timers()[id] = owner;
    }
};

TTimer::TTimer(TComponent* AOwner)
    : TComponent(AOwner),
      Enabled([this] { return impl_->enabled; },
              [this](const bool& value) {
                  impl_->enabled = value;
                  impl_->Apply();
              }),
      Interval([this] { return impl_->interval; },
               [this](const unsigned int& value) {
                   impl_->interval = value;
                   impl_->Apply();
               }),
      impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->Apply();
}

TTimer::~TTimer() { impl_->Stop(); }
