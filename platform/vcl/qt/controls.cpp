// Controls, their alignment, and the scroll box.
#include "platform/vcl/qt/vcl_internal.h"
#include "platform/vcl/qt/vcl_qt.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

namespace {

// Realigns the controls inside a container whenever its client area changes size.
class AlignOnResize : public QObject {
public:
    // Being a child of the watched widget, the filter is deleted along with it, so callers create
    // it with new and keep no pointer.
    AlignOnResize(QObject* watched, TWinControl* container) : QObject(watched), container_(container) {
        watched->installEventFilter(this);
    }

    // Returns false so that the widget still handles its own resize after the realignment.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) vcl_backend::AlignControls(container_);
        return false;
    }

private:
    TWinControl* container_;
};

// Children live in content_, which scrolls behind the viewport. Alignment uses the viewport's
// size, while content_ is sized from the children, and the scroll range follows from that.
class ScrollBoxImpl : public TControl::Impl {
public:
    ScrollBoxImpl() : TControl::Impl(new QScrollArea), area_(static_cast<QScrollArea*>(widget.data())) {
        // The content keeps the size childrenChanged gives it; a resizable one would be stretched
        // by Qt to suit the viewport.
        area_->setWidgetResizable(false);
        // The 2-pixel sunken border of a VCL scroll box: a 414 x 313 box shows 410 x 309.
        area_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        area_->setLineWidth(2);
        area_->setBackgroundRole(QPalette::Window);
        content_ = new QWidget;
        content_->resize(0, 0);
        area_->setWidget(content_);
    }

    QWidget* container() override { return content_; }
    QRect clientRect() override { return QRect(QPoint(0, 0), area_->viewport()->size()); }

    // Sizes the content to reach the farthest right and bottom edges of the visible children.
    // QRect::right() is inclusive, so a child at x 10 with width 100 ends at 109 and needs a
    // content width of 110. With no visible child the empty rectangle's right() is -1, which gives
    // 0.
    void childrenChanged() override {
        auto* box = static_cast<TWinControl*>(control);
        QRect extent;
        for (int i = 0; i < box->ControlCount; ++i) {
            TControl::Impl& child = box->Controls[i]->impl();
            if (child.visible) extent |= child.bounds();
        }
        content_->resize(std::max(0, extent.right() + 1), std::max(0, extent.bottom() + 1));
    }

    QScrollArea* area() const { return area_; }

private:
    QScrollArea* area_;
    QWidget* content_;
};

// One line of plain text in a sunken panel, as a VCL status bar with its simple panel.
class StatusBarImpl : public TControl::Impl {
public:
    StatusBarImpl() : TControl::Impl(new QLabel), label_(static_cast<QLabel*>(widget.data())) {
        label_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        label_->setLineWidth(1);
        label_->setTextFormat(Qt::PlainText);
        label_->setIndent(2);
    }

    QLabel* label() const { return label_; }
    std::string text;

private:
    QLabel* label_;
};

// The cast is unchecked: box must be a control whose widget is a QScrollArea.
QScrollBar* BarOf(TControl* box, bool horizontal) {
    auto* area = static_cast<QScrollArea*>(box->impl().widget.data());
    return horizontal ? area->horizontalScrollBar() : area->verticalScrollBar();
}

}  // namespace

namespace {

// QRect's right and bottom are the last pixels inside, AlignRect's are one past them: x 10 and
// width 100 give left 10, right 110.
vcl_backend::AlignRect ToAlignRect(const QRect& r) { return {r.left(), r.top(), r.right() + 1, r.bottom() + 1}; }

}  // namespace

vcl_backend::AlignRect TControl::Impl::alignArea() { return ToAlignRect(clientRect()); }

vcl_backend::AlignRect TControl::Impl::alignedBounds() { return ToAlignRect(bounds()); }

// Reverses ToAlignRect, so right 110 becomes the last pixel 109. Edges that have crossed are
// swapped, so the control never gets a negative size.
void TControl::Impl::setAlignedBounds(const vcl_backend::AlignRect& r) {
    setBounds(QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1)).normalized());
}

vcl_backend::ControlState& vcl_backend::StateOf(TControl* control) { return control->impl(); }

// The geometry properties hold no values of their own. Assigning one reads the other three and
// passes all four to SetBounds, so each assignment also reports a geometry change.
TControl::TControl(TComponent* AOwner, std::unique_ptr<Impl> impl)
    : TComponent(AOwner),
      Parent([this] { return impl_->parent; }, [this](TWinControl* const& parent) { SetParent(parent); }),
      Left([this] { return impl_->bounds().x(); },
           [this](const int& left) { SetBounds(left, Top, Width, Height); }),
      Top([this] { return impl_->bounds().y(); },
          [this](const int& top) { SetBounds(Left, top, Width, Height); }),
      Width([this] { return impl_->bounds().width(); },
            [this](const int& width) { SetBounds(Left, Top, width, Height); }),
      Height([this] { return impl_->bounds().height(); },
             [this](const int& height) { SetBounds(Left, Top, Width, height); }),
      Align([this] { return impl_->align; },
            [this](const TAlign& align) {
                impl_->align = align;
                vcl_backend::ChildGeometryChanged(this);
            }),
      Visible([this] { return impl_->visible; },
              [this](const bool& visible) {
                  impl_->visible = visible;
                  // A Qt widget without a parent would open as a window of its own, so for
                  // anything but a form only the wish is stored; SetParent applies it later.
                  if (impl_->parent != nullptr || dynamic_cast<TForm*>(this) != nullptr) impl_->setVisible(visible);
                  vcl_backend::ChildGeometryChanged(this);
              }),
      impl_(std::move(impl)) {
    impl_->control = this;
}

