// Forms: a QMainWindow whose client area holds the controls, and the native window handle
// that messages are dispatched to.
#include "platform/vcl/qt/vcl_internal.h"
#include "platform/vcl/qt/vcl_qt.h"
#include "platform/windows/standin.h"

#include <QCloseEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QTimer>

#include <unordered_map>

namespace {

std::unordered_map<HWND, TForm*>& formsByHandle() {
    static std::unordered_map<HWND, TForm*> forms;
    return forms;
}

LRESULT FormWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto found = formsByHandle().find(window);
    if (found == formsByHandle().end()) return 0;
    TMessage delivered{message, wParam, lParam, 0};
    found->second->WndProc(delivered);
    return delivered.Result;
}

// Every way the window system closes the window (close box, Alt+F4) becomes the form's Close,
// so OnClose runs once and the form decides what happens.
class FormWindow : public QMainWindow {
public:
    explicit FormWindow(TForm*& form) : form_(form) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        if (form_ == nullptr) return;
        // A stoppable operation is stopped first; the close follows once it has ended.
        if (form_->HandleAllocated() && TStoppableOperation::DeferClose(form_->Handle)) return;
        vcl_backend::RunGuarded([this] { form_->Close(); });
    }

private:
    TForm*& form_;
};

class FormImpl : public TControl::Impl {
public:
    FormImpl() : TControl::Impl(new FormWindow(form)), window_(static_cast<QMainWindow*>(widget.data())) {
        client_ = new QWidget;
        window_->setCentralWidget(client_);
        visible = false;
    }

    QWidget* container() override { return client_; }

    // Outer size: what the window manager adds is known only once it has framed the window.
    QRect bounds() override { return window_->frameGeometry(); }
    void setBounds(const QRect& bounds) override {
        const QSize frame = window_->frameGeometry().size() - window_->geometry().size();
        window_->move(bounds.topLeft());
        window_->resize(bounds.size() - frame);
        wantedClient_ = QSize();
    }

    // The designed client size waits for the first show, when the menu bar has its menus and
    // so its height; from then on the window's real layout counts.
    void setVisible(bool shown) override {
        if (shown && wantedClient_.isValid()) applyClientSize();
        window_->setVisible(shown);
        if (shown) wantedClient_ = QSize();
    }

    QSize clientSize() const {
        if (window_->isVisible()) return client_->size();
        if (wantedClient_.isValid()) return wantedClient_;
        return QSize(window_->width(), window_->height() - menuBarHeight());
    }
    void setClientSize(const QSize& size) {
        wantedClient_ = size;
        applyClientSize();
        if (window_->isVisible()) wantedClient_ = QSize();
    }

    int menuBarHeight() const {
        QWidget* bar = window_->menuWidget();
        if (bar == nullptr) return 0;
        if (window_->isVisible()) return bar->height();
        const int forWidth = bar->heightForWidth(window_->width());
        return forWidth > 0 ? forWidth : bar->sizeHint().height();
    }

    void applyClientSize() {
        window_->resize(wantedClient_.width(), wantedClient_.height() + menuBarHeight());
        client_->resize(wantedClient_);
    }

    QMainWindow* window() const { return window_; }
    QWidget* client() const { return client_; }

    TForm* form = nullptr;
    std::string caption;
    TMainMenu* menu = nullptr;
    HWND handle = nullptr;

private:
    QMainWindow* window_;
    QWidget* client_;
    QSize wantedClient_;
};

FormImpl& ImplOf(const TForm* form) { return static_cast<FormImpl&>(form->impl()); }

}  // namespace

TForm::TForm(TComponent* AOwner)
    : TWinControl(AOwner, std::make_unique<FormImpl>()),
      Caption([this] { return ImplOf(this).caption; },
              [this](const std::string& caption) {
                  ImplOf(this).caption = caption;
                  ImplOf(this).window()->setWindowTitle(QString::fromUtf8(caption.c_str()));
              }),
      Menu([this] { return ImplOf(this).menu; }, [this](TMainMenu* const& menu) { vcl_backend::AttachMenuBar(this, menu); }),
      ClientWidth([this] { return ImplOf(this).clientSize().width(); },
                  [this](const int& width) { ImplOf(this).setClientSize(QSize(width, ClientHeight)); }),
      ClientHeight([this] { return ImplOf(this).clientSize().height(); },
                   [this](const int& height) { ImplOf(this).setClientSize(QSize(ClientWidth, height)); }),
      Handle([this] {
          FormImpl& form = ImplOf(this);
          if (form.handle == nullptr) {
              form.handle = StandIn_CreateWindow(&FormWindowProcedure, form.window());
              formsByHandle()[form.handle] = this;
          }
          return form.handle;
      }) {
    vcl_backend::EnsureToolkit();
    ImplOf(this).form = this;
}

TForm::~TForm() {
    DestroyComponents();
    FormImpl& form = ImplOf(this);
    form.form = nullptr;
    if (form.menu != nullptr) form.menu->form_ = nullptr;
    if (form.handle != nullptr) {
        formsByHandle().erase(form.handle);
        vcl_backend::ForgetKeptNotifications(form.handle);
        StandIn_DestroyWindow(form.handle);
    }
    if (Application != nullptr && Application->MainForm == this) Application->MainForm = nullptr;
}

bool TForm::HandleAllocated() const { return ImplOf(this).handle != nullptr; }

void vcl_backend::MinimizeForm(TForm* form) { ImplOf(form).window()->showMinimized(); }

// Destroys the form once control is back in the loop, so that a handler of the form can
// release it.
void TForm::Release() {
    Hide();
    QPointer<QWidget> window = ImplOf(this).window();
    QTimer::singleShot(0, window, [this, window] {
        if (window) delete this;
    });
}

void TForm::WndProc(TMessage& Message) {
    if (Message.Msg == WM_CLOSE && !TStoppableOperation::DeferClose(Handle)) Close();
}

void TForm::DetachMenu(TMainMenu* menu) {
    if (ImplOf(this).menu == menu) vcl_backend::AttachMenuBar(this, nullptr);
}

namespace vcl_backend {

QWidget* FormWindow(const TForm* form) { return ImplOf(form).window(); }

bool IsFormWindow(HWND window) { return formsByHandle().count(window) != 0; }

void AttachMenuBar(TForm* form, TMainMenu* menu) {
    FormImpl& impl = ImplOf(form);
    if (impl.menu == menu) return;
    if (impl.menu != nullptr) impl.menu->form_ = nullptr;
    impl.menu = menu;
    if (menu == nullptr) {
        impl.window()->setMenuWidget(nullptr);
        return;
    }
    if (menu->form_ != nullptr) menu->form_->Menu = nullptr;
    menu->form_ = form;
    auto* bar = new QMenuBar;
    // The bar belongs to the window, never to a desktop-wide menu service.
    bar->setNativeMenuBar(false);
    impl.window()->setMenuBar(bar);
    for (int i = 0; i < menu->Items->Count; ++i) AddToMenuBar(menu, menu->Items->Item(i));
}

}  // namespace vcl_backend

namespace vcl_qt {

QMainWindow* WindowOf(const TForm* form) { return ImplOf(form).window(); }

QWidget* ClientOf(const TForm* form) { return ImplOf(form).client(); }

QMenuBar* MenuBarOf(const TForm* form) {
    return ImplOf(form).menu != nullptr ? ImplOf(form).window()->menuBar() : nullptr;
}

}  // namespace vcl_qt
