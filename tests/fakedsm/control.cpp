// The script and the record of the scripted source manager: one copy in the process, shared by
// the tests and every TWAIN_32.DLL they load.
#include "tests/fakedsm/fake_dsm.h"

#include "platform/windows/win_api.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <utility>

namespace fakedsm {
namespace {

struct ScriptedReply {
    Triplet triplet;
    Reply reply;
};

// inSequence and perTriplet are used up as calls arrive; entries in always stay until Reset.
struct Script {
    std::deque<Reply> inSequence;
    std::deque<ScriptedReply> perTriplet;
    std::vector<ScriptedReply> always;
};

Script& script() {
    static Script all;
    return all;
}

std::vector<Call>& record() {
    static std::vector<Call> calls;
    return calls;
}

// Plain integers with constant initial values, so they are ready when a DLL's static constructor
// counts itself and still usable when its destructor does.
int loads = 0;
int unloads = 0;

// With A queued for any call and B queued for OpenDs, the first OpenDs gets A, the second B, and
// the third a standing reply or the default success.
Reply NextReply(const Triplet& triplet) {
    Script& s = script();
    if (!s.inSequence.empty()) {
        Reply reply = std::move(s.inSequence.front());
        s.inSequence.pop_front();
        return reply;
    }
    for (auto it = s.perTriplet.begin(); it != s.perTriplet.end(); ++it) {
        if (it->triplet != triplet) continue;
        // Moved out before the erase, which destroys the element and invalidates the iterator.
        Reply reply = std::move(it->reply);
        s.perTriplet.erase(it);
        return reply;
    }
    for (const ScriptedReply& standing : s.always) {
        // Returned as a copy, so the standing reply can serve later calls too.
        if (standing.triplet == triplet) return standing.reply;
    }
    return Reply{};
}

// Reads sizeof(T) bytes whatever the pointer really refers to, so the caller must pick the T that
// fits the data.
template <class T>
std::vector<unsigned char> BytesOf(const void* data) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    return std::vector<unsigned char>(bytes, bytes + sizeof(T));
}

// Copies GlobalSize bytes, which can be more than were asked for when the block was allocated. A
// block that cannot be locked gives an empty result.
std::vector<unsigned char> BlockBytes(HGLOBAL block) {
    const SIZE_T size = GlobalSize(block);
    const auto* bytes = static_cast<const unsigned char*>(GlobalLock(block));
    if (bytes == nullptr) return {};
    std::vector<unsigned char> copy(bytes, bytes + size);
    GlobalUnlock(block);
    return copy;
}

// The record type follows from the DAT alone, not from the message. These are copies, so they keep
// what the client passed even after the reply overwrites it.
void RecordData(Call& call, TW_UINT16 dat, const void* data) {
    if (data == nullptr) return;
    switch (dat) {
    case DAT_IDENTITY: call.data = BytesOf<TW_IDENTITY>(data); break;
    case DAT_CAPABILITY: {
        call.data = BytesOf<TW_CAPABILITY>(data);
        const auto* capability = static_cast<const TW_CAPABILITY*>(data);
        if (capability->hContainer != nullptr) call.referenced = BlockBytes(capability->hContainer);
        break;
    }
    case DAT_USERINTERFACE: call.data = BytesOf<TW_USERINTERFACE>(data); break;
    case DAT_STATUS: call.data = BytesOf<TW_STATUS>(data); break;
    case DAT_EVENT: {
        call.data = BytesOf<TW_EVENT>(data);
        const auto* event = static_cast<const TW_EVENT*>(data);
        if (event->pEvent != nullptr) call.referenced = BytesOf<MSG>(event->pEvent);
        break;
    }
    case DAT_PENDINGXFERS: call.data = BytesOf<TW_PENDINGXFERS>(data); break;
    case DAT_IMAGEINFO: call.data = BytesOf<TW_IMAGEINFO>(data); break;
    case DAT_PARENT: call.data = BytesOf<HWND>(data); break;
    case DAT_IMAGENATIVEXFER: call.data = BytesOf<TW_HANDLE>(data); break;
    case DAT_SETUPMEMXFER: call.data = BytesOf<TW_SETUPMEMXFER>(data); break;
    case DAT_IMAGEMEMXFER: call.data = BytesOf<TW_IMAGEMEMXFER>(data); break;
    case DAT_SETUPFILEXFER: call.data = BytesOf<TW_SETUPFILEXFER>(data); break;
    case DAT_PALETTE8: call.data = BytesOf<TW_PALETTE8>(data); break;
    default: break;
    }
}

// Nothing here frees the block; it passes to whoever receives the handle.
TW_HANDLE NewBlock(const std::vector<unsigned char>& bytes) {
    HGLOBAL block = GlobalAlloc(GHND, bytes.size());
    if (block == nullptr) return nullptr;
    if (void* target = GlobalLock(block)) {
        if (!bytes.empty()) std::memcpy(target, bytes.data(), bytes.size());
        GlobalUnlock(block);
    }
    return block;
}

// The handle a reply hands over, if it hands one over.
std::optional<TW_HANDLE> HandedOver(const Reply& reply, const std::optional<std::vector<unsigned char>>& bytes) {
    // The test is whether a handle was scripted, not whether it is non-null: a scripted null is
    // written into the slot, while no handle at all leaves the slot untouched.
    if (reply.handle) return *reply.handle;
    if (bytes) return NewBlock(*bytes);
    return std::nullopt;
}

// Fields the reply leaves unset keep the client's values. The origin is handled before the null
// check because it can be written even when the call carries no data.
void WriteBack(const Reply& reply, TW_UINT16 dat, pTW_IDENTITY origin, void* data) {
    if (reply.origin && origin != nullptr) std::memcpy(origin, &*reply.origin, sizeof(TW_IDENTITY));
    if (data == nullptr) return;
    switch (dat) {
    case DAT_IDENTITY:
        if (reply.identity) std::memcpy(data, &*reply.identity, sizeof(TW_IDENTITY));
        break;
    case DAT_PENDINGXFERS:
        if (reply.count) static_cast<TW_PENDINGXFERS*>(data)->Count = *reply.count;
        break;
    case DAT_STATUS:
        if (reply.conditionCode) static_cast<TW_STATUS*>(data)->ConditionCode = *reply.conditionCode;
        break;
    case DAT_CAPABILITY:
        if (auto handle = HandedOver(reply, reply.container)) static_cast<TW_CAPABILITY*>(data)->hContainer = *handle;
        if (reply.conType) static_cast<TW_CAPABILITY*>(data)->ConType = *reply.conType;
        break;
    case DAT_EVENT:
        if (reply.twMessage) static_cast<TW_EVENT*>(data)->TWMessage = *reply.twMessage;
        break;
    case DAT_IMAGENATIVEXFER:
        // Here data is the address of the client's handle slot, so the handle itself is copied,
        // not the image bytes.
        if (auto handle = HandedOver(reply, reply.dib)) std::memcpy(data, &*handle, sizeof(TW_HANDLE));
        break;
    case DAT_IMAGEINFO:
        if (reply.imageInfo) std::memcpy(data, &*reply.imageInfo, sizeof(TW_IMAGEINFO));
        break;
    default:
        break;
    }
}

}  // namespace

