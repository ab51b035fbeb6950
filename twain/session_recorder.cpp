#include "twain/session_recorder.h"

#include "session/session.h"
#include "session/twain_records.h"
#include "twain/testing.h"
#include "twain/twain_client.h"

#include "platform/windows/win_api.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The recorder's program-wide state, in one place like TwainState.
struct RecorderRecord {
    std::optional<std::string> commandLineFile;  // "" when --record came without a file
    DSMENTRYPROC entry = nullptr;
    std::unique_ptr<session::Writer> writer;  // while recording
    std::string path;
    std::string managerPath;
    bool headerWritten = false;
    std::string failure;  // why the recording stopped, until the user is told
    bool told = false;
    std::uint32_t lastNumber = 0;
    std::uint16_t writtenRunning = 0;  // calls whose start is in the file and whose return is not
    std::uint32_t unclaimed = 0;
    std::chrono::steady_clock::time_point start;
    // The file the source writes at the next file transfer: the name the last DAT_SETUPFILEXFER
    // that succeeded left in its record.
    std::string transferFile;
};

RecorderRecord Recorder;

// Windows' own rules: blanks separate arguments outside quotes; 2n backslashes before a quote
// are n backslashes and the quote toggles quoting, 2n+1 are n and a literal quote; other
// backslashes are themselves.
std::vector<std::string> SplitCommandLine(const char* line) {
    std::vector<std::string> arguments;
    if (line == nullptr) return arguments;
    const char* p = line;
    while (true) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') break;
        std::string argument;
        bool quoted = false;
        for (; *p != '\0' && (quoted || (*p != ' ' && *p != '\t')); ++p) {
            std::size_t backslashes = 0;
            while (*p == '\\') {
                ++backslashes;
                ++p;
            }
            if (*p == '"') {
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    argument += '"';
                } else if (quoted && p[1] == '"') {
                    argument += '"';
                    ++p;
                } else {
                    quoted = !quoted;
                }
            } else {
                argument.append(backslashes, '\\');
                if (*p == '\0') break;
                argument += *p;
            }
        }
        arguments.push_back(std::move(argument));
        if (*p == '\0') break;
    }
    return arguments;
}

std::uint64_t Elapsed() {
    const auto since = std::chrono::steady_clock::now() - Recorder.start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

std::string Platform() {
#ifdef _WIN32
    // Wine says so through an export of its ntdll that Windows does not have.
    if (HMODULE ntdll = GetModuleHandleA("ntdll.dll")) {
        using WineVersion = const char*(__cdecl*)();
        if (auto version = reinterpret_cast<WineVersion>(
                reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "wine_get_version")))) {
            return std::string("Windows (Wine ") + version() + ")";
        }
    }
    return "Windows";
#else
    return "Linux";
#endif
}

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    char text[32] = {};
    if (const std::tm* utc = std::gmtime(&now)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
    return text;
}

void StopRecording(std::string reason) {
    Recorder.writer.reset();
    Recorder.failure = "Could not record the session to \"" + Recorder.path + "\": " + reason +
                       ". The session goes on without recording.";
}

void TellOnce() {
    if (Recorder.failure.empty() || Recorder.told) return;
    Recorder.told = true;
    ShowError(Recorder.failure.c_str());
}

void Check(bool written) {
    if (!written && Recorder.writer) StopRecording(Recorder.writer->Error());
}

bool RoutedMessage(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg) {
    return dg == DG_CONTROL && dat == DAT_EVENT && msg == MSG_PROCESSEVENT;
}

std::optional<session::Identity> Decoded(const TW_IDENTITY* identity) {
    if (identity == nullptr) return std::nullopt;
    return session::DecodeIdentity(*identity);
}

// Only what the call changed is kept.
std::optional<session::Identity> ChangedBy(const std::optional<TW_IDENTITY>& before, const TW_IDENTITY* after) {
    if (!before || after == nullptr || std::memcmp(&*before, after, sizeof *after) == 0) return std::nullopt;
    return session::DecodeIdentity(*after);
}

void WriteHeaderOnce(const TW_IDENTITY* client) {
    if (Recorder.headerWritten || !Recorder.writer) return;
    Recorder.headerWritten = true;
    session::Header header;
    if (client != nullptr) header.client = session::DecodeIdentity(*client);
    header.platform = Platform();
    header.wordSize = static_cast<std::uint8_t>(8 * sizeof(void*));
    header.managerPath = Recorder.managerPath;
    header.date = UtcNow();
    Check(Recorder.writer->WriteHeader(header));
}

