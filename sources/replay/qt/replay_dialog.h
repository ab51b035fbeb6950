// The Replay Source's own modeless dialog: which recording plays, the recorded source, the
// calls with the current one marked, the first departure from the recording, and Play, Step
// and Close.
#pragma once

#include "sources/replay/core/replay_source.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

class ReplayDialog : public QDialog {
public:
    using Actions = ReplayShell::DialogActions;

    ReplayDialog(QWidget* parent, Actions actions);

    void ShowRecording(const RecordingView& view);
    void ShowCurrent(int row);
    void ShowDivergence(const QString& text);
    void SetStatus(const QString& text);
    void SetPlayEnabled(bool enabled);

protected:
    // The window frame's close box and Escape ask the application to close the source, as
    // the Close button does; the dialog goes only when the source is disabled.
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    QWidget* BuildRecordingRow();
    QWidget* BuildButtons();
    void NameControls();
    void Choose();

    Actions actions_;
    int current_ = -1;

    QLineEdit* path_ = nullptr;
    QPushButton* chooseButton_ = nullptr;
    QLabel* source_ = nullptr;
    QLabel* origin_ = nullptr;
    QListWidget* calls_ = nullptr;
    QLabel* divergence_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* playButton_ = nullptr;
    QPushButton* stepButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
};
