/*
 * A repeating timer runs inside whatever event loop the action enters and looks at the active
 * modal widget on each tick. A message box found there is copied into a SeenBox, then one of its
 * buttons is clicked, which lets the blocked action go on. Two dynamic properties kept on the box
 * carry its progress from tick to tick, so it is recorded once and clicked once.
 */
#include "tests/support/modal_boxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

namespace {

constexpr int kPollMilliseconds = 5;

// An '&' is skipped and the character after it kept: "&Yes" gives "Yes" and "A && B" gives "A &
// B". A lone '&' at the end has nothing after it and is dropped.
std::string VisibleText(const QString& text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size()) ++i;
        else if (text[i] == u'&') continue;
        shown += text[i];
    }
    return shown.toStdString();
}

std::string IconName(QMessageBox::Icon icon) {
    switch (icon) {
        case QMessageBox::Information: return "information";
        case QMessageBox::Warning: return "warning";
        case QMessageBox::Critical: return "critical";
        case QMessageBox::Question: return "question";
        default: return "none";
    }
}

SeenBox Read(const QMessageBox& box) {
    SeenBox seen;
    seen.caption = box.windowTitle().toStdString();
    seen.text = box.text().toStdString();
    for (QAbstractButton* button : box.buttons()) seen.buttons.push_back(VisibleText(button->text()));
    seen.icon = IconName(box.icon());
    // A box with a custom pixmap and no standard icon reports hasIcon true while icon stays
    // "none".
    seen.hasIcon = box.icon() != QMessageBox::NoIcon || !box.iconPixmap().isNull();
    if (QWidget* owner = box.parentWidget()) seen.ownerCaption = owner->window()->windowTitle().toStdString();
    return seen;
}

// The order is exact visible text, then the escape button, then the first button; null means the
// box has no buttons.
QAbstractButton* ButtonToClick(const QMessageBox& box, const std::string& answer) {
    for (QAbstractButton* button : box.buttons()) {
        if (VisibleText(button->text()) == answer) return button;
    }
    if (box.escapeButton() != nullptr) return box.escapeButton();
    return box.buttons().isEmpty() ? nullptr : box.buttons().front();
}

}  // namespace

std::vector<SeenBox> CollectModalBoxes(const std::function<void()>& action, const std::string& answer,
                                       const std::function<void()>& whileUp) {
    std::vector<SeenBox> seen;
    QTimer poll;
    poll.setInterval(kPollMilliseconds);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // A box is answered once; until its loop ends it may still be the active modal widget.
        if (box == nullptr || !box->isVisible() || box->property("cpeAnswered").toBool()) return;
        if (!box->property("cpeRead").toBool()) {
            // Marked before whileUp runs, so the next tick skips the reading and goes on to the
            // answer.
            box->setProperty("cpeRead", true);
            seen.push_back(Read(*box));
            if (whileUp) {
                whileUp();
                return;
            }
        }
        box->setProperty("cpeAnswered", true);
        if (QAbstractButton* button = ButtonToClick(*box, answer)) button->click();
    });
    // The timer is a local object, so it stops on return and also when action throws.
    poll.start();
    action();
    return seen;
}
