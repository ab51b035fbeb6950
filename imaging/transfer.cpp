#include "imaging/transfer.h"

#include "imaging/bmp_writer.h"
#include "imaging/catalogue.h"

#include "platform/vcl/vcl.h"
#include "twain/twain_client.h"
#include "protocol/twain_names.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

TW_UINT16 CallSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return TwainState.dsmEntry(&TwainState.appIdentity, &TwainState.openSource, dg, dat, msg, data);
}

TW_UINT16 AskImageInfo(TW_IMAGEINFO* imageInfo) {
    std::memset(imageInfo, 0, sizeof *imageInfo);
    return CallSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, imageInfo);
}

enum class PassOutcome {
    MorePending,  // the transfer was ended and the source reported more
    NextPass,     // the source answered the transfer in a way that ends nothing; ask again
    Finished,     // the source has nothing more pending, or refused to end the transfer
    BrokenOff,    // what the source still holds must be reset
};

// What one run of the loop did, for its one box.
struct LoopRecord {
    int pagesReceived = 0;
    TW_UINT16 lastPendingCount = 0;
    std::vector<FailedSave> failedSteps;
};

// "(TWCC_SEQERROR)", with the return code first when it is not a plain failure. A source that
// will not say why is named as such.
std::string WhyTheSourceSays(TW_UINT16 returnCode) {
    TW_STATUS status;
    std::memset(&status, 0, sizeof status);
    const TW_UINT16 statusCode = CallSource(DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    std::string why;
    if (returnCode != TWRC_FAILURE) why = twain_names::NameOrHex(twain_names::ReturnCode(returnCode), returnCode) + ", ";
    if (statusCode != TWRC_SUCCESS) {
        return "(" + why + "and its status could not be read: " +
               twain_names::NameOrHex(twain_names::ReturnCode(statusCode), statusCode) + ")";
    }
    return "(" + why + twain_names::NameOrHex(twain_names::ConditionCode(status.ConditionCode), status.ConditionCode) +
           ")";
}

void NoteFailedStep(LoopRecord& record, const std::string& what, TW_UINT16 returnCode) {
    record.failedSteps.push_back({scanCount, ScanFileName(scanCount), what + " " + WhyTheSourceSays(returnCode)});
}

// Each image is written and its block freed before the transfer is ended, so only one image
// is ever held.
PassOutcome SaveAndEndTransfer(HGLOBAL dib, LoopRecord& record) {
    TW_PENDINGXFERS pending;
    std::memset(&pending, 0, sizeof pending);
    ++record.pagesReceived;
    SaveDibAsBitmap(dib, scanCount);
    const TW_UINT16 returnCode = CallSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    if (returnCode != TWRC_SUCCESS) {
        NoteFailedStep(record, "the source refused to end the transfer, which ended the acquisition", returnCode);
        return PassOutcome::Finished;
    }
    record.lastPendingCount = pending.Count;
    return pending.Count == 0 ? PassOutcome::Finished : PassOutcome::MorePending;
}

// Every pass spends a number, whether or not it yields a file.
PassOutcome TransferOneImage(LoopRecord& record) {
    scanCount = StepImageNumber(scanCount, +1);
    HGLOBAL dib = nullptr;
    TW_IMAGEINFO imageInfo;
    const TW_UINT16 infoCode = AskImageInfo(&imageInfo);
    if (infoCode != TWRC_SUCCESS) {
        NoteFailedStep(record, "the source said a transfer was ready but refused its image information", infoCode);
        return PassOutcome::BrokenOff;
    }
    const TW_UINT16 transferCode = CallSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib);
    switch (transferCode) {
    case TWRC_XFERDONE: return SaveAndEndTransfer(dib, record);
    // The user's own choice in the source: nothing to explain.
    case TWRC_CANCEL: return PassOutcome::BrokenOff;
    case TWRC_FAILURE:
        NoteFailedStep(record, "the source refused the native transfer", transferCode);
        return PassOutcome::BrokenOff;
    default:
        NoteFailedStep(record, "the source answered the native transfer with a code it does not take, so nothing was "
                               "received and the next image was asked for",
                       transferCode);
        return PassOutcome::NextPass;
    }
}

