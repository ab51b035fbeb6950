#include "tools/cpe_session/commands.h"

#include "imaging/bmp_writer.h"
#include "imaging/imaging_state.h"
#include "session/compare.h"
#include "tools/cpe_session/describe.h"
#include "twain/twain.h"

#include "platform/windows/win_api.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace cpe_session {
namespace {

namespace fs = std::filesystem;

constexpr int same = 0;
constexpr int differ = 1;
constexpr int trouble = 2;

const char usage[] =
    "usage: cpe-session print FILE        the calls, in the columns of the manager's trace, and their data\n"
    "       cpe-session pages FILE DIR    every recorded page as a BMP file in DIR\n"
    "       cpe-session diff A B          the first difference between two sessions (exit 0 same, 1 differ)\n";

// How the session ended, in words, or nothing when it failed (the error is told apart).
std::string Ending(const session::Reader& reader, std::uint32_t lastCall) {
    switch (reader.State()) {
    case session::Reader::Progress::Complete:
        return "end: the session is complete; " + std::to_string(reader.UnclaimedAfter()) +
               " routed message(s) the source did not claim after the last call";
    case session::Reader::Progress::CutShort:
        return "end: the file stops after call " + std::to_string(lastCall) +
               ": the program was stopped or is still running";
    default: return {};
    }
}

bool Failed(const session::Reader& reader, const std::string& path, std::ostream& err) {
    if (reader.State() != session::Reader::Progress::Failed) return false;
    err << "cpe-session: " << path << ": " << reader.Error() << "\n";
    return true;
}

int Print(const std::string& path, std::ostream& out, std::ostream& err) {
    session::Reader reader = session::Reader::OpenFile(path);
    if (const auto& header = reader.SessionHeader()) {
        out << "session " << path << "\n";
        for (const std::string& line : HeaderInWords(*header)) out << "  " << line << "\n";
    }
    std::uint32_t lastCall = 0;
    while (std::optional<session::Call> call = reader.Next()) {
        if (call->unclaimedBefore > 0) {
            out << "    (" << call->unclaimedBefore << " routed message(s) the source did not claim)\n";
        }
        out << TraceLine(*call) << "\n";
        for (const std::string& line : DataInWords(*call)) out << "    " << line << "\n";
        lastCall = call->number;
    }
    if (Failed(reader, path, err)) return trouble;
    out << Ending(reader, lastCall) << "\n";
    return same;
}

// The number the client gave the image: each pass of its transfer loop asks for the image's
// information first and spends a number, whether or not the pass yields a file.
class ImageNumbers {
public:
    void See(const session::Call& call) {
        if (call.triplet.dg == DG_IMAGE && call.triplet.dat == DAT_IMAGEINFO && call.triplet.msg == MSG_GET) ++passes;
    }
    std::int32_t Next() {
        last = std::max(passes, last + 1);
        return last;
    }

private:
    std::int32_t passes = 0;
    std::int32_t last = 0;
};

// Through the client's own writer, so that a page comes out exactly as the client saved it.
bool SavePage(const std::vector<std::uint8_t>& dib, std::int32_t number, std::ostream& err) {
    HGLOBAL block = GlobalAlloc(GHND, std::max<std::size_t>(dib.size(), 1));
    void* bytes = block != nullptr ? GlobalLock(block) : nullptr;
    if (bytes == nullptr) {
        if (block != nullptr) GlobalFree(block);
        err << "cpe-session: no memory for a page of " << dib.size() << " bytes\n";
        return false;
    }
    if (!dib.empty()) std::memcpy(bytes, dib.data(), dib.size());
    GlobalUnlock(block);
    SaveDibAsBitmap(block, number);
    return true;
}

int Pages(const std::string& path, const std::string& directory, std::ostream& out, std::ostream& err) {
    session::Reader reader = session::Reader::OpenFile(path);
    std::error_code error;
    fs::create_directories(directory, error);
    const fs::path previous = fs::current_path();
    fs::current_path(directory, error);
    if (error) {
        err << "cpe-session: " << directory << ": " << error.message() << "\n";
        return trouble;
    }
    ImageNumbers numbers;
    bool ok = true;
    while (std::optional<session::Call> call = reader.Next()) {
        numbers.See(*call);
        if (!call->page) continue;
        const std::int32_t number = numbers.Next();
        const std::string name = ScanFileName(number);
        const std::string where = "call " + std::to_string(call->number) + ": ";
        switch (call->page->kind) {
        case session::Page::Kind::Dib:
            failedSaves.clear();
            if (!SavePage(call->page->dib, number, err)) {
                ok = false;
            } else if (!failedSaves.empty()) {
                err << "cpe-session: " << name << ": " << failedSaves.front().reason << "\n";
                ok = false;
            } else if (scanFiles.count(number) == 0) {
                out << name << "\t" << where << "left empty, as the client leaves it: not a DIB of 1, 8 or 24 bits\n";
            } else {
                out << name << "\t" << where << call->page->dib.size() << " bytes of DIB\n";
            }
            break;
        case session::Page::Kind::NullHandle: out << "-\t" << where << "no file: the source handed over no handle\n"; break;
        case session::Page::Kind::Unlockable:
            out << "-\t" << where << "no file: the handle could not be locked"
                << (call->page->objectType == 7 ? " (a bitmap handle, not a DIB in global memory)" : "") << "\n";
            break;
        case session::Page::Kind::TooLarge:
            out << "-\t" << where << "no file: the block of " << call->page->blockSize << " bytes was too large to record\n";
            break;
        }
    }
    fs::current_path(previous, error);
    if (Failed(reader, path, err)) return trouble;
    return ok ? same : trouble;
}

void Report(std::ostream& out, const std::string& where, const std::string& what, const std::string& a,
            const std::string& b, const std::string& valueA, const std::string& valueB) {
    out << where << ": " << what << "\n  " << a << ": " << valueA << "\n  " << b << ": " << valueB << "\n";
}

int Diff(const std::string& a, const std::string& b, std::ostream& out, std::ostream& err) {
    session::Reader left = session::Reader::OpenFile(a);
    session::Reader right = session::Reader::OpenFile(b);
    while (true) {
        std::optional<session::Call> x = left.Next();
        std::optional<session::Call> y = right.Next();
        if (Failed(left, a, err) | Failed(right, b, err)) return trouble;
        if (!x && !y) break;
        if (!x || !y) {
            const session::Call& only = x ? *x : *y;
            Report(out, "call " + std::to_string(only.number), "in one session only", a, b,
                   x ? session::TripletText(x->triplet) : "(no such call)",
                   y ? session::TripletText(y->triplet) : "(no such call)");
            return differ;
        }
        // Counts of unclaimed messages differ from run to run, as times do.
        x->unclaimedBefore = y->unclaimedBefore = 0;
        if (const std::optional<session::Difference> d = session::FirstDifference(*x, *y)) {
            Report(out, "call " + std::to_string(x->number) + " (" + session::TripletText(x->triplet) + ")", d->field,
                   a, b, d->first, d->second);
            return differ;
        }
    }
    if (left.State() != right.State()) {
        auto ending = [](const session::Reader& r) {
            return r.State() == session::Reader::Progress::Complete ? "complete" : "cut short";
        };
        Report(out, "end", "the sessions end differently", a, b, ending(left), ending(right));
        return differ;
    }
    return same;
}

}  // namespace

int Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    const std::string command = arguments.empty() ? "" : arguments[0];
    if (command == "print" && arguments.size() == 2) return Print(arguments[1], out, err);
    if (command == "pages" && arguments.size() == 3) return Pages(arguments[1], arguments[2], out, err);
    if (command == "diff" && arguments.size() == 3) return Diff(arguments[1], arguments[2], out, err);
    if (command == "--help" || command == "-h" || command == "help") {
        out << usage;
        return same;
    }
    err << usage;
    return trouble;
}

}  // namespace cpe_session
