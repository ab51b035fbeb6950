// The virtual scanner's side of the TWAIN protocol: its states 4 to 7, the one capability it
// negotiates, native transfer of test pages, and the faults its dialog arms.
#pragma once

#include "scanner_dialog.h"
#include "scanner_settings.h"

#include "platform/windows/win_types.h"
#include "twain/twain.h"

#include <QPointer>

// Posted to the application's window for each notification: wParam is the TWAIN message
// (MSG_XFERREADY, MSG_CLOSEDSREQ), lParam the source's Id.
constexpr unsigned kVirtualScannerNotification = 0x0400 + 0x1A0;  // WM_USER + 0x1A0

class VirtualScanner {
public:
    VirtualScanner() = default;
    VirtualScanner(const VirtualScanner&) = delete;
    VirtualScanner& operator=(const VirtualScanner&) = delete;

    TW_UINT16 Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

private:
    TW_UINT16 Fail(TW_UINT16 condition);
    TW_UINT16 Dispatch(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 Status(TW_MEMREF data);
    TW_UINT16 Identity(pTW_IDENTITY origin, TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 Capability(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 HandOverTransferCount(TW_CAPABILITY& capability, TW_INT16 value);
    TW_UINT16 TakeTransferCount(const TW_CAPABILITY& capability);
    TW_UINT16 UserInterface(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 Enable(const TW_USERINTERFACE& ui);
    TW_UINT16 Event(TW_MEMREF data);
    TW_UINT16 PendingTransfers(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 ImageInfo(TW_MEMREF data);
    TW_UINT16 NativeTransfer(TW_MEMREF data);

    void StartScan();
    void AskToClose();
    void FinishScan();
    void Post(TW_UINT16 message);
    void ShowDialog();
    void CloseDialog();
    void SettingsEdited(const ScannerSettings& settings);
    void Disarm(bool FaultSettings::*fault);
    void SetStatus(const QString& text);
    int CurrentPage() const { return scanPages_ - pending_ + 1; }
    QString ApplicationName() const;

    int state_ = 0;  // 0 closed, 4 open, 5 enabled, 6 transfer ready, 7 transferring
    TW_UINT16 condition_ = TWCC_SUCCESS;
    TW_UINT32 id_ = 0;
    TW_IDENTITY application_{};
    ScannerSettings settings_;
    TW_INT16 transferCount_ = -1;
    HWND parent_ = nullptr;
    bool showUI_ = false;
    bool closeRequested_ = false;

    ScanSettings scan_;  // the settings of the scan under way
    int scanPages_ = 0;
    int pending_ = 0;
    int transferred_ = 0;

    QPointer<ScannerDialog> dialog_;
};
