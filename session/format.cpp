#include "session/format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

namespace session::format {
namespace {

enum RecordKind : std::uint8_t {
    kindNoData = 0,
    kindNotDecoded = 1,
    kindIdentity = 2,
    kindParentWindow = 3,
    kindUserInterface = 4,
    kindCapability = 5,
    kindImageInfo = 6,
    kindPendingTransfers = 7,
    kindEvent = 8,
    kindStatus = 9,
    kindTransferHandle = 10,
};

enum ValueKind : std::uint8_t {
    valueInteger = 0,
    valueFix32 = 1,
    valueFrame = 2,
    valueText = 3,
};

class Encoder {
public:
    std::vector<std::uint8_t> bytes;

    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u16(std::uint16_t v) { put(v, 2); }
    void u32(std::uint32_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void flag(bool v) { u8(v ? 1 : 0); }
    // Longer texts are cut to what a reader accepts.
    void text(const std::string& v, std::size_t limit) {
        const std::size_t length = std::min(v.size(), limit);
        u16(static_cast<std::uint16_t>(length));
        bytes.insert(bytes.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(length));
    }
    void blob(const std::uint8_t* data, std::size_t size) {
        u32(static_cast<std::uint32_t>(size));
        bytes.insert(bytes.end(), data, data + size);
    }

private:
    void put(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
};

class Decoder {
public:
    Decoder(const std::uint8_t* data, std::size_t size) : next(data), end(data + size) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(get(1, "a byte")); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(get(2, "a 16-bit number")); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(get(4, "a 32-bit number")); }
    std::uint64_t u64() { return get(8, "a 64-bit number"); }
    std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    bool flag(const char* what) {
        const std::uint8_t v = u8();
        if (v > 1) throw Malformed(std::string(what) + " is " + std::to_string(v) + ", not 0 or 1");
        return v == 1;
    }
    std::string text(std::size_t limit, const char* what) {
        const std::uint16_t length = u16();
        if (length > limit) {
            throw Malformed(std::string(what) + " has " + std::to_string(length) + " bytes, more than " +
                            std::to_string(limit));
        }
        need(length, what);
        std::string v(reinterpret_cast<const char*>(next), length);
        next += length;
        return v;
    }
    // The bytes of a blob, which must lie within the payload.
    std::pair<const std::uint8_t*, std::size_t> blob(const char* what) {
        const std::uint32_t length = u32();
        need(length, what);
        const std::uint8_t* start = next;
        next += length;
        return {start, length};
    }
    std::size_t Remaining() const { return static_cast<std::size_t>(end - next); }
    void Finish(const char* what) const {
        if (next != end) {
            throw Malformed(std::string(what) + " has " + std::to_string(Remaining()) + " bytes more than it holds");
        }
    }

private:
    void need(std::size_t count, const char* what) const {
        if (count > Remaining()) throw Malformed(std::string("the record ends inside ") + what);
    }
    std::uint64_t get(int width, const char* what) {
        need(static_cast<std::size_t>(width), what);
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i) v |= std::uint64_t{next[i]} << (8 * i);
        next += width;
        return v;
    }

