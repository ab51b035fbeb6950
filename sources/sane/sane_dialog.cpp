/*
 * Builds a form of Qt controls from an open SANE device's option descriptors and sends what the
 * user does out through the Actions callbacks. ShowDevice stores the handle and Rebuild makes a
 * fresh control for each option that has one, taking the values from sane_options. A user's change
 * goes through Edited to the editOption callback, and a queued Rebuild then reads the device
 * again, so the controls show what the device holds and not what was typed. The dialog neither
 * opens nor closes the device, and its own close paths only call the close action.
 */
#include "sane_dialog.h"

#include "sane_options.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace {

// Access keys the dialog's own controls hold.
constexpr char kReservedKeys[] = {'D', 'S', 'C'};

// SANE strings may be null, for example the name of a group; those become empty text.
QString Text(const char* utf8) { return QString::fromUtf8(utf8 != nullptr ? utf8 : ""); }

QString UnitSuffix(SANE_Unit unit) {
    switch (unit) {
    case SANE_UNIT_PIXEL: return QStringLiteral(" px");
    case SANE_UNIT_BIT: return QStringLiteral(" bit");
    case SANE_UNIT_MM: return QStringLiteral(" mm");
    case SANE_UNIT_DPI: return QStringLiteral(" dpi");
    case SANE_UNIT_PERCENT: return QStringLiteral(" %");
    case SANE_UNIT_MICROSECOND: return QStringLiteral(" \u00b5s");
    default: return {};
    }
}

// The number format has to match sane_options::ValueText, because the word list box finds its
// current entry by comparing these texts. A fixed-point word of 6553 reads as 0.09999084473 in
// both places.
QString WordText(SANE_Word word, bool fixed) {
    return fixed ? QString::number(SANE_UNFIX(word), 'g', 10) : QString::number(word);
}

}  // namespace

// All four actions must be set, since the handlers call them without testing for an empty
// function.
SaneDialog::SaneDialog(QWidget* parent, Actions actions) : QDialog(parent), actions_(std::move(actions)) {
    setWindowTitle(QStringLiteral("SANE Bridge"));
    setModal(false);
    auto* layout = new QVBoxLayout(this);

    auto* deviceRow = new QHBoxLayout;
    devices_ = new QComboBox(this);
    devices_->setObjectName(QStringLiteral("device"));
    devices_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto* deviceLabel = new QLabel(QStringLiteral("&Device:"), this);
    deviceLabel->setBuddy(devices_);
    deviceRow->addWidget(deviceLabel);
    deviceRow->addWidget(devices_, 1);
    layout->addLayout(deviceRow);

    problemLabel_ = new QLabel(this);
    problemLabel_->setObjectName(QStringLiteral("problem"));
    problemLabel_->setWordWrap(true);
    problemLabel_->setStyleSheet(QStringLiteral("color: #a00000;"));
    layout->addWidget(problemLabel_);

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setMinimumSize(480, 520);
    layout->addWidget(scroll_, 1);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    scanButton_ = new QPushButton(QStringLiteral("&Scan"), this);
    scanButton_->setObjectName(QStringLiteral("scan"));
    scanButton_->setDefault(true);
    closeButton_ = new QPushButton(QStringLiteral("&Close"), this);
    closeButton_->setObjectName(QStringLiteral("close"));
    buttons->addWidget(scanButton_);
    buttons->addWidget(closeButton_);
    layout->addLayout(buttons);

    connect(scanButton_, &QPushButton::clicked, this, [this] { actions_.scan(); });
    connect(closeButton_, &QPushButton::clicked, this, [this] { actions_.close(); });
    // The activated signal comes only from a choice by the user, so filling the box in ShowDevices
    // does not open a device.
    connect(devices_, &QComboBox::activated, this,
            [this](int index) { actions_.chooseDevice(devices_->itemData(index).toString()); });
}

