/*
 * Wraps one call into a manager with two recording steps, one before the entry and one after. The
 * first step copies what the call may overwrite, decodes the parties and the data and hands the
 * start to the sink; the second decodes the same pointers again, adds the page and hands over the
 * return. Both fill one call record and run guarded, while the entry itself runs between them with
 * the caller's own arguments. The name of the transfer file outlives a call, because the set-up
 * and the transfer are separate calls.
 */
#include "session/call_recorder.h"

#include "session/twain_records.h"

#include "platform/windows/win_api.h"

#include <cstring>
#include <exception>
#include <optional>
#include <utility>

namespace session {

namespace {

std::optional<TW_IDENTITY> CopyOf(const TW_IDENTITY* identity) {
    if (identity == nullptr) return std::nullopt;
    return *identity;
}

std::optional<Identity> Decoded(const TW_IDENTITY* identity) {
    if (identity == nullptr) return std::nullopt;
    return DecodeIdentity(*identity);
}

// Only what the call changed is kept.
std::optional<Identity> ChangedBy(const std::optional<TW_IDENTITY>& before, const TW_IDENTITY* after) {
    // Compares the raw bytes, so a change behind a string's zero counts too. Without a copy from
    // before there is nothing to compare, and the result is none.
    if (!before || after == nullptr || std::memcmp(&*before, after, sizeof *after) == 0) return std::nullopt;
    return DecodeIdentity(*after);
}

// Turns whatever the step throws into a Failed on the sink, and tells whether the step ran to its
// end.
template <class Step>
bool Guarded(CallSink& sink, Step step) {
    try {
        step();
        return true;
    } catch (const std::exception& error) {
        sink.Failed(error.what());
    } catch (...) {
        sink.Failed("unknown error");
    }
    return false;
}

}  // namespace

CallRecorder::CallRecorder(CallSink& sink) : sink_(sink), start_(std::chrono::steady_clock::now()) {}

TW_UINT16 CallRecorder::Call(DSMENTRYPROC entry, pTW_IDENTITY origin, pTW_IDENTITY destination, TW_UINT32 dg,
                             TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    const auto elapsed = [this] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
    };
    session::Call call;
    std::optional<TW_IDENTITY> originBefore;
    std::optional<TW_IDENTITY> destinationBefore;
    std::optional<TW_IMAGEMEMXFER> stripBefore;  // the buffer as the application gave it
    const bool started = Guarded(sink_, [&] {
        originBefore = CopyOf(origin);
        destinationBefore = CopyOf(destination);
        // The source answers in this same record, so it has to be copied before the entry runs.
        if (dat == DAT_IMAGEMEMXFER && data != nullptr) stripBefore = *static_cast<const TW_IMAGEMEMXFER*>(data);
        call.triplet = {dg, dat, msg};
        call.origin = Decoded(origin);
        call.destination = Decoded(destination);
        call.sent = DecodeRecord(dat, data);
        call.startNanoseconds = elapsed();
        sink_.Started(call);
    });
    const TW_UINT16 returnCode = entry(origin, destination, dg, dat, msg, data);
    // When the first step failed, the copies may be lacking and the sink may not have the start,
    // so no return follows.
    if (!started) return returnCode;
    Guarded(sink_, [&] {
        call.returned = true;
        call.returnCode = returnCode;
        call.originAfter = ChangedBy(originBefore, origin);
        call.destinationAfter = ChangedBy(destinationBefore, destination);
        call.received = DecodeRecord(dat, data);
        // Looks at the record as the call left it; a failed set-up keeps the earlier name.
        if (const auto* setup = std::get_if<SetupFileTransfer>(&call.received); setup != nullptr && returnCode == TWRC_SUCCESS)
            transferFile_ = setup->fileName;
        // What a transfer delivered beside its record: a native transfer's block, a strip's bytes
        // in the application's buffer, the file a file transfer wrote.
        if (dat == DAT_IMAGENATIVEXFER && returnCode == TWRC_XFERDONE && data != nullptr) {
            call.page = DecodePage(*static_cast<const TW_HANDLE*>(data), sink_.SpareBuffer());
        } else if (dat == DAT_IMAGEMEMXFER && (returnCode == TWRC_SUCCESS || returnCode == TWRC_XFERDONE) &&
                   data != nullptr && stripBefore) {
            call.page = DecodeStrip(*stripBefore, *static_cast<const TW_IMAGEMEMXFER*>(data));
        } else if (dat == DAT_IMAGEFILEXFER && returnCode == TWRC_XFERDONE) {
            call.page = ReadTransferFile(transferFile_);
        }
        call.endNanoseconds = elapsed();
        sink_.Returned(call);
    });
    return returnCode;
}

Header HeaderOf(const std::optional<Identity>& client, const std::string& managerPath) {
    Header header;
    if (client) header.client = *client;
#ifdef _WIN32
    header.platform = "Windows";
    // Wine says so through an export of its ntdll that Windows does not have.
    if (HMODULE ntdll = GetModuleHandleA("ntdll.dll")) {
        using WineVersion = const char*(__cdecl*)();
        // Null outside Wine, which leaves the plain name.
        if (auto version = reinterpret_cast<WineVersion>(
                reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "wine_get_version")))) {
            header.platform = std::string("Windows (Wine ") + version() + ")";
        }
    }
#else
    header.platform = "Linux";
#endif
    // The word size of this process, not of the system: 4-byte pointers give 32.
    header.wordSize = static_cast<std::uint8_t>(8 * sizeof(void*));
    header.managerPath = managerPath;
    return header;
}

}  // namespace session