void Number(session::Call& call) {
    call.number = ++Recorder.lastNumber;
    call.depth = Recorder.writtenRunning;
    call.unclaimedBefore = std::exchange(Recorder.unclaimed, 0);
}

// A call's first half, before it goes to the manager.
void NoteStart(session::Call& call, const TW_IDENTITY* origin, const TW_IDENTITY* destination, TW_UINT32 dg,
               TW_UINT16 dat, TW_UINT16 msg, const void* data) {
    WriteHeaderOnce(origin);
    call.triplet = {dg, dat, msg};
    call.origin = Decoded(origin);
    call.destination = Decoded(destination);
    call.sent = session::DecodeRecord(dat, data);
    call.startNanoseconds = Elapsed();
    if (RoutedMessage(dg, dat, msg) || !Recorder.writer) return;
    Number(call);
    Check(Recorder.writer->WriteCallStart(call));
    ++Recorder.writtenRunning;
}

// What a transfer delivered beside its record: a native transfer's block, a strip's bytes in the
// application's buffer, the file a file transfer wrote.
std::optional<session::Page> Delivered(const session::Call& call, TW_UINT16 returnCode, const void* data,
                                       const std::optional<TW_IMAGEMEMXFER>& stripBefore) {
    const TW_UINT16 dat = call.triplet.dat;
    if (dat == DAT_IMAGENATIVEXFER && returnCode == TWRC_XFERDONE && data != nullptr) {
        return session::DecodePage(*static_cast<const TW_HANDLE*>(data),
                                   Recorder.writer ? Recorder.writer->TakeSpare() : std::vector<std::uint8_t>{});
    }
    if (dat == DAT_IMAGEMEMXFER && (returnCode == TWRC_SUCCESS || returnCode == TWRC_XFERDONE) && data != nullptr &&
        stripBefore) {
        return session::DecodeStrip(*stripBefore, *static_cast<const TW_IMAGEMEMXFER*>(data));
    }
    if (dat == DAT_IMAGEFILEXFER && returnCode == TWRC_XFERDONE) return session::ReadTransferFile(Recorder.transferFile);
    return std::nullopt;
}

void NoteReturn(session::Call& call, TW_UINT16 returnCode, const std::optional<TW_IDENTITY>& originBefore,
                const std::optional<TW_IDENTITY>& destinationBefore, const TW_IDENTITY* origin,
                const TW_IDENTITY* destination, const void* data, const std::optional<TW_IMAGEMEMXFER>& stripBefore) {
    call.returned = true;
    call.returnCode = returnCode;
    call.originAfter = ChangedBy(originBefore, origin);
    call.destinationAfter = ChangedBy(destinationBefore, destination);
    call.received = session::DecodeRecord(call.triplet.dat, data);
    if (const auto* setup = std::get_if<session::SetupFileTransfer>(&call.received);
        setup != nullptr && returnCode == TWRC_SUCCESS) {
        Recorder.transferFile = setup->fileName;
    }
    call.page = Delivered(call, returnCode, data, stripBefore);
    call.endNanoseconds = Elapsed();
    if (!Recorder.writer) return;
    if (RoutedMessage(call.triplet.dg, call.triplet.dat, call.triplet.msg)) {
        const auto* event = std::get_if<session::Event>(&call.received);
        if (returnCode == TWRC_NOTDSEVENT && event != nullptr && event->twMessage == MSG_NULL &&
            Recorder.unclaimed < std::numeric_limits<std::uint32_t>::max()) {
            ++Recorder.unclaimed;
            return;
        }
        Number(call);
        Check(Recorder.writer->WriteCallStart(call));
    } else {
        --Recorder.writtenRunning;
    }
    if (Recorder.writer) Check(Recorder.writer->WriteCallReturn(std::move(call)));
}

std::optional<TW_IDENTITY> CopyOf(const TW_IDENTITY* identity) {
    if (identity == nullptr) return std::nullopt;
    return *identity;
}

// Recording must never end the client's call: whatever it runs out of stops the recording.
template <class Step>
void Guarded(Step step) {
    try {
        step();
    } catch (const std::exception& error) {
        StopRecording(error.what());
    } catch (...) {
        StopRecording("unknown error");
    }
}