// Fills the box from the list SANE returns, which ends with a null pointer. The visible text is
// vendor, model and name, while the item data holds the bare SANE name that chooseDevice receives
// and `current` is matched against. A failed query leaves the box empty and disabled.
void SaneDialog::ShowDevices(const QString& current) {
    devices_->clear();
    const SANE_Device** list = nullptr;
    // SANE_FALSE asks for remote devices as well as local ones.
    if (sane_get_devices(&list, SANE_FALSE) == SANE_STATUS_GOOD && list != nullptr) {
        for (int i = 0; list[i] != nullptr; ++i) {
            const SANE_Device* device = list[i];
            devices_->addItem(QStringLiteral("%1 %2 (%3)").arg(Text(device->vendor), Text(device->model), Text(device->name)),
                              Text(device->name));
        }
    }
    const int index = devices_->findData(current);
    if (index >= 0) devices_->setCurrentIndex(index);
    devices_->setEnabled(devices_->count() > 0);
}

// The handle is kept, not owned. It must stay open while its controls are shown, because edits and
// queued rebuilds read through it; pass null to drop it.
void SaneDialog::ShowDevice(SANE_Handle device) {
    device_ = device;
    Rebuild();
}

// Every option in display order: the well-known ones under "Scan", the rest under their
// device's own group titles.
void SaneDialog::Rebuild() {
    // Cleared before the controls are built, so that an edit made after this point can queue
    // another rebuild.
    rebuildQueued_ = false;
    // The new form would otherwise start at the top after each edit, losing the user's place in a
    // long option list.
    const int scrolled = scroll_->verticalScrollBar() != nullptr ? scroll_->verticalScrollBar()->value() : 0;
    // Access keys are handed out anew with each rebuild, since the controls that held the old ones
    // are about to go.
    usedKeys_.clear();
    for (char key : kReservedKeys) usedKeys_.insert(QLatin1Char(key));
    // Created without a parent: the scroll area takes ownership in setWidget below.
    options_ = new QWidget;
    auto* column = new QVBoxLayout(options_);
    if (device_ == nullptr) {
        // Why not is the problem line's to say, once.
        auto* none = new QLabel(QStringLiteral("No device is open."), options_);
        none->setObjectName(QStringLiteral("noDevice"));
        none->setWordWrap(true);
        column->addWidget(none);
    } else {
        auto* wellKnown = new QGroupBox(QStringLiteral("Scan"), options_);
        auto* wellKnownForm = new QFormLayout(wellKnown);
        column->addWidget(wellKnown);
        QFormLayout* form = nullptr;
        QString group;
        const std::vector<int> order = sane_options::DisplayOrder(device_);
        for (const int index : order) {
            const SANE_Option_Descriptor* option = sane_options::Descriptor(device_, index);
            if (option == nullptr) continue;
            if (sane_options::IsWellKnown(option)) {
                AddOptionRow(wellKnownForm, index, wellKnown);
                continue;
            }
            // The group an option belongs to is the nearest heading before it.
            QString heading = QStringLiteral("Other options");
            // Searches back towards option 1, as option 0 is the option count. With a heading at
            // 5, options 6 and 7 both stop there; an option with no heading before it goes under
            // "Other options".
            for (int i = index - 1; i > 0; --i) {
                const SANE_Option_Descriptor* before = sane_options::Descriptor(device_, i);
                if (before != nullptr && before->type == SANE_TYPE_GROUP) {
                    heading = Text(before->title);
                    break;
                }
            }
            // A box is opened only when an option needs it, so a group whose options are all
            // well-known ones leaves no empty frame. Consecutive options with the same heading
            // text share one box.
            if (form == nullptr || heading != group) {
                group = heading;
                auto* box = new QGroupBox(heading, options_);
                form = new QFormLayout(box);
                column->addWidget(box);
            }
            AddOptionRow(form, index, form->parentWidget());
        }
    }
    column->addStretch();
    scroll_->setWidget(options_);  // deletes the previous controls
    if (scroll_->verticalScrollBar() != nullptr) scroll_->verticalScrollBar()->setValue(scrolled);
}

// Marks the first ASCII letter or digit of the title that no other control uses. With S, C and D
// reserved, "Scan mode" becomes "Sc&an mode", and a following "Scan resolution" finds A taken too
// and becomes "Sca&n resolution".
QString SaneDialog::WithAccessKey(const QString& title) {
    QString text = title;
    // A literal ampersand must be doubled, or Qt would take it as an access key mark.
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar key = text.at(i).toUpper();
        if (!key.isLetterOrNumber() || key.unicode() > 127 || usedKeys_.contains(key)) continue;
        // Passes over a character next to a doubled ampersand, so that the mark never joins a run
        // of them.
        if (i > 0 && text.at(i - 1) == QLatin1Char('&')) continue;
        usedKeys_.insert(key);
        return text.insert(i, QLatin1Char('&'));
    }
    return text;  // every letter and digit of the title is taken already
}

