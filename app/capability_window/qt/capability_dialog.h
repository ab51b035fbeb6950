// The capability window on Qt: the list of capabilities, the value box, and the Set, Reset,
// Reset all, Acquire and Close buttons, every one reachable by its access key.
#pragma once

#include "app/capability_window/capability_model.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

class CapabilityDialog : public QDialog {
public:
    CapabilityDialog(QWidget* parent, CapabilityModel& model);

    CapabilityWindowEnd End() const { return end_; }

private:
    void BuildControls();
    void ShowRows();
    void RowChosen();
    void SetChosen();
    void ResetChosen();
    void ResetEverything();
    std::size_t ChosenRow() const;

    CapabilityModel& model_;
    CapabilityWindowEnd end_ = CapabilityWindowEnd::Close;

    QTableWidget* list_ = nullptr;
    QComboBox* value_ = nullptr;
    QPushButton* set_ = nullptr;
    QPushButton* reset_ = nullptr;
    QPushButton* resetAll_ = nullptr;
    QPushButton* acquire_ = nullptr;
    QPushButton* close_ = nullptr;
    QLabel* status_ = nullptr;
};
