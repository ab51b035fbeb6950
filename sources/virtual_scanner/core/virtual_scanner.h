// The virtual scanner's side of the TWAIN protocol: its states 4 to 7, the one capability it
// negotiates, native transfer of test pages, and the faults its dialog arms. What differs
// between platforms (the dialog, where settings live, the window message it posts) is the
// shell's business.
#pragma once

#include "scanner_settings.h"

#include "sources/common/source_common.h"

#include "platform/windows/win_types.h"
#include "twain/twain.h"

#include <functional>
#include <string>

class ScannerShell {
public:
    struct DialogActions {
        std::function<void()> scan;
        std::function<void()> close;
        std::function<void(const ScannerSettings&)> settingsChanged;
    };

    virtual ~ScannerShell() = default;

    virtual ScannerSettings LoadSettings() = 0;
    virtual void SaveSettings(const ScannerSettings& settings) = 0;

    // The message posted to the application's window for each notification: wParam is the
    // TWAIN message (MSG_XFERREADY, MSG_CLOSEDSREQ), lParam the source's Id.
    virtual unsigned NotificationMessage() = 0;

    virtual bool CanShowDialog() = 0;
    // False when the dialog could not be made.
    virtual bool ShowDialog(HWND parent, const ScannerSettings& settings, DialogActions actions) = 0;
    // At once, not later: the library may be unloaded right after.
    virtual void CloseDialog() = 0;
    virtual void ShowSettings(const ScannerSettings& settings) = 0;
    virtual void SetStatus(const std::string& utf8) = 0;
    virtual void SetScanEnabled(bool enabled) = 0;
    // A message of the application's loop that belongs to the dialog (its keyboard, where the
    // platform routes that through the application's loop): handled, true.
    virtual bool DialogMessage(const MSG& msg) = 0;
};

class VirtualScanner : public SourceEntry {
public:
    explicit VirtualScanner(ScannerShell& shell) : shell_(shell) {}

private:
    bool IsOpen() const override { return state_ != 0; }
    TW_UINT16 Identity(pTW_IDENTITY origin, TW_UINT16 msg, TW_MEMREF data) override;
    TW_UINT16 EntryPoint(TW_UINT16 msg, TW_MEMREF data) override;
    TW_UINT16 Capability(TW_UINT16 msg, TW_MEMREF data) override;
    TW_UINT16 UserInterface(TW_UINT16 msg, TW_MEMREF data) override;
    TW_UINT16 Event(TW_MEMREF data) override;
    TW_UINT16 PendingTransfers(TW_UINT16 msg, TW_MEMREF data) override;
    TW_UINT16 ImageInfo(TW_MEMREF data) override;
    TW_UINT16 NativeTransfer(TW_MEMREF data) override;
    TW_UINT16 Enable(const TW_USERINTERFACE& ui);

    void StartScan();
    void AskToClose();
    void FinishScan(bool lastPageEnded);
    bool Notify(TW_UINT16 message);
    bool ShowDialog();
    void CloseDialog();
    void SettingsEdited(const ScannerSettings& settings);
    void Disarm(bool FaultSettings::*fault);
    void SetStatus(const std::string& text);
    int CurrentPage() const { return ended_ + 1; }
    std::string ApplicationName() const;

    ScannerShell& shell_;
    int state_ = 0;  // 0 closed, 4 open, 5 enabled, 6 transfer ready, 7 transferring
    TW_UINT32 id_ = 0;
    TW_IDENTITY application_{};
    DSMENTRYPROC manager_ = nullptr;  // handed over by a manager that relays notifications
    ScannerSettings settings_;
    TW_INT16 transferCount_ = -1;
    HWND parent_ = nullptr;
    bool showUI_ = false;
    bool dialogShown_ = false;
    bool closeRequested_ = false;

    ScanSettings scan_;  // the settings of the scan under way
    int scanPages_ = 0;
    int pending_ = 0;
    bool endless_ = false;  // the pending count stays at -1 until the application resets it
    int ended_ = 0;         // transfers ended in this scan
    int transferred_ = 0;
    bool strayPosted_ = false;  // a transfer-ready with nothing pending is on its way
};
