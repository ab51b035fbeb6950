#include "virtual_scanner.h"

#include "packed_dib.h"
#include "test_chart.h"

#include "twain/twain_names.h"
#include "platform/windows/win_api.h"

#include <algorithm>

namespace {

TW_IDENTITY ScannerIdentity(TW_UINT32 id) {
    return SourceIdentity(id, {"Virtual Scanner 1.0", "Test Sources", "Virtual Scanner", DG_CONTROL | DG_IMAGE | DF_DS2});
}

TW_FIX32 WholeFix32(int value) { return TW_FIX32{static_cast<TW_INT16>(value), 0}; }

TW_INT16 PixelTypeOf(int bitsPerPixel) {
    if (bitsPerPixel == 1) return TWPT_BW;
    return bitsPerPixel <= 8 ? TWPT_GRAY : TWPT_RGB;
}

std::string Pages(int count) { return count == 1 ? "1 page" : std::to_string(count) + " pages"; }

}  // namespace

TW_UINT16 VirtualScanner::Identity(pTW_IDENTITY origin, TW_UINT16 msg, TW_MEMREF data) {
    if (data == nullptr) return Fail(TWCC_BADVALUE);
    auto* identity = static_cast<pTW_IDENTITY>(data);
    switch (msg) {
    case MSG_GET: *identity = ScannerIdentity(id_); return TWRC_SUCCESS;
    case MSG_OPENDS:
        if (state_ != 0) return Fail(TWCC_MAXCONNECTIONS);
        id_ = identity->Id;
        application_ = origin != nullptr ? *origin : TW_IDENTITY{};
        settings_ = shell_.LoadSettings();
        transferCount_ = -1;
        state_ = 4;
        return TWRC_SUCCESS;
    case MSG_CLOSEDS:
        if (state_ != 4) return Fail(TWCC_SEQERROR);
        if (settings_.faults.refuseClose) return Fail(TWCC_BUMMER);
        CloseDialog();
        state_ = 0;
        id_ = 0;
        return TWRC_SUCCESS;
    default: return Fail(TWCC_BADPROTOCOL);
    }
}

// A manager may hand its entry over before or after the source is opened; the source uses it
// only to notify the application, and falls back on posting when there is none.
TW_UINT16 VirtualScanner::EntryPoint(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_SET) return Fail(TWCC_BADPROTOCOL);
    if (data == nullptr) return Fail(TWCC_BADVALUE);
    const auto& entry = *static_cast<const TW_ENTRYPOINT*>(data);
    if (entry.Size < sizeof(TW_UINT32) + sizeof(DSMENTRYPROC)) return Fail(TWCC_BADVALUE);
    manager_ = entry.DSM_Entry;
    return TWRC_SUCCESS;
}

TW_UINT16 VirtualScanner::Capability(TW_UINT16 msg, TW_MEMREF data) {
    if (data == nullptr) return Fail(TWCC_BADVALUE);
    auto& capability = *static_cast<TW_CAPABILITY*>(data);
    if (capability.Cap != CAP_XFERCOUNT) return Fail(TWCC_CAPUNSUPPORTED);
    const FaultSettings& faults = settings_.faults;
    switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
        if (faults.refuseXferCount) {
            Disarm(&FaultSettings::refuseXferCount);
            return Fail(faults.xferCountCondition);
        }
        return HandOverTransferCount(capability, msg == MSG_GETDEFAULT ? TW_INT16{-1} : transferCount_);
    case MSG_SET:
        if (state_ != 4) return Fail(TWCC_SEQERROR);
        // It keeps its own count and says so: the application must read what it got.
        if (faults.xferCountCheckStatus) return TWRC_CHECKSTATUS;
        if (faults.refuseXferCount) {
            Disarm(&FaultSettings::refuseXferCount);
            return Fail(faults.xferCountCondition);
        }
        return TakeTransferCount(capability, transferCount_);
    case MSG_RESET:
        if (state_ != 4) return Fail(TWCC_SEQERROR);
        transferCount_ = -1;
        return HandOverTransferCount(capability, transferCount_);
    default: return Fail(TWCC_CAPBADOPERATION);
    }
}

