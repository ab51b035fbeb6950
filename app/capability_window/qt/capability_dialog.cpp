/*
 * Shows the model's rows in a table, loads the value box from the chosen row and passes the user's
 * commands to the model. After a command ShowRows redraws the table from the model and calls
 * RowChosen, which refills the value box. The dialog keeps no copy of the data: a table row number
 * is used directly as the model's row index. RunCapabilityWindow blocks until the dialog closes
 * and returns the end it recorded.
 */
#include "app/capability_window/qt/capability_dialog.h"

#include "app/capability_window/capability_window.h"
#include "platform/vcl/qt/vcl_qt.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// The header labels and the cells array in ShowRows follow this order, and ColumnCount sizes the
// table, so a new column has to be added in all three places.
enum Column { NameColumn, TypeColumn, OperationsColumn, CurrentColumn, DefaultColumn, AllowedColumn, ColumnCount };

QPushButton* Button(const char* caption, QWidget* parent) {
    auto* button = new QPushButton(QString::fromUtf8(caption), parent);
    // Return belongs to the value box (it sets); no button takes it over.
    button->setAutoDefault(false);
    return button;
}

}  // namespace

CapabilityDialog::CapabilityDialog(QWidget* parent, CapabilityModel& model) : QDialog(parent), model_(model) {
    setWindowTitle(QStringLiteral("Capabilities"));
    setObjectName(QStringLiteral("capabilityWindow"));
    // The controls must exist before ShowRows, which writes to list_, value_ and status_.
    BuildControls();
    ShowRows();
    list_->setFocus();
}