TControl::~TControl() {
    impl_->destroying = true;
    DestroyComponents();
    // Takes this control out of the parent's list, which the loop in TWinControl's destructor
    // relies on to end.
    SetParent(nullptr);
}

// Detaches fully from the old parent and realigns it before joining the new one. The control goes
// to the end of the new parent's list; assigning the same parent again leaves its place unchanged.
void TControl::SetParent(TWinControl* AParent) {
    TWinControl* old = impl_->parent;
    if (old == AParent) return;
    if (old != nullptr) {
        std::erase(old->controls_, this);
        impl_->parent = nullptr;
        if (impl_->widget) impl_->widget->setParent(nullptr);
        vcl_backend::AlignControls(old);
    }
    if (AParent == nullptr) return;
    impl_->parent = AParent;
    AParent->controls_.push_back(this);
    // Read before the reparenting, because Qt moves a widget to (0, 0) in its new parent.
    const QRect bounds = impl_->bounds();
    impl_->widget->setParent(AParent->impl().container());
    impl_->setBounds(bounds);
    // Qt hides a widget when its parent changes, so the stored visibility has to be applied again.
    impl_->setVisible(impl_->visible);
    vcl_backend::AlignControls(AParent);
}

// Negative sizes become 0: a width of -3 is set as 0, and the position is kept.
void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    impl_->setBounds(QRect(ALeft, ATop, std::max(0, AWidth), std::max(0, AHeight)));
    vcl_backend::ChildGeometryChanged(this);
}

void TControl::Show() { Visible = true; }

void TControl::Hide() { Visible = false; }

TWinControl::TWinControl(TComponent* AOwner, std::unique_ptr<Impl> impl)
    : TControl(AOwner, std::move(impl)),
      DoubleBuffered([this] { return this->impl().doubleBuffered; },
                     // Qt paints every widget through a back buffer already.
                     [this](const bool& on) { this->impl().doubleBuffered = on; }) {
    new AlignOnResize(this->impl().container(), this);
}

// As in VCL, the controls inside go with their container.
TWinControl::~TWinControl() {
    // Set before the children go, since each one's destructor still calls AlignControls on this
    // container.
    impl().destroying = true;
    while (!controls_.empty()) delete controls_.back();
}

TControlScrollBar::TControlScrollBar(TControl* box, bool horizontal)
    : Tracking([box, horizontal] { return BarOf(box, horizontal)->hasTracking(); },
               [box, horizontal](const bool& on) { BarOf(box, horizontal)->setTracking(on); }),
      Position([box, horizontal] { return BarOf(box, horizontal)->value(); },
               [box, horizontal](const int& position) { BarOf(box, horizontal)->setValue(position); }),
      IsScrollBarVisible([box, horizontal] {
          QScrollBar* bar = BarOf(box, horizontal);
          // Relative to the scroll box, so the answer does not depend on whether the form is on
          // screen yet.
          return bar->isVisibleTo(box->impl().widget);
      }) {}

TScrollBox::TScrollBox(TComponent* AOwner)
    : TWinControl(AOwner, std::make_unique<ScrollBoxImpl>()),
      HorzScrollBar(new TControlScrollBar(this, true)),
      VertScrollBar(new TControlScrollBar(this, false)) {
    auto* area = static_cast<ScrollBoxImpl&>(impl()).area();
    // The base constructor's filter watches the content widget. The client area is the viewport,
    // which also changes when the box is resized or a scroll bar appears, so it needs a filter
    // too.
    new AlignOnResize(area->viewport(), this);
    SetBounds(0, 0, 185, 41);
}

TScrollBox::~TScrollBox() {
    delete HorzScrollBar;
    delete VertScrollBar;
}

TStatusBar::TStatusBar(TComponent* AOwner)
    : TWinControl(AOwner, std::make_unique<StatusBarImpl>()),
      SimpleText([this] { return static_cast<StatusBarImpl&>(impl()).text; },
                 [this](const std::string& text) {
                     auto& bar = static_cast<StatusBarImpl&>(impl());
                     // Kept beside the label so that reading SimpleText returns the exact bytes
                     // assigned, without a trip through QString.
                     bar.text = text;
                     bar.label()->setText(QString::fromUtf8(text.c_str()));
                 }) {
    SetBounds(0, 0, 185, 19);
    // There is no parent yet; the alignment is carried out when SetParent adds the bar to a
    // container.
    Align = alBottom;
}

TStatusBar::~TStatusBar() = default;

namespace vcl_qt {

QWidget* WidgetOf(const TControl* control) { return control->impl().widget; }

// The cast holds because TScrollBox's constructor always supplies a ScrollBoxImpl.
QScrollArea* ScrollAreaOf(const TScrollBox* box) { return static_cast<ScrollBoxImpl&>(box->impl()).area(); }

}  // namespace vcl_qt
