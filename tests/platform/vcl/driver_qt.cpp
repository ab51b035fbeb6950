// The Qt backend's side of the shared VCL tests.
#include "tests/platform/vcl/vcl_fixture.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QTimer>

struct vcl_driver::LoopTimer::Impl {
    QTimer timer;
};

vcl_driver::LoopTimer::LoopTimer(int milliseconds, std::function<void()> work) : impl_(std::make_unique<Impl>()) {
    impl_->timer.setSingleShot(true);
    QObject::connect(&impl_->timer, &QTimer::timeout, std::move(work));
    impl_->timer.start(milliseconds);
}

vcl_driver::LoopTimer::~LoopTimer() = default;

void vcl_driver::Choose(TForm*, TMenuItem* item) { vcl_qt::ActionOf(item)->trigger(); }

void vcl_driver::PressCloseBox(TForm* form) { vcl_qt::WindowOf(form)->close(); }

bool vcl_driver::ModalBoxIsUp() { return QApplication::activeModalWidget() != nullptr; }

bool vcl_driver::WindowIsShown(TForm* form) { return vcl_qt::WindowOf(form)->isVisible(); }