TW_UINT16 VirtualScanner::UserInterface(TW_UINT16 msg, TW_MEMREF data) {
    switch (msg) {
    case MSG_ENABLEDS:
        if (state_ != 4) return Fail(TWCC_SEQERROR);
        if (data == nullptr) return Fail(TWCC_BADVALUE);
        return Enable(*static_cast<const TW_USERINTERFACE*>(data));
    case MSG_DISABLEDS:
        if (state_ != 5) return Fail(TWCC_SEQERROR);
        if (settings_.faults.refuseDisable) return Fail(TWCC_BUMMER);
        CloseDialog();
        pending_ = 0;
        closeRequested_ = false;
        strayPosted_ = false;
        state_ = 4;
        return TWRC_SUCCESS;
    default: return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 VirtualScanner::Enable(const TW_USERINTERFACE& ui) {
    settings_ = shell_.LoadSettings();
    if (settings_.faults.refuseEnable) {
        Disarm(&FaultSettings::refuseEnable);
        return Fail(TWCC_BUMMER);
    }
    // Without a window to post to, the application would never hear from the source.
    auto parent = static_cast<HWND>(ui.hParent);
    if (!IsWindow(parent)) return Fail(TWCC_BADVALUE);
    if (ui.ShowUI != 0 && !shell_.CanShowDialog()) return Fail(TWCC_BUMMER);
    parent_ = parent;
    showUI_ = ui.ShowUI != 0;
    closeRequested_ = false;
    strayPosted_ = false;
    pending_ = 0;
    state_ = 5;
    if (showUI_) {
        // A source enabled without the dialog it promised could never be told to scan.
        if (!ShowDialog()) {
            state_ = 4;
            return Fail(TWCC_BUMMER);
        }
    } else {
        StartScan();
    }
    return TWRC_SUCCESS;
}

TW_UINT16 VirtualScanner::Event(TW_MEMREF data) {
    if (data == nullptr) return Fail(TWCC_BADVALUE);
    auto& event = *static_cast<TW_EVENT*>(data);
    event.TWMessage = MSG_NULL;
    const auto* msg = static_cast<const MSG*>(event.pEvent);
    if (msg != nullptr && dialogShown_ && shell_.DialogMessage(*msg)) return TWRC_DSEVENT;
    const bool ours = msg != nullptr && msg->message == shell_.NotificationMessage() && msg->hwnd == parent_ &&
                      static_cast<TW_UINT32>(msg->lParam) == id_;
    if (!ours) return TWRC_NOTDSEVENT;
    // A notification overtaken by events (the scan dropped, the source disabled) says nothing.
    if (msg->wParam == MSG_XFERREADY && state_ == 5 && pending_ > 0) {
        state_ = 6;
        event.TWMessage = MSG_XFERREADY;
    } else if (msg->wParam == MSG_XFERREADY && state_ == 5 && strayPosted_) {
        // Announced with nothing to transfer: the source stays where it is, as the one it
        // imitates does, and answers what follows as out of sequence.
        strayPosted_ = false;
        event.TWMessage = MSG_XFERREADY;
    } else if (msg->wParam == MSG_CLOSEDSREQ && closeRequested_) {
        event.TWMessage = MSG_CLOSEDSREQ;
    }
    return TWRC_DSEVENT;
}

TW_UINT16 VirtualScanner::PendingTransfers(TW_UINT16 msg, TW_MEMREF data) {
    if (data == nullptr) return Fail(TWCC_BADVALUE);
    auto& pending = *static_cast<TW_PENDINGXFERS*>(data);
    switch (msg) {
    case MSG_GET: break;
    case MSG_ENDXFER:
        if (state_ != 6 && state_ != 7) return Fail(TWCC_SEQERROR);
        ++ended_;
        if (!endless_) --pending_;
        state_ = 6;
        break;
    case MSG_RESET:
        if (state_ != 6) return Fail(TWCC_SEQERROR);
        pending_ = 0;
        break;
    default: return Fail(TWCC_BADPROTOCOL);
    }
    // -1: more to come, how many unknown.
    pending.Count = static_cast<TW_UINT16>(endless_ && pending_ > 0 ? -1 : pending_);
    pending.EOJ = 0;
    if (msg != MSG_GET && pending_ == 0) FinishScan(msg == MSG_ENDXFER);
    return TWRC_SUCCESS;
}

TW_UINT16 VirtualScanner::ImageInfo(TW_MEMREF data) {
    if (state_ != 6 && state_ != 7) return Fail(TWCC_SEQERROR);
    if (data == nullptr) return Fail(TWCC_BADVALUE);
    const FaultSettings& faults = settings_.faults;
    if (faults.refuseImageInfo && CurrentPage() == faults.imageInfoAtPage) return Fail(TWCC_BUMMER);

    const PixelSize pixels = PagePixels(scan_);
    const int bits = scan_.bitsPerPixel;
    const bool colour = bits > 8;
    TW_IMAGEINFO info{};
    info.XResolution = WholeFix32(scan_.resolution);
    info.YResolution = WholeFix32(scan_.resolution);
    info.ImageWidth = pixels.width;
    info.ImageLength = pixels.height;
    info.SamplesPerPixel = colour ? 3 : 1;
    const TW_INT16 sampleBits = bits == 16 ? 5 : colour ? 8 : static_cast<TW_INT16>(bits);
    for (int i = 0; i < info.SamplesPerPixel; ++i) info.BitsPerSample[i] = sampleBits;
    info.BitsPerPixel = static_cast<TW_INT16>(bits);
    info.Planar = 0;
    info.PixelType = PixelTypeOf(bits);
    info.Compression = 0;  // TWCP_NONE
    *static_cast<TW_IMAGEINFO*>(data) = info;
    return TWRC_SUCCESS;
}

TW_UINT16 VirtualScanner::NativeTransfer(TW_MEMREF data) {
    if (state_ != 6) return Fail(TWCC_SEQERROR);
    if (data == nullptr) return Fail(TWCC_BADVALUE);
    const FaultSettings& faults = settings_.faults;
    const int page = CurrentPage();
    if (faults.cancelTransfer && page == faults.cancelAtPage) {
        state_ = 7;
        return TWRC_CANCEL;
    }
    const RgbImage image = RenderTestPage(
        PagePixels(scan_), PageLabel{page, endless_ ? 0 : scanPages_, scan_.bitsPerPixel, scan_.resolution});
    HGLOBAL dib = MakePackedDib(image, DibFormat{scan_.bitsPerPixel, scan_.topDown, scan_.fillSizeImage,
                                                 scan_.resolution, !faults.omitColourTable});
    if (dib == nullptr) return Fail(TWCC_LOWMEMORY);
    *static_cast<TW_HANDLE*>(data) = dib;
    ++transferred_;
    state_ = 7;
    return TWRC_XFERDONE;
}

void VirtualScanner::StartScan() {
    if (state_ != 5 || pending_ > 0) return;
    scan_ = settings_.scan;
    endless_ = settings_.faults.endlessPending;
    // A scan without end has no count to keep within.
    const bool limited = transferCount_ > 0 && !settings_.faults.ignoreXferCount && !endless_;
    scanPages_ = limited ? std::min<int>(scan_.pages, transferCount_) : scan_.pages;
    pending_ = endless_ ? 1 : scanPages_;
    ended_ = 0;
    transferred_ = 0;
    strayPosted_ = false;
    if (dialogShown_) shell_.SetScanEnabled(false);
    SetStatus(endless_ ? "Waiting for " + ApplicationName() + " to take pages; the pending count never reaches 0\u2026"
                       : "Waiting for " + ApplicationName() + " to take " + Pages(scanPages_) + "\u2026");
    if (Notify(MSG_XFERREADY)) state_ = 6;
}

void VirtualScanner::AskToClose() {
    closeRequested_ = true;
    SetStatus("Asked " + ApplicationName() + " to close the source.");
    Notify(MSG_CLOSEDSREQ);
}

void VirtualScanner::FinishScan(bool lastPageEnded) {
    state_ = 5;
    if (dialogShown_) shell_.SetScanEnabled(true);
    std::string took = endless_ ? ApplicationName() + " took " + Pages(transferred_) + ", then stopped the scan without end."
                                : ApplicationName() + " took " + std::to_string(transferred_) + " of " + Pages(scanPages_) + ".";
    if (lastPageEnded && settings_.faults.strayTransferReady) {
        // Relayed through the manager, the notification never comes back to the source.
        strayPosted_ = !Notify(MSG_XFERREADY);
        took += " Then the scanner announced one more transfer, with nothing pending.";
    }
    SetStatus(took);
    // Without its dialog nobody could press Close: the scanner asks by itself, as sources do.
    if (!showUI_) AskToClose();
}

// A manager that relays notifications (it handed over its entry) is told through DAT_NULL and
// the source moves on at once, as nothing of its own will come back through the loop (true);
// any other manager leaves the source to post its own message to the application's window.
bool VirtualScanner::Notify(TW_UINT16 message) {
    if (manager_ != nullptr) {
        TW_IDENTITY self = ScannerIdentity(id_);
        if (manager_(&self, &application_, DG_CONTROL, DAT_NULL, message, nullptr) == TWRC_SUCCESS) return true;
    }
    PostMessageA(parent_, shell_.NotificationMessage(), message, static_cast<LPARAM>(id_));
    return false;
}

bool VirtualScanner::ShowDialog() {
    ScannerShell::DialogActions actions;
    actions.scan = [this] { StartScan(); };
    actions.close = [this] { AskToClose(); };
    actions.settingsChanged = [this](const ScannerSettings& settings) { SettingsEdited(settings); };
    if (!shell_.ShowDialog(parent_, settings_, std::move(actions))) return false;
    dialogShown_ = true;
    const std::string limit =
        transferCount_ > 0 ? "at most " + Pages(transferCount_) + " per scan" : std::string("every page of a scan");
    SetStatus("Connected to " + ApplicationName() + ", which takes " + limit + ". Choose the pages and press Scan.");
    return true;
}

void VirtualScanner::CloseDialog() {
    if (!dialogShown_) return;
    dialogShown_ = false;
    shell_.CloseDialog();
}

void VirtualScanner::SettingsEdited(const ScannerSettings& settings) {
    settings_ = settings;
    shell_.SaveSettings(settings_);
}

void VirtualScanner::Disarm(bool FaultSettings::*fault) {
    settings_.faults.*fault = false;
    shell_.SaveSettings(settings_);
    if (dialogShown_) shell_.ShowSettings(settings_);
}

void VirtualScanner::SetStatus(const std::string& text) {
    if (dialogShown_) shell_.SetStatus(text);
}

std::string VirtualScanner::ApplicationName() const {
    const std::string name = twain_names::ProductName(application_);
    return name.empty() ? std::string("the application") : name;
}
