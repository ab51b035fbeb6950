// The SANE bridge's modeless dialog: the devices SANE knows, the chosen device's options built
// from its descriptors, what went wrong in words, and Scan and Close.
#pragma once

#include <sane/sane.h>

#include <QDialog>
#include <QSet>

#include <functional>

class QComboBox;
class QFormLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QWidget;

class SaneDialog : public QDialog {
public:
    struct Actions {
        std::function<void()> scan;
        std::function<void()> close;
        std::function<void(const QString&)> chooseDevice;
        std::function<void(int, const QString&)> editOption;
    };

    SaneDialog(QWidget* parent, Actions actions);

    void ShowDevices(const QString& current);
    // Rebuilds the option controls for the device, or says there is none.
    void ShowDevice(SANE_Handle device);
    void SetProblem(const QString& text);
    void SetStatus(const QString& text);
    void SetScanEnabled(bool enabled);
    void SetOptionsEnabled(bool enabled);

protected:
    // The window frame's close box and Escape ask the application to close the source, as
    // the Close button does; the dialog goes only when the source is disabled.
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    QWidget* BuildOptionControl(int index, QWidget* parent);
    void AddOptionRow(QFormLayout* form, int index, QWidget* parent);
    QString WithAccessKey(const QString& title);
    void Edited(int index, const QString& text);
    void Rebuild();

    Actions actions_;
    SANE_Handle device_ = nullptr;
    QSet<QChar> usedKeys_;
    bool rebuildQueued_ = false;

    QComboBox* devices_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* options_ = nullptr;
    QLabel* problemLabel_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* scanButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
};