    const std::uint8_t* next;
    const std::uint8_t* end;
};

// ---- values

void Put(Encoder& out, const Fix32& v) {
    out.i16(v.whole);
    out.u16(v.frac);
}

Fix32 GetFix32(Decoder& in) {
    Fix32 v;
    v.whole = in.i16();
    v.frac = in.u16();
    return v;
}

void Put(Encoder& out, const Identity& v) {
    out.u32(v.id);
    out.u16(v.versionMajor);
    out.u16(v.versionMinor);
    out.u16(v.language);
    out.u16(v.country);
    out.text(v.versionInfo, maxIdentityText);
    out.u16(v.protocolMajor);
    out.u16(v.protocolMinor);
    out.u32(v.supportedGroups);
    out.text(v.manufacturer, maxIdentityText);
    out.text(v.productFamily, maxIdentityText);
    out.text(v.productName, maxIdentityText);
}

Identity GetIdentity(Decoder& in) {
    Identity v;
    v.id = in.u32();
    v.versionMajor = in.u16();
    v.versionMinor = in.u16();
    v.language = in.u16();
    v.country = in.u16();
    v.versionInfo = in.text(maxIdentityText, "an identity's version text");
    v.protocolMajor = in.u16();
    v.protocolMinor = in.u16();
    v.supportedGroups = in.u32();
    v.manufacturer = in.text(maxIdentityText, "an identity's manufacturer");
    v.productFamily = in.text(maxIdentityText, "an identity's product family");
    v.productName = in.text(maxIdentityText, "an identity's product name");
    return v;
}

void PutOptional(Encoder& out, const std::optional<Identity>& v) {
    out.flag(v.has_value());
    if (v) Put(out, *v);
}

std::optional<Identity> GetOptionalIdentity(Decoder& in, const char* what) {
    if (!in.flag(what)) return std::nullopt;
    return GetIdentity(in);
}

void Put(Encoder& out, const Value& v) {
    if (const auto* integer = std::get_if<std::int64_t>(&v)) {
        out.u8(valueInteger);
        out.i64(*integer);
    } else if (const auto* fix = std::get_if<Fix32>(&v)) {
        out.u8(valueFix32);
        Put(out, *fix);
    } else if (const auto* frame = std::get_if<Frame>(&v)) {
        out.u8(valueFrame);
        for (const Fix32& side : {frame->left, frame->top, frame->right, frame->bottom}) Put(out, side);
    } else {
        out.u8(valueText);
        out.text(std::get<std::string>(v), maxValueText);
    }
}

Value GetValue(Decoder& in) {
    const std::uint8_t kind = in.u8();
    switch (kind) {
    case valueInteger: return in.i64();
    case valueFix32: return GetFix32(in);
    case valueFrame: {
        Frame frame;
        frame.left = GetFix32(in);
        frame.top = GetFix32(in);
        frame.right = GetFix32(in);
        frame.bottom = GetFix32(in);
        return frame;
    }
    case valueText: return in.text(maxValueText, "a text item");
    default: throw Malformed("unknown kind of item " + std::to_string(kind));
    }
}

void Put(Encoder& out, const Container& v) {
    out.u8(static_cast<std::uint8_t>(v.state));
    switch (v.state) {
    case Container::State::Null:
    case Container::State::Unlockable: break;
    case Container::State::Decoded:
        out.u32(v.blockSize);
        out.u16(v.itemType);
        out.u32(static_cast<std::uint32_t>(v.items.size()));
        for (const Value& item : v.items) Put(out, item);
        out.u32(v.currentIndex);
        out.u32(v.defaultIndex);
        break;
    case Container::State::Undecoded:
        out.u32(v.blockSize);
        out.blob(v.bytes.data(), std::min<std::size_t>(v.bytes.size(), maxContainerBytes));
        break;
    }
}

Container GetContainer(Decoder& in) {
    Container v;
    const std::uint8_t state = in.u8();
    switch (state) {
    case static_cast<std::uint8_t>(Container::State::Null):
    case static_cast<std::uint8_t>(Container::State::Unlockable): v.state = Container::State(state); break;
    case static_cast<std::uint8_t>(Container::State::Decoded): {
        v.state = Container::State::Decoded;
        v.blockSize = in.u32();
        v.itemType = in.u16();
        const std::uint32_t count = in.u32();
        // Every item takes at least two bytes, so the payload bounds what is reserved.
        v.items.reserve(std::min<std::size_t>(count, in.Remaining() / 2));
        for (std::uint32_t i = 0; i < count; ++i) v.items.push_back(GetValue(in));
        v.currentIndex = in.u32();
        v.defaultIndex = in.u32();
        break;
    }
    case static_cast<std::uint8_t>(Container::State::Undecoded): {
        v.state = Container::State::Undecoded;
        v.blockSize = in.u32();
        const auto [bytes, size] = in.blob("an undecoded container");
        if (size > maxContainerBytes || size > v.blockSize) {
            throw Malformed("an undecoded container holds " + std::to_string(size) + " bytes of a block of " +
                            std::to_string(v.blockSize));
        }
        v.bytes.assign(bytes, bytes + size);
        break;
    }
    default: throw Malformed("unknown container state " + std::to_string(state));
    }
    return v;
}

void Put(Encoder& out, const Record& record) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, NoData>) {
                out.u8(kindNoData);
            } else if constexpr (std::is_same_v<T, NotDecoded>) {
                out.u8(kindNotDecoded);
            } else if constexpr (std::is_same_v<T, Identity>) {
                out.u8(kindIdentity);
                Put(out, v);
            } else if constexpr (std::is_same_v<T, ParentWindow>) {
                out.u8(kindParentWindow);
                out.flag(v.windowSet);
            } else if constexpr (std::is_same_v<T, UserInterface>) {
                out.u8(kindUserInterface);
                out.u16(v.showUI);
                out.u16(v.modalUI);
                out.flag(v.parentSet);
            } else if constexpr (std::is_same_v<T, Capability>) {
                out.u8(kindCapability);
                out.u16(v.cap);
                out.u16(v.conType);
                Put(out, v.container);
            } else if constexpr (std::is_same_v<T, ImageInfo>) {
                out.u8(kindImageInfo);
                Put(out, v.xResolution);
                Put(out, v.yResolution);
                out.i32(v.imageWidth);
                out.i32(v.imageLength);
                out.i16(v.samplesPerPixel);
                for (std::int16_t bits : v.bitsPerSample) out.i16(bits);
                out.i16(v.bitsPerPixel);
                out.u16(v.planar);
                out.i16(v.pixelType);
                out.u16(v.compression);
            } else if constexpr (std::is_same_v<T, PendingTransfers>) {
                out.u8(kindPendingTransfers);
                out.u16(v.count);
                out.u32(v.endOfJob);
            } else if constexpr (std::is_same_v<T, Event>) {
                out.u8(kindEvent);
                out.flag(v.message.has_value());
                if (v.message) {
                    out.flag(v.message->windowSet);
                    out.u32(v.message->message);
                    out.u64(v.message->wParam);
                    out.i64(v.message->lParam);
                }
                out.u16(v.twMessage);
            } else if constexpr (std::is_same_v<T, Status>) {
                out.u8(kindStatus);
                out.u16(v.conditionCode);
                out.u16(v.data);
            } else {
                static_assert(std::is_same_v<T, TransferHandle>);
                out.u8(kindTransferHandle);
                out.flag(v.handleSet);
            }
        },
        record);
}