// Calls in progress, counted around the manager's entry, also when the call leaves by an
// exception from the client re-entered inside it.
class InProgress {
public:
    InProgress() { ++depth; }
    ~InProgress() { --depth; }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;
    static std::uint16_t depth;
};
std::uint16_t InProgress::depth = 0;

// A box is a modal loop: shown in the middle of a client operation it would let the source's
// notifications run ahead of that operation. Once a routed message has come back unclaimed
// and with nothing to act on, with nothing else in progress, the client is only about to
// dispatch that message: there a box changes nothing the client does.
bool Quiet(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_UINT16 returnCode, const void* data) {
    return RoutedMessage(dg, dat, msg) && returnCode == TWRC_NOTDSEVENT && data != nullptr &&
           static_cast<const TW_EVENT*>(data)->TWMessage == MSG_NULL && InProgress::depth == 0 &&
           !TwainState.transferring;
}

TW_UINT16 TWAIN_CALL RecordingEntry(pTW_IDENTITY origin, pTW_IDENTITY destination, TW_UINT32 dg, TW_UINT16 dat,
                                    TW_UINT16 msg, TW_MEMREF data) {
    const bool recording = Recorder.writer != nullptr;
    session::Call call;
    std::optional<TW_IDENTITY> originBefore;
    std::optional<TW_IDENTITY> destinationBefore;
    std::optional<TW_IMAGEMEMXFER> stripBefore;  // the buffer as the application gave it
    if (recording) {
        originBefore = CopyOf(origin);
        destinationBefore = CopyOf(destination);
        if (dat == DAT_IMAGEMEMXFER && data != nullptr) stripBefore = *static_cast<const TW_IMAGEMEMXFER*>(data);
        Guarded([&] { NoteStart(call, origin, destination, dg, dat, msg, data); });
    }
    TW_UINT16 returnCode;
    {
        const InProgress running;
        returnCode = Recorder.entry(origin, destination, dg, dat, msg, data);
    }
    if (recording) {
        Guarded([&] {
            NoteReturn(call, returnCode, originBefore, destinationBefore, origin, destination, data, stripBefore);
        });
    }
    if (!Recorder.failure.empty() && Quiet(dg, dat, msg, returnCode, data)) TellOnce();
    return returnCode;
}

}  // namespace

void ChooseRecordingFromCommandLine(const char* commandLine) {
    const std::vector<std::string> arguments = SplitCommandLine(commandLine);
    constexpr std::string_view option = "--record";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == option) {
            Recorder.commandLineFile = i + 1 < arguments.size() ? arguments[++i] : std::string();
        } else if (argument.rfind(std::string(option) + "=", 0) == 0) {
            Recorder.commandLineFile = argument.substr(option.size() + 1);
        }
    }
}

DSMENTRYPROC RecordCallsThrough(DSMENTRYPROC entry, const char* managerPath) {
    std::string path;
    if (Recorder.commandLineFile) {
        path = *Recorder.commandLineFile;
        if (path.empty()) {
            ShowError("Could not record the session: --record needs a file name.");
            return entry;
        }
    } else if (const char* variable = std::getenv("CPE_RECORD"); variable != nullptr && variable[0] != '\0') {
        path = variable;
    } else {
        return entry;
    }
    std::optional<std::string> chosen = std::move(Recorder.commandLineFile);
    Recorder = RecorderRecord{};
    Recorder.commandLineFile = std::move(chosen);
    Recorder.path = path;
    Recorder.entry = entry;
    Recorder.managerPath = managerPath;
    Recorder.start = std::chrono::steady_clock::now();
    // zlib and the disk work beside the client, which waits only for the copy of each page.
    Recorder.writer = std::make_unique<session::Writer>(path, session::Writer::Mode::Background);
    if (Recorder.writer->Failed()) {
        StopRecording(Recorder.writer->Error());
        TellOnce();
        return entry;
    }
    return RecordingEntry;
}

void EndRecording() {
    if (Recorder.writer) {
        Guarded([] {
            WriteHeaderOnce(nullptr);
            if (Recorder.writer) Check(Recorder.writer->WriteEnd(Recorder.unclaimed));
        });
        Recorder.writer.reset();
    }
    TellOnce();
    Recorder.entry = nullptr;
}

void ResetRecorderForTests() { Recorder = RecorderRecord{}; }
