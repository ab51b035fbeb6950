// The SANE bridge's side of the TWAIN protocol: states 4 to 7, CAP_XFERCOUNT, native transfer
// of what a SANE device scans, and the dialog in which the device and its options are chosen.
#pragma once

#include "sane_options.h"
#include "sane_status.h"

#include "platform/windows/win_types.h"
#include "sources/common/source_common.h"
#include "protocol/twain.h"

#include <sane/sane.h>

#include <QPointer>
#include <QString>

#include <chrono>

class SaneDialog;

// Posted to the application's window for each notification: wParam is the TWAIN message
// (MSG_XFERREADY, MSG_CLOSEDSREQ), lParam the source's Id.
constexpr unsigned kSaneBridgeNotification = 0x0400 + 0x1A1;  // WM_USER + 0x1A1

class SaneSource : public SourceEntry {
public:
    SaneSource() = default;
    ~SaneSource();

    // For the dialog.
    SANE_Handle Device() const { return device_; }
    void ChooseDevice(const QString& name);
    void EditOption(int index, const QString& text);
    void StartScan();
    void AskToClose();

private:
    TW_UINT16 Answer(const TwainAnswer& answer);
    bool IsOpen() const override { return state_ != 0; }
    TW_UINT16 Identity(pTW_IDENTITY origin, TW_UINT16 msg, TW_MEMREF data) override;
    TW_UINT16 Capability(TW_UINT16 msg, TW_MEMREF data) override;
    TW_UINT16 UserInterface(TW_UINT16 msg, TW_MEMREF data) override;
    TW_UINT16 Event(TW_MEMREF data) override;
    TW_UINT16 PendingTransfers(TW_UINT16 msg, TW_MEMREF data) override;
    TW_UINT16 ImageInfo(TW_MEMREF data) override;
    TW_UINT16 NativeTransfer(TW_MEMREF data) override;
    TW_UINT16 Enable(const TW_USERINTERFACE& ui);

    bool OpenDevice(const QString& name);
    void CloseDevice();
    QString FormatProblem();
    bool StartPage();
    bool NextFeederPage();
    void StopScan();
    void Settle();
    void FinishScan();
    void Post(TW_UINT16 message);
    void ShowDialog();
    void CloseDialog();
    void UpdateDialog();
    void SetStatus(const QString& text);
    QString ApplicationName() const;
    bool UsesFeeder();

    int state_ = 0;  // 0 closed, 4 open, 5 enabled, 6 transfer ready, 7 transferring
    TW_UINT32 id_ = 0;
    TW_IDENTITY application_{};
    TW_INT16 transferCount_ = -1;
    HWND parent_ = nullptr;
    bool showUI_ = false;
    bool closeRequested_ = false;
    bool saneReady_ = false;

    SANE_Handle device_ = nullptr;
    QString deviceName_;
    QString deviceProblem_;  // why no device is open, in words

    // The scan under way.
    bool scanning_ = false;
    bool feeder_ = false;
    int dotsPerInch_ = 0;
    bool pageStarted_ = false;
    SANE_Status startFailure_ = SANE_STATUS_GOOD;
    SANE_Parameters page_{};
    int pending_ = 0;        // 0 none, -1 an unknown number (a feeder without a limit)
    int transferred_ = 0;
    bool broken_ = false;    // the last transfer failed: nothing more comes
    bool cancelDue_ = false; // the last scan still awaits its sane_cancel
    std::chrono::steady_clock::time_point scanEnded_;

    QPointer<SaneDialog> dialog_;
};
