// replay.ds on Linux: the replay's core in a Qt shell, which shows its dialog with Qt widgets
// owned by the application's window, keeps the chosen recording through QSettings and posts
// through the Windows stand-in's queue. Its one export is DS_Entry.
#include "replay_dialog.h"

#include "sources/replay/core/replay_source.h"
#include "sources/replay/core/settings_store.h"
#include "platform/windows/standin.h"
#include "platform/windows/win_export.h"

#include <QApplication>
#include <QPointer>

#include <cstdio>

namespace {

constexpr char kPositionVariable[] = "CPE_REPLAY_POSITION";

class QtShell : public ReplayShell {
public:
    std::string RecordingPath() override {
        const QString fromEnvironment = qEnvironmentVariable("CPE_REPLAY");
        return fromEnvironment.isEmpty() ? LoadChosenRecording() : fromEnvironment.toStdString();
    }
    void RememberRecording(const std::string& path) override { SaveChosenRecording(path); }

    // The process's environment outlives the library, which the manager unloads on closing.
    std::string KeptPosition() override { return qEnvironmentVariable(kPositionVariable).toStdString(); }
    void KeepPosition(const std::string& position) override {
        qputenv(kPositionVariable, QByteArray::fromStdString(position));
    }

    // Any number goes through the stand-in's queue, so the recorded one is posted as it was.
    unsigned NotificationMessage(unsigned recorded) override { return recorded != 0 ? recorded : WM_USER + 0x1A2; }

    // The stand-in's own GDI objects, so that the application tells the same kind the recording
    // names; for no kind, an address that is neither a block nor an object.
    TW_HANDLE UnlockableHandle(std::uint32_t objectType) override {
        if (objectType == OBJ_BITMAP) return CreateBitmap(1, 1, 1, 1, nullptr);
        if (HGDIOBJ object = StandIn_CreateGdiObject(objectType)) return object;
        static char notABlock;
        return &notABlock;
    }

    bool CanShowDialog() override { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

    bool ShowDialog(HWND parent, DialogActions actions) override {
        dialog_ = new ReplayDialog(static_cast<QWidget*>(StandIn_ToolkitWidget(parent)), std::move(actions));
        dialog_->show();
        dialog_->raise();
        dialog_->activateWindow();
        return true;
    }

    void CloseDialog() override { delete dialog_.data(); }

    void ShowRecording(const RecordingView& view) override {
        if (dialog_) dialog_->ShowRecording(view);
    }
    void ShowCurrent(int row) override {
        if (dialog_) dialog_->ShowCurrent(row);
    }
    void ShowDivergence(const std::string& utf8) override {
        if (dialog_) dialog_->ShowDivergence(QString::fromStdString(utf8));
    }
    void SetStatus(const std::string& utf8) override {
        if (dialog_) dialog_->SetStatus(QString::fromStdString(utf8));
    }
    void SetPlayEnabled(bool enabled) override {
        if (dialog_) dialog_->SetPlayEnabled(enabled);
    }

    // Qt delivers the dialog's keys itself.
    bool DialogMessage(const MSG&) override { return false; }

    void Report(const std::string& line) override { std::fprintf(stderr, "%s\n", line.c_str()); }

private:
    QPointer<ReplayDialog> dialog_;
};

ReplaySource& TheReplay() {
    static QtShell shell;
    static ReplaySource replay(shell);
    return replay;
}

}  // namespace

WIN_EXPORT TW_UINT16 TWAIN_CALL DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                         TW_MEMREF data) {
    return TheReplay().Entry(origin, dg, dat, msg, data);
}