std::string ToString(const Triplet& triplet) {
    // The longest text, with eight digits for the DG and four each for DAT and MSG, is 39
    // characters plus the terminator.
    char text[48];
    std::snprintf(text, sizeof text, "DG 0x%x / DAT 0x%04x / MSG 0x%04x", static_cast<unsigned>(triplet.dg),
                  static_cast<unsigned>(triplet.dat), static_cast<unsigned>(triplet.msg));
    return text;
}

void PrintTo(const Triplet& triplet, std::ostream* out) { *out << ToString(triplet); }

std::vector<unsigned char> OneValue(TW_UINT16 itemType, TW_UINT32 item) {
    TW_ONEVALUE value{};
    value.ItemType = itemType;
    value.Item = item;
    return BytesOf<TW_ONEVALUE>(&value);
}

void AnswerNext(Reply reply) { script().inSequence.push_back(std::move(reply)); }

void AnswerNext(Triplet triplet, Reply reply) {
    script().perTriplet.push_back({triplet, std::move(reply)});
}

void AnswerAlways(Triplet triplet, Reply reply) {
    // Inserted at the front because NextReply takes the first match: a later standing reply for
    // the same triplet replaces an earlier one in effect.
    script().always.insert(script().always.begin(), {triplet, std::move(reply)});
}

// This is the live record, not a copy: later calls extend it and may move its elements, so don't
// hold a reference to one element across them.
const std::vector<Call>& Calls() { return record(); }

std::vector<Triplet> Triplets() { return TripletsSince(0); }

std::vector<Call> CallsSince(std::size_t first) {
    const std::vector<Call>& all = record();
    // The clamp keeps the start within the record: with 3 calls recorded, first = 5 becomes 3 and
    // gives an empty list instead of an iterator past the end.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
}

std::vector<Triplet> TripletsSince(std::size_t first) {
    std::vector<Triplet> triplets;
    for (const Call& call : CallsSince(first)) triplets.push_back(call.triplet);
    return triplets;
}

int Loads() { return loads; }
int Unloads() { return unloads; }

// A DLL still loaded at this point adds to the unload count later, without a matching load.
void Reset() {
    script() = Script{};
    record().clear();
    loads = 0;
    unloads = 0;
}

// The call is captured first, then the reply is chosen, recorded, and applied. The client's data
// must be copied before WriteBack changes it.
TW_UINT16 HandleCall(pTW_IDENTITY origin, pTW_IDENTITY destination, TW_UINT32 dg, TW_UINT16 dat,
                     TW_UINT16 msg, TW_MEMREF data) {
    Call call;
    call.triplet = Triplet{dg, dat, msg};
    call.originPointer = origin;
    if (origin != nullptr) std::memcpy(&call.origin, origin, sizeof(TW_IDENTITY));
    call.destinationPointer = destination;
    if (destination != nullptr) call.destination = *destination;
    call.dataPointer = data;
    RecordData(call, dat, data);

    // The reply is held by value and already taken off its queue, so a hook that re-enters the
    // manager gets the next one and may change the script freely.
    Reply reply = NextReply(call.triplet);
    call.returnCode = reply.returnCode;
    // Recorded before the hook runs, so that calls made from inside it come after this one.
    record().push_back(std::move(call));
    if (reply.during) reply.during();
    WriteBack(reply, dat, origin, data);
    // Runs last, so it sees the fields written above and can override them.
    if (reply.write && data != nullptr) reply.write(data);
    return reply.returnCode;
}

void NoteLoaded() { ++loads; }
void NoteUnloaded() { ++unloads; }

}  // namespace fakedsm