void SaneDialog::AddOptionRow(QFormLayout* form, int index, QWidget* parent) {
    const SANE_Option_Descriptor* option = sane_options::Descriptor(device_, index);
    QWidget* control = BuildOptionControl(index, parent);
    // An option type without a control gets no row at all.
    if (control == nullptr) return;
    control->setObjectName(QStringLiteral("option:") + Text(option->name));
    control->setToolTip(Text(option->desc));
    // Inactive and read-only options stay visible but greyed, and the rebuild after an edit
    // enables those that the edit switched on.
    const bool usable = sane_options::IsActive(option) && sane_options::IsSettable(option);
    control->setEnabled(usable);
    // A check box or button carries its own title and access key, so it spans the row without a
    // label.
    if (option->type == SANE_TYPE_BOOL || option->type == SANE_TYPE_BUTTON) {
        form->addRow(control);
        return;
    }
    auto* label = new QLabel(WithAccessKey(Text(option->title)) + QLatin1Char(':'), parent);
    label->setBuddy(control);
    label->setEnabled(usable);
    form->addRow(label, control);
}

// Picks the control by the option's type, then by its constraint. In each case the current value
// is put in before the signal is connected; the other way round, building the form would count as
// an edit and queue rebuilds without end.
QWidget* SaneDialog::BuildOptionControl(int index, QWidget* parent) {
    const SANE_Option_Descriptor* option = sane_options::Descriptor(device_, index);
    const QString value = sane_options::ValueText(device_, index);
    const bool fixed = option->type == SANE_TYPE_FIXED;
    // The size is in bytes: 4 is a single number, while a table of 256 words has 1024 and is
    // edited as a line of text.
    const bool single = static_cast<std::size_t>(option->size) <= sizeof(SANE_Word);
    switch (option->type) {
    case SANE_TYPE_BOOL: {
        auto* box = new QCheckBox(WithAccessKey(Text(option->title)), parent);
        box->setChecked(value == QLatin1String("1"));
        connect(box, &QCheckBox::toggled, this,
                [this, index](bool on) { Edited(index, on ? QStringLiteral("1") : QStringLiteral("0")); });
        return box;
    }
    case SANE_TYPE_BUTTON: {
        auto* button = new QPushButton(WithAccessKey(Text(option->title)), parent);
        // A button option has no value, so its edit carries an empty text.
        connect(button, &QPushButton::clicked, this, [this, index] { Edited(index, QString()); });
        return button;
    }
    case SANE_TYPE_STRING:
        if (option->constraint_type == SANE_CONSTRAINT_STRING_LIST) {
            auto* box = new QComboBox(parent);
            // Long entries are shown whole in the open list, not by widening the dialog.
            box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
            box->setMinimumContentsLength(16);
            for (int i = 0; option->constraint.string_list[i] != nullptr; ++i) box->addItem(Text(option->constraint.string_list[i]));
            box->setCurrentText(value);
            connect(box, &QComboBox::activated, this, [this, index, box](int) { Edited(index, box->currentText()); });
            return box;
        } else {
            auto* line = new QLineEdit(value, parent);
            // The option's size includes the terminating NUL.
            line->setMaxLength(std::max(0, option->size - 1));
            connect(line, &QLineEdit::editingFinished, this, [this, index, line] { Edited(index, line->text()); });
            return line;
        }
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED:
        if (single && option->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
            auto* box = new QComboBox(parent);
            const SANE_Word* words = option->constraint.word_list;
            // The first word of a SANE word list is its length: {3, 100, 200, 300} gives the
            // entries 100, 200 and 300. The unit appears only in the visible text; the item data
            // stays a bare number that can be matched and sent back.
            for (int i = 1; i <= words[0]; ++i) box->addItem(WordText(words[i], fixed) + UnitSuffix(option->unit), WordText(words[i], fixed));
            const int current = box->findData(value);
            if (current >= 0) box->setCurrentIndex(current);
            connect(box, &QComboBox::activated, this, [this, index, box](int i) { Edited(index, box->itemData(i).toString()); });
            return box;
        }
        if (single && !fixed) {
            auto* box = new QSpinBox(parent);
            if (option->constraint_type == SANE_CONSTRAINT_RANGE) {
                box->setRange(option->constraint.range->min, option->constraint.range->max);
                // A quantum of 0 means that the device sets no step, and the arrows then move by
                // 1.
                box->setSingleStep(std::max(1, option->constraint.range->quant));
            } else {
                // Without this, Qt's default range of 0 to 99 would clamp the device's value.
                box->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
            }
            box->setSuffix(UnitSuffix(option->unit));
            box->setValue(value.toInt());
            // Reports a typed number only when it is finished. Otherwise typing 300 could send 3
            // and 30 first, and the rebuild after each would replace the box under the user's
            // hands.
            box->setKeyboardTracking(false);
            connect(box, &QSpinBox::valueChanged, this, [this, index](int v) { Edited(index, QString::number(v)); });
            return box;
        }
        if (single) {
            auto* box = new QDoubleSpinBox(parent);
            // Rounding here affects only what is shown until the user changes it: a stored
            // 215.8999939 appears as 215.90 and is not written back.
            box->setDecimals(2);
            if (option->constraint_type == SANE_CONSTRAINT_RANGE) {
                box->setRange(SANE_UNFIX(option->constraint.range->min), SANE_UNFIX(option->constraint.range->max));
                if (option->constraint.range->quant != 0) box->setSingleStep(SANE_UNFIX(option->constraint.range->quant));
            } else {
                // The whole-number limits of SANE's 16.16 fixed-point format.
                box->setRange(-32768.0, 32767.0);
            }
            box->setSuffix(UnitSuffix(option->unit));
            box->setValue(value.toDouble());
            box->setKeyboardTracking(false);
            connect(box, &QDoubleSpinBox::valueChanged, this,
                    [this, index](double v) { Edited(index, QString::number(v, 'g', 10)); });
            return box;
        } else {
            // Arrays (gamma tables and the like) are edited as comma-separated values.
            auto* line = new QLineEdit(value, parent);
            // Waits for the finished line, as a half-typed list would set the wrong elements.
            connect(line, &QLineEdit::editingFinished, this, [this, index, line] { Edited(index, line->text()); });
            return line;
        }
    default: return nullptr;
    }
}

