#include "imaging/transfer.h"

#include "imaging/bmp_writer.h"
#include "imaging/catalogue.h"

#include "platform/vcl/vcl.h"
#include "twain/twain_client.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

TW_UINT16 CallSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return TwainState.dsmEntry(&TwainState.appIdentity, &TwainState.openSource, dg, dat, msg, data);
}

enum class PassOutcome {
    NextPass,
    Finished,   // the source has nothing more pending, or refused to end the transfer
    BrokenOff,  // what the source still holds must be reset
};

// Each image is written and its block freed before the transfer is ended, so only one image
// is ever held.
PassOutcome SaveAndEndTransfer(HGLOBAL dib) {
    TW_PENDINGXFERS pending;
    std::memset(&pending, 0, sizeof pending);
    SaveDibAsBitmap(dib, scanCount);
    if (CallSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending) != TWRC_SUCCESS) {
        return PassOutcome::Finished;
    }
    return pending.Count == 0 ? PassOutcome::Finished : PassOutcome::NextPass;
}

// Every pass spends a number, whether or not it yields a file.
PassOutcome TransferOneImage() {
    scanCount = StepImageNumber(scanCount, +1);
    HGLOBAL dib = nullptr;
    TW_IMAGEINFO imageInfo;
    if (!GetImageInfo(&imageInfo)) return PassOutcome::BrokenOff;
    switch (CallSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib)) {
    case TWRC_XFERDONE: return SaveAndEndTransfer(dib);
    case TWRC_CANCEL:
    case TWRC_FAILURE: return PassOutcome::BrokenOff;
    default: return PassOutcome::NextPass;
    }
}

// Clears the guard however the operation ends, an Exception from the final display included,
// so that a later transfer is not refused for good.
class TransferGuard {
public:
    TransferGuard() { TwainState.transferring = true; }
    ~TransferGuard() { TwainState.transferring = false; }
    TransferGuard(const TransferGuard&) = delete;
    TransferGuard& operator=(const TransferGuard&) = delete;
};

// Numbers in a row that failed for the same reason read as one range: "Could not save
// scan_000004.bmp to scan_000006.bmp: No space left on device."; two in a row read
// "scan_000001.bmp and scan_000002.bmp".
std::string DescribeFailedSaves(const std::vector<FailedSave>& failures) {
    std::string text = "Could not save ";
    for (std::size_t first = 0; first < failures.size();) {
        std::size_t last = first;
        while (last + 1 < failures.size() && failures[last + 1].reason == failures[first].reason &&
               failures[last + 1].imageNumber == StepImageNumber(failures[last].imageNumber, +1)) {
            ++last;
        }
        if (first > 0) text += "; ";
        text += failures[first].fileName;
        if (last > first) text += (last == first + 1 ? " and " : " to ") + failures[last].fileName;
        text += ": " + failures[first].reason;
        first = last + 1;
    }
    return text + ".";
}

}  // namespace

bool GetImageInfo(TW_IMAGEINFO* imageInfo) {
    std::memset(imageInfo, 0, sizeof *imageInfo);
    return CallSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, imageInfo) == TWRC_SUCCESS;
}

void TransferImages(TImage* imageControl) {
    if (TwainState.transferring) return;

    std::optional<Exception> displayError;
    {
        const TransferGuard guard;
        failedSaves.clear();
        PassOutcome outcome;
        do {
            outcome = TransferOneImage();
        } while (outcome == PassOutcome::NextPass);
        if (outcome == PassOutcome::BrokenOff) ResetPendingTransfers();

        try {
            ShowImage(imageControl, scanCount);
        } catch (const Exception& error) {
            displayError = error;
        }
    }

    // Told only once the loop is over and its guard is down, so that a source that signals
    // again while a box is up gets a fresh loop rather than a refused one.
    const std::vector<FailedSave> failures = std::exchange(failedSaves, {});
    if (!failures.empty()) ShowError(DescribeFailedSaves(failures).c_str());
    if (displayError) Application->ShowException(&*displayError);
}