Record GetRecord(Decoder& in) {
    const std::uint8_t kind = in.u8();
    switch (kind) {
    case kindNoData: return NoData{};
    case kindNotDecoded: return NotDecoded{};
    case kindIdentity: return GetIdentity(in);
    case kindParentWindow: return ParentWindow{in.flag("a parent window's flag")};
    case kindUserInterface: {
        UserInterface v;
        v.showUI = in.u16();
        v.modalUI = in.u16();
        v.parentSet = in.flag("a user interface's parent flag");
        return v;
    }
    case kindCapability: {
        Capability v;
        v.cap = in.u16();
        v.conType = in.u16();
        v.container = GetContainer(in);
        return v;
    }
    case kindImageInfo: {
        ImageInfo v;
        v.xResolution = GetFix32(in);
        v.yResolution = GetFix32(in);
        v.imageWidth = in.i32();
        v.imageLength = in.i32();
        v.samplesPerPixel = in.i16();
        for (std::int16_t& bits : v.bitsPerSample) bits = in.i16();
        v.bitsPerPixel = in.i16();
        v.planar = in.u16();
        v.pixelType = in.i16();
        v.compression = in.u16();
        return v;
    }
    case kindPendingTransfers: {
        PendingTransfers v;
        v.count = in.u16();
        v.endOfJob = in.u32();
        return v;
    }
    case kindEvent: {
        Event v;
        if (in.flag("an event's message flag")) {
            WindowMessage message;
            message.windowSet = in.flag("a message's window flag");
            message.message = in.u32();
            message.wParam = in.u64();
            message.lParam = in.i64();
            v.message = message;
        }
        v.twMessage = in.u16();
        return v;
    }
    case kindStatus: {
        Status v;
        v.conditionCode = in.u16();
        v.data = in.u16();
        return v;
    }
    case kindTransferHandle: return TransferHandle{in.flag("a transfer handle's flag")};
    default: throw Malformed("unknown kind of data record " + std::to_string(kind));
    }
}

// ---- pages

std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& bytes, int level) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), level) != Z_OK) return {};
    out.resize(size);
    return out;
}