// After the page in hand: what the source still holds is dropped, as after a cancel.
void StopOnRequest(PassOutcome lastPass, LoopRecord& record) {
    if (lastPass == PassOutcome::NextPass) {
        ResetPendingTransfers();
        return;
    }
    TW_PENDINGXFERS pending;
    std::memset(&pending, 0, sizeof pending);
    const TW_UINT16 returnCode = CallSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
    if (returnCode != TWRC_SUCCESS) NoteFailedStep(record, "the source refused to drop its pending transfers", returnCode);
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

std::string PagesText(int pages) { return std::to_string(pages) + (pages == 1 ? " page" : " pages"); }

void ShowProgress(TStatusBar* statusLine, int page) {
    if (statusLine == nullptr) return;
    statusLine->SimpleText = "Receiving page " + std::to_string(page) + " (" +
                             ScanFileName(StepImageNumber(scanCount, +1)) + ")... (Esc stops)";
}

// A source that is stuck can fill the box with the same fault for every page: a run of numbers
// that went wrong in the same way reads as one line, and the box holds only so many lines.
constexpr std::size_t maxLinesPerKind = 12;

std::vector<std::string> GroupedLines(const std::vector<FailedSave>& notes) {
    std::vector<std::string> lines;
    for (std::size_t first = 0; first < notes.size();) {
        std::size_t last = first;
        while (last + 1 < notes.size() && notes[last + 1].reason == notes[first].reason &&
               notes[last + 1].imageNumber == StepImageNumber(notes[last].imageNumber, +1)) {
            ++last;
        }
        std::string line = notes[first].fileName;
        if (last > first) line += (last == first + 1 ? " and " : " to ") + notes[last].fileName;
        lines.push_back(line + ": " + notes[first].reason);
        first = last + 1;
    }
    return lines;
}

// One line per run of numbers, each a sentence of its own.
std::string DescribeEach(const std::vector<FailedSave>& notes) {
    const std::vector<std::string> lines = GroupedLines(notes);
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < maxLinesPerKind; ++i) text += (i > 0 ? "\n" : "") + lines[i] + ".";
    if (lines.size() > maxLinesPerKind) text += "\n... and " + std::to_string(lines.size() - maxLinesPerKind) + " more like these.";
    return text;
}

// Numbers in a row that failed for the same reason read as one range: "Could not save
// scan_000004.bmp to scan_000006.bmp: No space left on device."; two in a row read
// "scan_000001.bmp and scan_000002.bmp".
std::string DescribeFailedSaves(const std::vector<FailedSave>& failures) {
    const std::vector<std::string> lines = GroupedLines(failures);
    std::string text = "Could not save ";
    for (std::size_t i = 0; i < lines.size() && i < maxLinesPerKind; ++i) text += (i > 0 ? "; " : "") + lines[i];
    if (lines.size() > maxLinesPerKind) text += "; and " + std::to_string(lines.size() - maxLinesPerKind) + " more";
    return text + ".";
}

std::string DescribeStop(const LoopRecord& record) {
    std::string pending = "more";
    if (record.lastPendingCount == 0xFFFF) pending += " pending (a count of -1: it did not say how many)";
    else if (record.lastPendingCount != 0) pending = std::to_string(record.lastPendingCount) + " more pending";
    else pending += " pending";
    return "You stopped the acquisition after " + PagesText(record.pagesReceived) + "; the source still reported " +
           pending + ". The pages received are kept.";
}

// What the loop's one box says, a paragraph per kind of news; empty when all went well.
std::string DescribeLoop(const LoopRecord& record, bool stopped, const std::vector<FailedSave>& malformed,
                         const std::vector<FailedSave>& failures) {
    std::vector<std::string> paragraphs;
    if (stopped) paragraphs.push_back(DescribeStop(record));
    if (!record.failedSteps.empty()) paragraphs.push_back(DescribeEach(record.failedSteps));
    if (!malformed.empty()) paragraphs.push_back(DescribeEach(malformed));
    if (!failures.empty()) paragraphs.push_back(DescribeFailedSaves(failures));
    std::string text;
    for (const std::string& paragraph : paragraphs) text += (text.empty() ? "" : "\n\n") + paragraph;
    return text;
}

}  // namespace

bool GetImageInfo(TW_IMAGEINFO* imageInfo) { return AskImageInfo(imageInfo) == TWRC_SUCCESS; }

void TransferImages(TImage* imageControl, TStatusBar* statusLine) {
    if (TwainState.transferring) return;

    // Lives until the box has gone, so that a close of the window asked for meanwhile waits
    // until the loop is over, too.
    TStoppableOperation operation;
    std::optional<Exception> displayError;
    LoopRecord record;
    bool stopped = false;
    {
        const TransferGuard guard;
        failedSaves.clear();
        malformedImages.clear();
        PassOutcome outcome = PassOutcome::NextPass;
        for (int page = 1;; ++page) {
            ShowProgress(statusLine, page);
            operation.ProcessPaintMessages();
            if (page > 1 && operation.StopRequested()) {
                stopped = true;
                StopOnRequest(outcome, record);
                break;
            }
            outcome = TransferOneImage(record);
            if (outcome != PassOutcome::MorePending && outcome != PassOutcome::NextPass) break;
        }
        if (outcome == PassOutcome::BrokenOff) ResetPendingTransfers();

        try {
            ShowImage(imageControl, scanCount);
        } catch (const Exception& error) {
            displayError = error;
        }
        if (statusLine != nullptr) statusLine->SimpleText = DescribeShownImage();
    }

    // Told only once the loop is over and its guard is down, so that a source that signals
    // again while a box is up gets a fresh loop rather than a refused one.
    const std::string text = DescribeLoop(record, stopped, std::exchange(malformedImages, {}),
                                          std::exchange(failedSaves, {}));
    if (!text.empty()) ShowError(text.c_str());
    if (displayError) Application->ShowException(&*displayError);
}
