// What the parts of the Qt backend share: the toolkit objects behind each component and the
// boundary every call from Qt into the application's code goes through.
#pragma once

#include "platform/vcl/backend.h"

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>

class QAction;
class QActionGroup;
class QMainWindow;
class QMenu;
class QScrollArea;

struct TControl::Impl : vcl_backend::ControlState {
    explicit Impl(QWidget* outer) : widget(outer) {}
    virtual ~Impl() { delete widget.data(); }

    // Where the controls placed inside this one live.
    virtual QWidget* container() { return widget; }
    // The area that aligned controls share.
    virtual QRect clientRect() { return container()->rect(); }
    virtual QRect bounds() { return widget->geometry(); }
    virtual void setBounds(const QRect& bounds) { widget->setGeometry(bounds); }
    virtual void setVisible(bool shown) { widget->setVisible(shown); }

    bool holdsControls() override { return container() != nullptr; }
    vcl_backend::AlignRect alignArea() override;
    vcl_backend::AlignRect alignedBounds() override;
    // QRect::normalized() turns an inverted rectangle the right way round.
    void setAlignedBounds(const vcl_backend::AlignRect& bounds) override;

    QPointer<QWidget> widget;
};

struct TMenuItem::Impl {
    ~Impl();

    QAction* action = nullptr;
    QMenu* submenu = nullptr;
    QActionGroup* radioGroup = nullptr;  // owned by the action
    TMainMenu* rootOf = nullptr;
    std::string caption;
    bool enabled = true;
    bool visible = true;
};

namespace vcl_backend {

// Creates the QApplication on first use and connects the message queue to its loop.
void EnsureToolkit();

// Runs application code called from Qt: an Exception is shown with ShowException and the
// loop goes on; anything else ends the application's loop and leaves Run.
void RunGuarded(const std::function<void()>& code);

QWidget* FormWindow(const TForm* form);
void AttachMenuBar(TForm* form, TMainMenu* menu);
void AddToMenuBar(TMainMenu* menu, TMenuItem* item);

}  // namespace vcl_backend
