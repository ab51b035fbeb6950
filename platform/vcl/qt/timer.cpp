// A timer on QTimer: Qt's nested loops run timers as Windows' modal loops do.
#include "platform/vcl/qt/vcl_internal.h"

#include <QTimer>

#include <algorithm>

// Property setters store their value here and call Apply, which alone starts or stops the QTimer;
// each timeout goes through RunGuarded to TimerTicked.
struct TTimer::Impl {
    QTimer timer;
    bool enabled = true;
    unsigned int interval = 1000;

    void Apply() {
        // QTimer takes a signed int, so 3000000000 is capped at 2147483647 rather than turning
        // negative; start on a running timer restarts its count.
        if (enabled && interval > 0)
            timer.start(static_cast<int>(std::min(interval, 0x7FFFFFFFu)));
        else
            timer.stop();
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
    // Must precede Apply: a QTimer cannot start before the application object exists.
    vcl_backend::EnsureToolkit();
    QObject::connect(&impl_->timer, &QTimer::timeout, [this] { vcl_backend::RunGuarded([this] { vcl_backend::TimerTicked(this); }); });
    impl_->Apply();
}

TTimer::~TTimer() = default;
