// virtual_scanner.ds on Windows: the scanner's core in a Win32 shell, with a dialog from the
// DLL's own resources, settings in an ini file under the user's application data, and its
// notifications posted as a registered window message. Its one export is DS_Entry.
#include "scanner_dialog.h"

#include "sources/virtual_scanner/core/settings_store.h"
#include "sources/virtual_scanner/core/virtual_scanner.h"
#include "platform/windows/win_api.h"
#include "platform/windows/win_export.h"

#include <memory>

namespace {

HINSTANCE thisModule = nullptr;

class Win32Shell : public ScannerShell {
public:
    ScannerSettings LoadSettings() override { return LoadScannerSettings(); }
    void SaveSettings(const ScannerSettings& settings) override { SaveScannerSettings(settings); }

    // Registered, not WM_USER-based: the application's window has its own uses for those.
    unsigned NotificationMessage() override {
        static const UINT message = RegisterWindowMessageW(L"Capture Probe Virtual Scanner Notification");
        return message;
    }

    bool CanShowDialog() override { return thisModule != nullptr; }

    bool ShowDialog(HWND parent, const ScannerSettings& settings, DialogActions actions) override {
        dialog_ = std::make_unique<ScannerDialog>(thisModule, parent, settings, std::move(actions));
        if (!dialog_->Created()) dialog_.reset();
        return dialog_ != nullptr;
    }

    void CloseDialog() override { dialog_.reset(); }

    void ShowSettings(const ScannerSettings& settings) override {
        if (dialog_) dialog_->ShowSettings(settings);
    }

    void SetStatus(const std::string& utf8) override {
        if (dialog_) dialog_->SetStatus(utf8);
    }

    void SetScanEnabled(bool enabled) override {
        if (dialog_) dialog_->SetScanEnabled(enabled);
    }

    bool DialogMessage(const MSG& msg) override {
        MSG copy = msg;
        return dialog_ && dialog_->Handle(copy);
    }

private:
    std::unique_ptr<ScannerDialog> dialog_;
};

VirtualScanner& TheScanner() {
    static Win32Shell shell;
    static VirtualScanner scanner(shell);
    return scanner;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) thisModule = module;
    return TRUE;
}

WIN_EXPORT TW_UINT16 TWAIN_CALL DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                         TW_MEMREF data) {
    return TheScanner().Entry(origin, dg, dat, msg, data);
}