// Every edit shows the device's options afresh: setting one may change others
// (SANE_INFO_RELOAD_OPTIONS) or round the value itself (SANE_INFO_INEXACT).
void SaneDialog::Edited(int index, const QString& text) {
    actions_.editOption(index, text);
    // The control that changed is still on the stack: rebuild once its signal is done.
    if (!rebuildQueued_) {
        rebuildQueued_ = true;
        // A delay of 0 runs the rebuild from the event loop. Further edits before then share it
        // through the flag, and giving `this` as context cancels it if the dialog is destroyed
        // first.
        QTimer::singleShot(0, this, [this] { Rebuild(); });
    }
}

void SaneDialog::SetProblem(const QString& text) {
    problemLabel_->setText(text);
    // Hiding the label when there is nothing to say gives its space back to the layout.
    problemLabel_->setVisible(!text.isEmpty());
}

void SaneDialog::SetStatus(const QString& text) { status_->setText(text); }

void SaneDialog::SetScanEnabled(bool enabled) { scanButton_->setEnabled(enabled); }

// Disabling the scroll area greys the controls inside it without touching their own state, so
// options that were unusable before are still so when it is enabled again. The device box also
// needs at least one entry.
void SaneDialog::SetOptionsEnabled(bool enabled) {
    devices_->setEnabled(enabled && devices_->count() > 0);
    scroll_->setEnabled(enabled);
}

void SaneDialog::closeEvent(QCloseEvent* event) {
    // Ignoring the event keeps the window open; hiding it is left to whoever handles the close
    // action.
    event->ignore();
    actions_.close();
}

// QDialog's own reject is not called, since it would hide the dialog at once.
void SaneDialog::reject() { actions_.close(); }
