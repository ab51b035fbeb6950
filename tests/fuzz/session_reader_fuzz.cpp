// Feeds the session reader arbitrary files: each is read to an end (complete, cut short or
// refused with a reason), every call that comes out is whole and numbered in order, and a
// complete session written again reads back as the same values.
#include "session/session.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "session_reader_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    session::Reader reader = session::Reader::FromMemory(data, size);
    const std::optional<session::Header> header = reader.SessionHeader();
    std::vector<session::Call> calls;
    while (std::optional<session::Call> call = reader.Next()) {
        if (call->number != calls.size() + 1) Fail("a call out of order");
        const bool bytes = call->page && (call->page->kind == session::Page::Kind::Dib ||
                                          call->page->kind == session::Page::Kind::Strip ||
                                          call->page->kind == session::Page::Kind::File);
        if (bytes &&
            (call->page->dib.size() != call->page->blockSize || call->page->dib.size() > session::maxPageBytes)) {
            Fail("a page that is not as large as it says");
        }
        calls.push_back(std::move(*call));
    }
    switch (reader.State()) {
    case session::Reader::Progress::Reading: Fail("a reader that stopped while still reading"); break;
    case session::Reader::Progress::Failed:
        if (reader.Error().rfind("byte ", 0) != 0) Fail("an error that does not say where");
        return 0;
    case session::Reader::Progress::CutShort: return 0;
    case session::Reader::Progress::Complete: break;
    }
    if (!header) Fail("a complete session without a header");

    session::Writer writer;
    writer.WriteHeader(*header);
    writer.WriteCalls(calls);
    writer.WriteEnd(reader.UnclaimedAfter());
    const session::Session again = [&] {
        session::Reader second = session::Reader::FromMemory(writer.Bytes().data(), writer.Bytes().size());
        return session::ReadSession(second);
    }();
    if (again.state != session::Reader::Progress::Complete) Fail("a session written again does not read back");
    if (again.header != header || again.calls != calls) Fail("a session written again reads back otherwise");
    return 0;
}
