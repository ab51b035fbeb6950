#include "tests/session/sample_session.h"

#include "twain/twain.h"

#include <utility>

namespace sessiontest {
namespace {

session::Call MakeCall(session::Triplet triplet, std::optional<session::Identity> destination, session::Record sent,
                       std::uint16_t returnCode, session::Record received) {
    session::Call call;
    call.triplet = triplet;
    call.origin = ClientIdentity();
    call.origin->id = 1;
    call.destination = std::move(destination);
    call.sent = std::move(sent);
    call.returned = true;
    call.returnCode = returnCode;
    call.received = std::move(received);
    return call;
}

session::Container OneValue(std::uint16_t itemType, session::Value value) {
    session::Container container;
    container.state = session::Container::State::Decoded;
    container.blockSize = 6;
    container.itemType = itemType;
    container.items = {std::move(value)};
    return container;
}

}  // namespace

session::Identity ClientIdentity() {
    session::Identity identity;
    identity.versionMajor = 1;
    identity.language = TWLG_ENGLISH_USA;
    identity.country = TWCY_USA;
    identity.versionInfo = "v1.0";
    identity.protocolMajor = 2;
    identity.protocolMinor = 1;
    identity.supportedGroups = DG_CONTROL | DG_IMAGE;
    identity.manufacturer = "Norvale Frontier Group";
    identity.productFamily = "Quillon Bench Tools";
    identity.productName = "Capture Probe Explorer";
    return identity;
}

session::Identity SourceIdentity() {
    session::Identity identity;
    identity.id = 2;
    identity.versionMajor = 3;
    identity.versionMinor = 7;
    identity.versionInfo = "3.7 build 1";
    identity.protocolMajor = 2;
    identity.protocolMinor = 4;
    identity.supportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
    identity.manufacturer = "Example Devices";
    identity.productFamily = "Flatbeds";
    // A source may fill the whole field, leaving no zero.
    identity.productName = "A product name of 34 characters!!!";
    return identity;
}

std::vector<std::uint8_t> SmallDib() {
    std::vector<std::uint8_t> dib(40 + 2 * 12, 0);
    const std::uint8_t header[] = {40, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 24};
    std::copy(std::begin(header), std::end(header), dib.begin());
    for (std::size_t i = 40; i < dib.size(); ++i) dib[i] = static_cast<std::uint8_t>(i * 7);
    return dib;
}

session::Header SampleHeader() {
    session::Header header;
    header.client = ClientIdentity();
    header.platform = "Windows";
    header.wordSize = 32;
    header.managerPath = "C:\\Windows\\TWAIN_32.DLL";
    header.date = "2024-05-01T09:30:00Z";
    return header;
}

std::vector<session::Call> SampleCalls() {
    using namespace session;
    const Identity source = SourceIdentity();
    std::vector<Call> calls;

    Call open = MakeCall({DG_CONTROL, DAT_PARENT, MSG_OPENDSM}, std::nullopt, ParentWindow{true}, TWRC_SUCCESS,
                         ParentWindow{true});
    open.originAfter = *open.origin;
    open.origin->id = 0;
    calls.push_back(open);

    Identity zero;
    calls.push_back(MakeCall({DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT}, std::nullopt, zero, TWRC_SUCCESS, source));
    calls.push_back(MakeCall({DG_CONTROL, DAT_IDENTITY, MSG_OPENDS}, std::nullopt, source, TWRC_SUCCESS, source));

    Capability set{CAP_XFERCOUNT, TWON_ONEVALUE, OneValue(TWTY_INT16, std::int64_t{1})};
    calls.push_back(MakeCall({DG_CONTROL, DAT_CAPABILITY, MSG_SET}, source, set, TWRC_FAILURE, set));
    calls.push_back(
        MakeCall({DG_CONTROL, DAT_STATUS, MSG_GET}, source, Status{}, TWRC_SUCCESS, Status{TWCC_BADVALUE, 0}));

    Capability query{CAP_XFERCOUNT, TWON_DONTCARE16, Container{}};
    Capability answer{CAP_XFERCOUNT, TWON_ENUMERATION, {}};
    answer.container.state = Container::State::Decoded;
    answer.container.blockSize = 20;
    answer.container.itemType = TWTY_INT16;
    answer.container.items = {std::int64_t{-1}, std::int64_t{1}, std::int64_t{2}};
    answer.container.currentIndex = 1;
    answer.container.defaultIndex = 0;
    calls.push_back(MakeCall({DG_CONTROL, DAT_CAPABILITY, MSG_GET}, source, query, TWRC_SUCCESS, answer));

    Capability odd{ICAP_XRESOLUTION, TWON_RANGE, {}};
    odd.container.state = Container::State::Undecoded;
    odd.container.blockSize = 9;
    odd.container.bytes = {7, 0, 1, 2, 3, 4, 5, 6, 7};
    Capability frame{ICAP_XRESOLUTION, TWON_ONEVALUE,
                     OneValue(TWTY_FRAME, Frame{{0, 0}, {0, 0}, {8, 32768}, {11, 0}})};
    calls.push_back(MakeCall({DG_CONTROL, DAT_CAPABILITY, MSG_GET}, source, odd, TWRC_SUCCESS, frame));

    // Enabling runs the source's modal loop, in which the client routes a message.
    Call enable = MakeCall({DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS}, source, UserInterface{1, 0, true},
                           TWRC_SUCCESS, UserInterface{1, 0, true});
    calls.push_back(enable);
    Event routed{WindowMessage{true, 0x8001, 5, -7}, MSG_NULL};
    Call nested = MakeCall({DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT}, source, routed, TWRC_DSEVENT, routed);
    nested.depth = 1;
    nested.unclaimedBefore = 4;
    calls.push_back(nested);

    Event ready = routed;
    ready.twMessage = MSG_XFERREADY;
    Call signal = MakeCall({DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT}, source, routed, TWRC_DSEVENT, ready);
    signal.unclaimedBefore = 12;
    calls.push_back(signal);

    ImageInfo info;
    info.xResolution = {100, 0};
    info.yResolution = {100, 0};
    info.imageWidth = 3;
    info.imageLength = 2;
    info.samplesPerPixel = 3;
    info.bitsPerSample[0] = info.bitsPerSample[1] = info.bitsPerSample[2] = 8;
    info.bitsPerPixel = 24;
    info.pixelType = TWPT_RGB;
    calls.push_back(MakeCall({DG_IMAGE, DAT_IMAGEINFO, MSG_GET}, source, ImageInfo{}, TWRC_SUCCESS, info));

    Call transfer = MakeCall({DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET}, source, TransferHandle{false},
                             TWRC_XFERDONE, TransferHandle{true});
    transfer.page = Page{Page::Kind::Dib, SmallDib(), static_cast<std::uint32_t>(SmallDib().size()), 0};
    calls.push_back(transfer);
    calls.push_back(MakeCall({DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER}, source, PendingTransfers{},
                             TWRC_SUCCESS, PendingTransfers{1, 0}));
    calls.push_back(MakeCall({DG_IMAGE, DAT_IMAGEINFO, MSG_GET}, source, ImageInfo{}, TWRC_SUCCESS, info));
    Call bitmap = MakeCall({DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET}, source, TransferHandle{false},
                           TWRC_XFERDONE, TransferHandle{true});
    bitmap.page = Page{Page::Kind::Unlockable, {}, 0, 7};
    calls.push_back(bitmap);
    calls.push_back(MakeCall({DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER}, source, PendingTransfers{},
                             TWRC_SUCCESS, PendingTransfers{0, 0}));

    Event close = routed;
    close.twMessage = MSG_CLOSEDSREQ;
    calls.push_back(MakeCall({DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT}, source, routed, TWRC_DSEVENT, close));
    calls.push_back(MakeCall({DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS}, source, UserInterface{},
                             TWRC_SUCCESS, UserInterface{}));
    calls.push_back(MakeCall({DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS}, std::nullopt, source, TWRC_SUCCESS, source));
    calls.push_back(MakeCall({DG_CONTROL, 0x0042, MSG_GET}, source, NotDecoded{}, TWRC_FAILURE, NotDecoded{}));
    calls.push_back(MakeCall({DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM}, std::nullopt, ParentWindow{true},
                             TWRC_SUCCESS, ParentWindow{true}));

    for (std::size_t i = 0; i < calls.size(); ++i) {
        calls[i].number = static_cast<std::uint32_t>(i + 1);
        calls[i].startNanoseconds = 1000 + 250 * i;
        calls[i].endNanoseconds = calls[i].startNanoseconds + 100;
    }
    return calls;
}

std::vector<std::uint8_t> SampleBytes(std::uint32_t unclaimedAfter) {
    session::Writer writer;
    writer.WriteHeader(SampleHeader());
    // A call returns once every call started after it, deeper, has returned.
    const std::vector<session::Call> calls = SampleCalls();
    std::vector<const session::Call*> running;
    for (const session::Call& call : calls) {
        while (!running.empty() && running.back()->depth >= call.depth) {
            writer.WriteCallReturn(*running.back());
            running.pop_back();
        }
        writer.WriteCallStart(call);
        running.push_back(&call);
    }
    for (; !running.empty(); running.pop_back()) writer.WriteCallReturn(*running.back());
    writer.WriteEnd(unclaimedAfter);
    return writer.Bytes();
}

}  // namespace sessiontest
