/*
 * Runs a modal list dialog and turns the selected row into an index into the caller's names. The
 * helpers build the list and the buttons as children of the dialog, and both routes to acceptance,
 * activating an item or pressing Select, end in the same accept.
 */
#include "select_source_dialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QListWidget* AddSourceList(QDialog* dialog, const std::vector<std::string>& productNames, int preselected) {
    auto* list = new QListWidget(dialog);
    // Added in the caller's order and never sorted, so that a row number is also an index into
    // productNames.
    for (const std::string& name : productNames) list->addItem(QString::fromLocal8Bit(name.c_str()));
    // An index out of range falls back to the first row: with three names, both -1 and 3 select
    // row 0.
    list->setCurrentRow(preselected >= 0 && preselected < list->count() ? preselected : 0);
    QObject::connect(list, &QListWidget::itemActivated, dialog, &QDialog::accept);
    return list;
}

QDialogButtonBox* AddButtons(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* select = buttons->addButton(QStringLiteral("&Select"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    select->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

}  // namespace

int ChooseSource(QWidget* parent, const std::vector<std::string>& productNames, int preselected) {
    // On the heap and watched: the parent window may be destroyed while the dialog runs.
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setWindowTitle(QStringLiteral("Select Source"));
    QListWidget* list = AddSourceList(dialog, productNames, preselected);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(list);
    layout->addWidget(AddButtons(dialog));
    list->setFocus();
    // Ask for the keyboard once shown, also where no window manager hands it over.
    QTimer::singleShot(0, dialog, &QWidget::activateWindow);

    const int outcome = dialog->exec();
    // If the dialog was destroyed during exec, the list went with it, so this test must come
    // before the list is read.
    if (dialog.isNull()) return -1;
    // Read before the delete below, which destroys the list too.
    const int chosen = outcome == QDialog::Accepted ? list->currentRow() : -1;
    delete dialog;
    return chosen;
}