// Inflates into memory that grows only with what the stream really yields, and never beyond
// the size the page declares.
std::vector<std::uint8_t> Inflate(const std::uint8_t* data, std::size_t size, std::uint32_t expected) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw Malformed("zlib cannot start");
    std::vector<std::uint8_t> out;
    constexpr std::size_t chunk = 1 << 20;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        const std::size_t room = std::min<std::size_t>(chunk, std::size_t{expected} - out.size() + 1);
        const std::size_t before = out.size();
        out.resize(before + room);
        stream.next_out = out.data() + before;
        stream.avail_out = static_cast<uInt>(room);
        status = inflate(&stream, Z_NO_FLUSH);
        out.resize(before + room - stream.avail_out);
        if (status != Z_OK && status != Z_STREAM_END) {
            inflateEnd(&stream);
            throw Malformed(std::string("a page's compressed bytes are damaged (zlib: ") +
                            (stream.msg != nullptr ? stream.msg : "no more input") + ")");
        }
        if (out.size() > expected) {
            inflateEnd(&stream);
            throw Malformed("a page inflates to more than the " + std::to_string(expected) + " bytes it declares");
        }
    }
    const bool trailing = stream.avail_in != 0;
    inflateEnd(&stream);
    if (trailing) throw Malformed("a page has bytes after its compressed stream");
    if (out.size() != expected) {
        throw Malformed("a page inflates to " + std::to_string(out.size()) + " bytes, not the " +
                        std::to_string(expected) + " it declares");
    }
    return out;
}

void Put(Encoder& out, const Page& page, int level) {
    out.u8(static_cast<std::uint8_t>(page.kind));
    switch (page.kind) {
    case Page::Kind::Dib: {
        out.u32(static_cast<std::uint32_t>(page.dib.size()));
        std::vector<std::uint8_t> deflated;
        if (level > 0 && !page.dib.empty()) deflated = Deflate(page.dib, level);
        if (!deflated.empty() && deflated.size() < page.dib.size()) {
            out.u8(pageDeflated);
            out.blob(deflated.data(), deflated.size());
        } else {
            out.u8(pageStored);
            out.blob(page.dib.data(), page.dib.size());
        }
        break;
    }
    case Page::Kind::NullHandle: break;
    case Page::Kind::Unlockable: out.u32(page.objectType); break;
    case Page::Kind::TooLarge: out.u32(page.blockSize); break;
    }
}

Page GetPage(Decoder& in) {
    Page page;
    const std::uint8_t kind = in.u8();
    switch (kind) {
    case static_cast<std::uint8_t>(Page::Kind::Dib): {
        page.kind = Page::Kind::Dib;
        page.blockSize = in.u32();
        if (page.blockSize > maxPageBytes) {
            throw Malformed("a page of " + std::to_string(page.blockSize) + " bytes is larger than " +
                            std::to_string(maxPageBytes));
        }
        const std::uint8_t method = in.u8();
        const auto [bytes, size] = in.blob("a page");
        if (method == pageStored) {
            if (size != page.blockSize) {
                throw Malformed("a stored page holds " + std::to_string(size) + " bytes, not the " +
                                std::to_string(page.blockSize) + " it declares");
            }
            page.dib.assign(bytes, bytes + size);
        } else if (method == pageDeflated) {
            page.dib = Inflate(bytes, size, page.blockSize);
        } else {
            throw Malformed("unknown page compression " + std::to_string(method));
        }
        break;
    }
    case static_cast<std::uint8_t>(Page::Kind::NullHandle): page.kind = Page::Kind::NullHandle; break;
    case static_cast<std::uint8_t>(Page::Kind::Unlockable):
        page.kind = Page::Kind::Unlockable;
        page.objectType = in.u32();
        break;
    case static_cast<std::uint8_t>(Page::Kind::TooLarge):
        page.kind = Page::Kind::TooLarge;
        page.blockSize = in.u32();
        break;
    default: throw Malformed("unknown kind of page " + std::to_string(kind));
    }
    return page;
}

}  // namespace

std::uint32_t Checksum(const std::uint8_t* bytes, std::size_t size, std::uint32_t running) {
    // zlib takes at most a uInt at a time.
    while (size > 0) {
        const uInt step = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        running = static_cast<std::uint32_t>(crc32(running, bytes, step));
        bytes += step;
        size -= step;
    }
    return running;
}