void CapabilityDialog::BuildControls() {
    auto* listLabel = new QLabel(QStringLiteral("&Capabilities:"), this);
    list_ = new QTableWidget(0, ColumnCount, this);
    list_->setObjectName(QStringLiteral("capabilities"));
    list_->setHorizontalHeaderLabels({QStringLiteral("Capability"), QStringLiteral("Type"), QStringLiteral("Operations"),
                                      QStringLiteral("Current"), QStringLiteral("Default"), QStringLiteral("Allowed")});
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab then leaves the table for the next control instead of stepping from cell to cell.
    list_->setTabKeyNavigation(false);
    list_->verticalHeader()->hide();
    list_->horizontalHeader()->setStretchLastSection(true);
    listLabel->setBuddy(list_);

    auto* legend = new QLabel(QString::fromUtf8(CapabilityModel::Legend()), this);
    legend->setWordWrap(true);

    auto* valueLabel = new QLabel(QStringLiteral("&Value:"), this);
    value_ = new QComboBox(this);
    value_->setObjectName(QStringLiteral("value"));
    // Editable because a range offers no choices and its values are typed. NoInsert keeps Return
    // from adding the typed text to the choices, which come from the model.
    value_->setEditable(true);
    value_->setInsertPolicy(QComboBox::NoInsert);
    value_->setMinimumContentsLength(24);
    valueLabel->setBuddy(value_);

    set_ = Button("&Set", this);
    reset_ = Button("&Reset", this);
    resetAll_ = Button("Reset a&ll", this);
    acquire_ = Button("&Acquire", this);
    close_ = Button("Cl&ose", this);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* valueRow = new QHBoxLayout;
    valueRow->addWidget(valueLabel);
    valueRow->addWidget(value_, 1);
    valueRow->addWidget(set_);
    valueRow->addWidget(reset_);
    valueRow->addWidget(resetAll_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(acquire_);
    buttons->addWidget(close_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(listLabel);
    layout->addWidget(list_, 1);
    layout->addWidget(legend);
    layout->addLayout(valueRow);
    layout->addWidget(status_);
    layout->addLayout(buttons);

    const bool changeable = !model_.ReadOnly();
    // The list is left out, so rows can still be chosen and read when nothing may be changed. The
    // casts give the braced list one common pointer type.
    for (QWidget* control : {static_cast<QWidget*>(value_), static_cast<QWidget*>(set_), static_cast<QWidget*>(reset_),
                             static_cast<QWidget*>(resetAll_)}) {
        control->setEnabled(changeable);
    }
    acquire_->setEnabled(model_.MayAcquire());

    connect(list_, &QTableWidget::itemSelectionChanged, this, [this] { RowChosen(); });
    connect(set_, &QPushButton::clicked, this, [this] { SetChosen(); });
    connect(value_->lineEdit(), &QLineEdit::returnPressed, this, [this] { SetChosen(); });
    connect(reset_, &QPushButton::clicked, this, [this] { ResetChosen(); });
    connect(resetAll_, &QPushButton::clicked, this, [this] { ResetEverything(); });
    connect(acquire_, &QPushButton::clicked, this, [this] {
        // Recorded before accept() ends exec(). Close and Escape go through reject() and leave
        // end_ at its initial Close.
        end_ = CapabilityWindowEnd::Acquire;
        accept();
    });
    connect(close_, &QPushButton::clicked, this, [this] { reject(); });

    resize(900, 520);
}

std::size_t CapabilityDialog::ChosenRow() const {
    const int row = list_->currentRow();
    // Qt gives -1 when there is no current cell. Mapping it to RowCount() lets callers catch it
    // with the same comparison as a row past the end.
    return row < 0 ? model_.RowCount() : static_cast<std::size_t>(row);
}

// Keeps the chosen capability chosen across a re-read, which may reorder nothing but redraws all.
void CapabilityDialog::ShowRows() {
    const std::size_t chosen = ChosenRow();
    // 0 stands for no chosen row, as on the first fill, and leads to the first row below.
    const TW_UINT16 chosenCap = chosen < model_.RowCount() ? model_.CapabilityOf(chosen) : 0;
    // Keeps itemSelectionChanged from running RowChosen on a half-filled table; it is called once
    // at the end instead.
    list_->blockSignals(true);
    list_->setRowCount(static_cast<int>(model_.RowCount()));
    for (std::size_t i = 0; i < model_.RowCount(); ++i) {
        const CapabilityRow& row = model_.Row(i);
        const std::string* cells[ColumnCount] = {&row.name,    &row.type,         &row.operations,
                                                 &row.current, &row.defaultValue, &row.allowed};
        for (int column = 0; column < ColumnCount; ++column) {
            // The table owns the item and deletes the one it replaces, so a redraw leaks nothing.
            list_->setItem(static_cast<int>(i), column, new QTableWidgetItem(QString::fromStdString(*cells[column])));
        }
    }
    list_->resizeColumnsToContents();
    const std::size_t again = chosenCap != 0 ? model_.RowOf(chosenCap) : 0;
    // A capability that has gone gives RowCount() and falls back to row 0. In an empty table there
    // is no such cell, and ChosenRow still reports no row.
    list_->setCurrentCell(again < model_.RowCount() ? static_cast<int>(again) : 0, 0);
    list_->blockSignals(false);
    status_->setText(QString::fromStdString(model_.Status()));
    RowChosen();
}

void CapabilityDialog::RowChosen() {
    const std::size_t row = ChosenRow();
    // Cleared before the row is checked, so no old value stays behind when nothing is chosen.
    value_->clear();
    if (row >= model_.RowCount()) return;
    for (const std::string& choice : model_.Choices(row)) value_->addItem(QString::fromStdString(choice));
    const QString current = QString::fromStdString(model_.CurrentText(row));
    // Choices and current text are both written by FormatValue, so a listed current value is found
    // by its text. Otherwise the text goes into the edit field; for an array it is empty, which
    // removes the first choice that Qt selected while items were added.
    const int at = value_->findText(current);
    if (at >= 0) value_->setCurrentIndex(at);
    else value_->setEditText(current);
}

void CapabilityDialog::SetChosen() {
    // The model would refuse as well; returning here spares the redraw.
    if (model_.ReadOnly()) return;
    model_.SetValue(ChosenRow(), value_->currentText().toStdString());
    ShowRows();
}

void CapabilityDialog::ResetChosen() {
    // No check is needed for a missing row: the model ignores an index equal to RowCount().
    model_.Reset(ChosenRow());
    ShowRows();
}

void CapabilityDialog::ResetEverything() {
    model_.ResetAll();
    ShowRows();
}

CapabilityWindowEnd RunCapabilityWindow(TForm* owner, CapabilityModel& model) {
    CapabilityDialog dialog(vcl_qt::WindowOf(owner), model);
    dialog.setWindowModality(Qt::ApplicationModal);
    // The result of exec() is not used, as end_ already tells Acquire from Close.
    dialog.exec();
    return dialog.End();
}
