#include "probe/wire.h"

#include "session/format.h"

namespace probe::wire {

namespace format = session::format;

namespace {

// A check's own messages carry strings and numbers only: little-endian, strings with their
// length first.
struct Out {
    std::vector<std::uint8_t> bytes;
    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void text(const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
};

struct In {
    const std::vector<std::uint8_t>& bytes;
    std::size_t at = 0;
    void need(std::size_t n) {
        if (bytes.size() - at < n) throw format::Malformed("a probe message ends early");
    }
    std::uint8_t u8() {
        need(1);
        return bytes[at++];
    }
    std::uint32_t u32() {
        need(4);
        const std::uint32_t v = format::Read32(bytes.data() + at);
        at += 4;
        return v;
    }
    std::string text() {
        const std::uint32_t n = u32();
        need(n);
        std::string s(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return s;
    }
};

std::vector<std::uint8_t> Framed(Type type, const std::vector<std::uint8_t>& payload) {
    return format::Framed(static_cast<format::RecordType>(type), payload);
}

// The child writes pages as they come: compressing them costs the child time in a call it is
// timed on, and the parent's writer compresses them for the file anyway.
constexpr int wireCompression = 0;

}  // namespace

std::vector<std::uint8_t> Header(const session::Header& value) { return Framed(header, format::EncodeHeader(value)); }
std::vector<std::uint8_t> CallStart(const session::Call& call) {
    return Framed(callStart, format::EncodeCallStart(call));
}
std::vector<std::uint8_t> CallReturn(const session::Call& call) {
    return Framed(callReturn, format::EncodeCallReturn(call, wireCompression));
}
std::vector<std::uint8_t> CheckStart(const std::string& id) {
    Out out;
    out.text(id);
    return Framed(checkStart, out.bytes);
}
std::vector<std::uint8_t> FindingMessage(const Finding& value) {
    Out out;
    out.text(value.id);
    out.u8(static_cast<std::uint8_t>(value.verdict));
    out.text(value.sentence);
    out.u32(static_cast<std::uint32_t>(value.calls.size()));
    for (std::uint32_t call : value.calls) out.u32(call);
    return Framed(finding, out.bytes);
}
std::vector<std::uint8_t> CapabilityRowMessage(const CapabilityRow& row) {
    Out out;
    for (const std::string* field : {&row.name, &row.support, &row.allowed, &row.current, &row.defaultValue})
        out.text(*field);
    return Framed(capabilityRow, out.bytes);
}
std::vector<std::uint8_t> Bare(Type type) { return Framed(type, {}); }

void Parser::Feed(const std::uint8_t* bytes, std::size_t size) {
    if (offset > 0 && offset == pending.size()) {
        pending.clear();
        offset = 0;
    }
    pending.insert(pending.end(), bytes, bytes + size);
}

std::optional<Message> Parser::Next() {
    if (!failure.empty()) return std::nullopt;
    const std::size_t available = pending.size() - offset;
    if (available < format::frameSize) return std::nullopt;
    const std::uint8_t* frame = pending.data() + offset;
    const std::uint32_t length = format::Read32(frame + 1);
    if (length > session::maxRecordBytes) {
        failure = "a message from the child claims " + std::to_string(length) + " bytes";
        return std::nullopt;
    }
    const std::size_t whole = format::frameSize + length + format::checksumSize;
    if (available < whole) return std::nullopt;
    const std::uint32_t sum = format::Read32(frame + format::frameSize + length);
    if (format::Checksum(frame, format::frameSize + length) != sum) {
        failure = "a message from the child does not match its checksum";
        return std::nullopt;
    }
    Message message{static_cast<Type>(frame[0]),
                    std::vector<std::uint8_t>(frame + format::frameSize, frame + format::frameSize + length)};
    offset += whole;
    if (offset > (1u << 20) && offset * 2 > pending.size()) {
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
        offset = 0;
    }
    return message;
}

session::Header DecodeHeader(const Message& m) { return format::DecodeHeader(m.payload.data(), m.payload.size()); }
void DecodeCallStart(const Message& m, session::Call& call) {
    format::DecodeCallStart(m.payload.data(), m.payload.size(), call);
}
std::uint32_t CallReturnNumber(const Message& m) { return format::CallReturnNumber(m.payload.data(), m.payload.size()); }
void DecodeCallReturn(const Message& m, session::Call& call) {
    format::DecodeCallReturn(m.payload.data(), m.payload.size(), call);
}
std::string DecodeCheckStart(const Message& m) {
    In in{m.payload};
    return in.text();
}
Finding DecodeFinding(const Message& m) {
    In in{m.payload};
    Finding value;
    value.id = in.text();
    const std::uint8_t verdict = in.u8();
    if (verdict > static_cast<std::uint8_t>(Verdict::Warning)) throw format::Malformed("an unknown verdict");
    value.verdict = static_cast<Verdict>(verdict);
    value.sentence = in.text();
    const std::uint32_t count = in.u32();
    in.need(std::size_t{count} * 4);
    for (std::uint32_t i = 0; i < count; ++i) value.calls.push_back(in.u32());
    return value;
}
CapabilityRow DecodeCapabilityRow(const Message& m) {
    In in{m.payload};
    CapabilityRow row;
    for (std::string* field : {&row.name, &row.support, &row.allowed, &row.current, &row.defaultValue})
        *field = in.text();
    return row;
}

}  // namespace probe::wire