std::vector<std::uint8_t> Preamble() {
    Encoder out;
    out.bytes.assign(magic, magic + magicSize);
    out.u16(formatVersion);
    out.u16(0);
    return out.bytes;
}

std::vector<std::uint8_t> Framed(RecordType type, const std::vector<std::uint8_t>& payload) {
    Encoder out;
    out.bytes.reserve(frameSize + payload.size() + checksumSize);
    out.u8(type);
    out.u32(static_cast<std::uint32_t>(payload.size()));
    out.bytes.insert(out.bytes.end(), payload.begin(), payload.end());
    out.u32(Checksum(out.bytes.data(), out.bytes.size()));
    return out.bytes;
}

std::vector<std::uint8_t> EncodeHeader(const Header& header) {
    Encoder out;
    Put(out, header.client);
    out.text(header.platform, maxHeaderText);
    out.u8(header.wordSize);
    out.text(header.managerPath, maxHeaderText);
    out.text(header.date, maxHeaderText);
    return out.bytes;
}

Header DecodeHeader(const std::uint8_t* payload, std::size_t size) {
    Decoder in(payload, size);
    Header header;
    header.client = GetIdentity(in);
    header.platform = in.text(maxHeaderText, "the platform");
    header.wordSize = in.u8();
    if (header.wordSize != 32 && header.wordSize != 64) {
        throw Malformed("a word size of " + std::to_string(header.wordSize) + " bits");
    }
    header.managerPath = in.text(maxHeaderText, "the manager's path");
    header.date = in.text(maxHeaderText, "the date");
    in.Finish("the header");
    return header;
}

std::vector<std::uint8_t> EncodeCallStart(const Call& call) {
    Encoder out;
    out.u32(call.number);
    out.u16(call.depth);
    out.u32(call.unclaimedBefore);
    out.u32(call.triplet.dg);
    out.u16(call.triplet.dat);
    out.u16(call.triplet.msg);
    PutOptional(out, call.origin);
    PutOptional(out, call.destination);
    Put(out, call.sent);
    out.u64(call.startNanoseconds);
    return out.bytes;
}

void DecodeCallStart(const std::uint8_t* payload, std::size_t size, Call& call) {
    Decoder in(payload, size);
    call.number = in.u32();
    call.depth = in.u16();
    call.unclaimedBefore = in.u32();
    call.triplet.dg = in.u32();
    call.triplet.dat = in.u16();
    call.triplet.msg = in.u16();
    call.origin = GetOptionalIdentity(in, "the origin's flag");
    call.destination = GetOptionalIdentity(in, "the destination's flag");
    call.sent = GetRecord(in);
    call.startNanoseconds = in.u64();
    in.Finish("a call's start");
}

std::vector<std::uint8_t> EncodeCallReturn(const Call& call, int compressionLevel) {
    Encoder out;
    out.u32(call.number);
    out.u16(call.returnCode);
    PutOptional(out, call.originAfter);
    PutOptional(out, call.destinationAfter);
    Put(out, call.received);
    out.flag(call.page.has_value());
    if (call.page) Put(out, *call.page, compressionLevel);
    out.u64(call.endNanoseconds);
    return out.bytes;
}

std::uint32_t CallReturnNumber(const std::uint8_t* payload, std::size_t size) {
    Decoder in(payload, size);
    return in.u32();
}

void DecodeCallReturn(const std::uint8_t* payload, std::size_t size, Call& call) {
    Decoder in(payload, size);
    in.u32();
    call.returnCode = in.u16();
    call.originAfter = GetOptionalIdentity(in, "the origin-after flag");
    call.destinationAfter = GetOptionalIdentity(in, "the destination-after flag");
    call.received = GetRecord(in);
    if (in.flag("the page flag")) call.page = GetPage(in);
    call.endNanoseconds = in.u64();
    in.Finish("a call's return");
    call.returned = true;
}

std::vector<std::uint8_t> EncodeEnd(std::uint32_t unclaimedAfter) {
    Encoder out;
    out.u32(unclaimedAfter);
    return out.bytes;
}

std::uint32_t DecodeEnd(const std::uint8_t* payload, std::size_t size) {
    Decoder in(payload, size);
    const std::uint32_t unclaimed = in.u32();
    in.Finish("the end record");
    return unclaimed;
}

}  // namespace session::format
