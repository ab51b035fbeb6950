// What the parts of the Qt backend share: the toolkit objects behind each component and the
// boundary every call from Qt into the application's code goes through.
#pragma once

#include "platform/vcl/vcl.h"

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>

class QAction;
class QMainWindow;
class QMenu;
class QScrollArea;

struct TControl::Impl {
    explicit Impl(QWidget* outer) : widget(outer) {}
    virtual ~Impl() { delete widget.data(); }

    // Where the controls placed inside this one live.
    virtual QWidget* container() { return widget; }
    // The area that aligned controls share.
    virtual QRect clientRect() { return container()->rect(); }
    virtual QRect bounds() { return widget->geometry(); }
    virtual void setBounds(const QRect& bounds) { widget->setGeometry(bounds); }
    virtual void setVisible(bool shown) { widget->setVisible(shown); }
    // A control inside moved, changed size, came or went.
    virtual void childrenChanged() {}

    QPointer<QWidget> widget;
    TControl* control = nullptr;
    TWinControl* parent = nullptr;
    TAlign align = alNone;
    bool visible = true;
    bool doubleBuffered = false;
    bool aligning = false;
    bool destroying = false;
};

struct TMenuItem::Impl {
    ~Impl();

    QAction* action = nullptr;
    QMenu* submenu = nullptr;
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

// Lays out the aligned controls inside container, as VCL's alignment does.
void AlignControls(TWinControl* container);

// Makes sure parent knows its controls moved or resized.
void ChildGeometryChanged(TControl* control);

QWidget* FormWindow(const TForm* form);
void AttachMenuBar(TForm* form, TMainMenu* menu);
void AddToMenuBar(TMainMenu* menu, TMenuItem* item);

}  // namespace vcl_backend
