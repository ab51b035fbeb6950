// virtual_scanner.ds on Linux: the scanner's core in a Qt shell, which shows its dialog with
// Qt widgets owned by the application's window, keeps settings through QSettings and posts
// through the Windows stand-in's queue. Its one export is DS_Entry.
#include "scanner_dialog.h"

#include "sources/virtual_scanner/core/settings_store.h"
#include "sources/virtual_scanner/core/virtual_scanner.h"
#include "platform/windows/standin.h"
#include "platform/windows/win_export.h"

#include <QApplication>
#include <QPointer>

namespace {

class QtShell : public ScannerShell {
public:
    ScannerSettings LoadSettings() override { return LoadScannerSettings(); }
    void SaveSettings(const ScannerSettings& settings) override { SaveScannerSettings(settings); }
    unsigned NotificationMessage() override { return WM_USER + 0x1A0; }

    bool CanShowDialog() override { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

    bool ShowDialog(HWND parent, const ScannerSettings& settings, DialogActions actions) override {
        dialog_ = new ScannerDialog(static_cast<QWidget*>(StandIn_ToolkitWidget(parent)), settings, std::move(actions));
        dialog_->show();
        dialog_->raise();
        dialog_->activateWindow();
        return true;
    }

    void CloseDialog() override { delete dialog_.data(); }

    void ShowSettings(const ScannerSettings& settings) override {
        if (dialog_) dialog_->ShowSettings(settings);
    }

    void SetStatus(const std::string& utf8) override {
        if (dialog_) dialog_->SetStatus(QString::fromStdString(utf8));
    }

    void SetScanEnabled(bool enabled) override {
        if (dialog_) dialog_->SetScanEnabled(enabled);
    }

    // Qt delivers the dialog's keys itself.
    bool DialogMessage(const MSG&) override { return false; }

private:
    QPointer<ScannerDialog> dialog_;
};

VirtualScanner& TheScanner() {
    static QtShell shell;
    static VirtualScanner scanner(shell);
    return scanner;
}

}  // namespace

WIN_EXPORT TW_UINT16 TWAIN_CALL DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                         TW_MEMREF data) {
    return TheScanner().Entry(origin, dg, dat, msg, data);
}
