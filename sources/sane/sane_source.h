// The SANE bridge's side of the TWAIN protocol: states 4 to 7, the capabilities and image layout
// its device's options make, native and buffered memory transfer of what the device scans, and
// the dialog in which the device and its options are chosen.
#pragma once

#include "sane_options.h"
#include "sane_status.h"
#include "sane_strips.h"

#include "sources/common/capability_containers.h"

#include "platform/windows/win_types.h"
#include "sources/common/source_common.h"
#include "protocol/twain.h"

#include <sane/sane.h>

#include <QPointer>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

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
    TW_UINT16 Other(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) override;
    TW_UINT16 Enable(const TW_USERINTERFACE& ui);

    TW_UINT16 TransferCount(TW_UINT16 msg, TW_CAPABILITY& capability);
    std::optional<CapabilityValues> Describe(TW_UINT16 cap);
    TW_UINT16 HandOver(TW_CAPABILITY& capability, const CapabilityValues& values, TW_UINT16 container, TW_UINT32 item);
    TW_UINT16 SetCapability(TW_UINT16 cap, const CapabilityValues& values, TW_UINT32 item);
    TW_UINT16 ResetAll();
    TW_UINT16 TransferGroup(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 SetupMemoryTransfer(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 ImageLayout(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 MemoryTransfer(TW_MEMREF data);
    TW_UINT16 PageFailed(PageProblem problem, SANE_Status status);
    TW_UINT16 StartFailed();

    // Opens the remembered device (or the first one listed) when none is open yet.
    bool DeviceReady();
    bool OpenDevice(const QString& name);
    // Keeps what the application negotiated apart from the person's own settings.
    void NoteNegotiation();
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
    TW_UINT16 mechanism_ = TWSX_NATIVE;
    HWND parent_ = nullptr;
    bool showUI_ = false;
    bool closeRequested_ = false;
    bool saneReady_ = false;

    SANE_Handle device_ = nullptr;
    QString deviceName_;
    QString deviceProblem_;  // why no device is open, in words
    // Option values as the device opened, as the person set them, and as the application
    // negotiated them for this session where they differ from the person's.
    sane_options::Values defaults_;
    QMap<QString, sane_options::Values> deviceDefaults_;  // by device name, while SANE runs
    sane_options::Values personal_;
    sane_options::Values negotiated_;

    // The scan under way.
    bool scanning_ = false;
    bool feeder_ = false;
    int dotsPerInch_ = 0;
    bool pageStarted_ = false;
    SANE_Status startFailure_ = SANE_STATUS_GOOD;
    SANE_Parameters page_{};
    int finishedRows_ = -1;  // the true length of the page just transferred
    std::unique_ptr<StripReader> strips_;  // the page a memory transfer is under way for
    int pending_ = 0;        // 0 none, -1 an unknown number (a feeder without a limit)
    int transferred_ = 0;
    bool broken_ = false;    // the last transfer failed: nothing more comes
    bool cancelDue_ = false; // the last scan still awaits its sane_cancel
    std::chrono::steady_clock::time_point scanEnded_;

    QPointer<SaneDialog> dialog_;
};
