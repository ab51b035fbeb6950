/*
 * Builds two made-up TWAIN sessions as fixed data and serialises them into recordings. Each call
 * starts in one helper, which fills in the client as origin and marks the call as returned; the
 * list builders then adjust single fields such as depth, page or the unclaimed message count.
 * Numbers and times are assigned in a last pass over the finished list, so calls can be added or
 * moved without renumbering. The byte builders write header, calls and end, in that order. The
 * records depend on no clock, device or shared state.
 */
#include "tests/session/sample_session.h"

#include "protocol/twain.h"

#include <utility>

namespace sessiontest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes a completed call from the client. A nullopt destination marks a call to the manager itself
// instead of a source. Number, times, depth, page and unclaimedBefore keep their defaults here,
// and the caller sets those it needs.
session::Call MakeCall(session::Triplet triplet, std::optional<session::Identity> destination, session::Record sent,
                       std::uint16_t returnCode, session::Record received) {
    session::Call call;
    call.triplet = triplet;
    call.origin = ClientIdentity();
    // ClientIdentity leaves the id at its default; within a call the client has id 1, distinct
    // from the source's 2.
    call.origin->id = 1;
    call.destination = std::move(destination);
    call.sent = std::move(sent);
    call.returned = true;
    call.returnCode = returnCode;
    call.received = std::move(received);
    return call;
}

// Wraps one value as a decoded container. The block size of 6 is a two-byte item type plus a
// four-byte item, as for an int16.
session::Container OneValue(std::uint16_t itemType, session::Value value) {
    session::Container container;
    container.state = session::Container::State::Decoded;
    container.blockSize = 6;
    container.itemType = itemType;
    container.items = {std::move(value)};
    return container;
}

}  // namespace

// Carries no id of its own: MakeCall adds one, while SampleHeader uses the identity as it is.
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

// The id is already set, so this serves both as a call's destination and as the record that
// selecting a source returns.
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
    // Three pixels of three bytes make 9 bytes a row, padded to 12 because DIB rows end on a
    // four-byte boundary. With the 40-byte header, two rows give 64 bytes.
    std::vector<std::uint8_t> dib(40 + 2 * 12, 0);
    // Only the first 21 header bytes are spelled out; the other 19 keep the zeros the vector was
    // filled with.
    const std::uint8_t header[] = {40, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 24};
    std::copy(std::begin(header), std::end(header), dib.begin());
    // The pattern covers the padding as well as the pixels and wraps at 256: offset 40 gives 280,
    // stored as 24. Neighbouring bytes differ, so a shifted copy shows.
    for (std::size_t i = 40; i < dib.size(); ++i) dib[i] = static_cast<std::uint8_t>(i * 7);
    return dib;
}

session::Header SampleHeader() {
    session::Header header;
    header.client = ClientIdentity();
    header.platform = "Windows";
    header.wordSize = 32;
    header.managerPath = "C:\\Windows\\TWAIN_32.DLL";
    // A fixed date keeps the header the same from run to run.
    header.date = "2024-05-01T09:30:00Z";
    return header;
}

std::vector<session::Call> SampleCalls() {
    using namespace session;
    const Identity source = SourceIdentity();
    std::vector<Call> calls;

    Call open = MakeCall({DG_CONTROL, DAT_PARENT, MSG_OPENDSM}, std::nullopt, ParentWindow{true}, TWRC_SUCCESS,
                         ParentWindow{true});
    // Opening the manager gives the client its id. The identity after the call is copied first,
    // with id 1, and only then is the one before it set to 0; in the other order both would hold
    // 0.
    open.originAfter = *open.origin;
    open.origin->id = 0;
    calls.push_back(open);

    Identity zero;
    // Selecting sends an empty identity and gets the source's back, while opening sends the
    // source's and gets the same one back.
    calls.push_back(MakeCall({DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT}, std::nullopt, zero, TWRC_SUCCESS, source));
    calls.push_back(MakeCall({DG_CONTROL, DAT_IDENTITY, MSG_OPENDS}, std::nullopt, source, TWRC_SUCCESS, source));

    Capability set{CAP_XFERCOUNT, TWON_ONEVALUE, OneValue(TWTY_INT16, std::int64_t{1})};
    // A refused request: the set fails, and the status call right after it fetches the reason,
    // TWCC_BADVALUE. The two belong together in this order.
    calls.push_back(MakeCall({DG_CONTROL, DAT_CAPABILITY, MSG_SET}, source, set, TWRC_FAILURE, set));
    calls.push_back(
        MakeCall({DG_CONTROL, DAT_STATUS, MSG_GET}, source, Status{}, TWRC_SUCCESS, Status{TWCC_BADVALUE, 0}));

    // A query sends no container, only TWON_DONTCARE16 as its type; the answer names the type that
    // came back.
    Capability query{CAP_XFERCOUNT, TWON_DONTCARE16, Container{}};
    Capability answer{CAP_XFERCOUNT, TWON_ENUMERATION, {}};
    answer.container.state = Container::State::Decoded;
    // A two-byte item type, three four-byte fields and three two-byte items: 2 + 12 + 6 = 20.
    answer.container.blockSize = 20;
    answer.container.itemType = TWTY_INT16;
    answer.container.items = {std::int64_t{-1}, std::int64_t{1}, std::int64_t{2}};
    // These are indices, not values: the current value is 1 and the default is -1.
    answer.container.currentIndex = 1;
    answer.container.defaultIndex = 0;
    calls.push_back(MakeCall({DG_CONTROL, DAT_CAPABILITY, MSG_GET}, source, query, TWRC_SUCCESS, answer));

    Capability odd{ICAP_XRESOLUTION, TWON_RANGE, {}};
    // An undecoded container keeps raw bytes in place of items. A range needs a two-byte item type
    // and five four-byte fields, 22 bytes in all, so these nine cannot hold one.
    odd.container.state = Container::State::Undecoded;
    odd.container.blockSize = 9;
    odd.container.bytes = {7, 0, 1, 2, 3, 4, 5, 6, 7};
    // A Fix32 is a whole part and a fraction in 65536ths, so {8, 32768} is 8.5 and the frame
    // measures 8.5 by 11.
    Capability frame{ICAP_XRESOLUTION, TWON_ONEVALUE,
                     OneValue(TWTY_FRAME, Frame{{0, 0}, {0, 0}, {8, 32768}, {11, 0}})};
    calls.push_back(MakeCall({DG_CONTROL, DAT_CAPABILITY, MSG_GET}, source, odd, TWRC_SUCCESS, frame));

    // Enabling runs the source's modal loop, in which the client routes a message.
    Call enable = MakeCall({DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS}, source, UserInterface{1, 0, true},
                           TWRC_SUCCESS, UserInterface{1, 0, true});
    calls.push_back(enable);
    // One window message serves every event call here. It is sent with MSG_NULL each time, and
    // only twMessage in the reply varies.
    Event routed{WindowMessage{true, 0x8001, 5, -7}, MSG_NULL};
    Call nested = MakeCall({DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT}, source, routed, TWRC_DSEVENT, routed);
    // Depth 1 puts this call inside the enabling call that precedes it in the list. Depth shows
    // the nesting, not the times assigned at the end.
    nested.depth = 1;
    nested.unclaimedBefore = 4;
    calls.push_back(nested);

    Event ready = routed;
    ready.twMessage = MSG_XFERREADY;
    Call signal = MakeCall({DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT}, source, routed, TWRC_DSEVENT, ready);
    signal.unclaimedBefore = 12;
    calls.push_back(signal);

    // Agrees with SmallDib: 3 by 2 pixels, with three samples of 8 bits making 24 bits a pixel.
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
    // The transfer record says only whether there was a handle; the image bytes travel in the
    // page, with their size, 64, beside them.
    transfer.page = Page{Page::Kind::Dib, SmallDib(), static_cast<std::uint32_t>(SmallDib().size()), 0, {}};
    calls.push_back(transfer);
    // A count of 1 means another image is waiting, so a second info and transfer follow. The later
    // count of 0 ends the run.
    calls.push_back(MakeCall({DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER}, source, PendingTransfers{},
                             TWRC_SUCCESS, PendingTransfers{1, 0}));
    calls.push_back(MakeCall({DG_IMAGE, DAT_IMAGEINFO, MSG_GET}, source, ImageInfo{}, TWRC_SUCCESS, info));
    Call bitmap = MakeCall({DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET}, source, TransferHandle{false},
                           TWRC_XFERDONE, TransferHandle{true});
    // A page that could not be locked has no bytes and a block size of 0.
    bitmap.page = Page{Page::Kind::Unlockable, {}, 0, 7, {}};
    calls.push_back(bitmap);
    calls.push_back(MakeCall({DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER}, source, PendingTransfers{},
                             TWRC_SUCCESS, PendingTransfers{0, 0}));

    Event close = routed;
    close.twMessage = MSG_CLOSEDSREQ;
    calls.push_back(MakeCall({DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT}, source, routed, TWRC_DSEVENT, close));
    calls.push_back(MakeCall({DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS}, source, UserInterface{},
                             TWRC_SUCCESS, UserInterface{}));
    calls.push_back(MakeCall({DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS}, std::nullopt, source, TWRC_SUCCESS, source));
    // A data type without a record of its own: both sides are NotDecoded, and the triplet and
    // return code still tell what happened.
    calls.push_back(MakeCall({DG_CONTROL, 0x0042, MSG_GET}, source, NotDecoded{}, TWRC_FAILURE, NotDecoded{}));
    calls.push_back(MakeCall({DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM}, std::nullopt, ParentWindow{true},
                             TWRC_SUCCESS, ParentWindow{true}));

    // Numbers start at 1. Calls start 250 ns apart and last 100 ns: the first runs from 1000 to
    // 1100, the second from 1250 to 1350.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        calls[i].number = static_cast<std::uint32_t>(i + 1);
        calls[i].startNanoseconds = 1000 + 250 * i;
        calls[i].endNanoseconds = calls[i].startNanoseconds + 100;
    }
    return calls;
}

std::vector<session::Call> TransferCalls() {
    using namespace session;
    const Identity source = SourceIdentity();
    std::vector<Call> calls;
    // Returns a reference so that a page can be attached. The next push_back may reallocate the
    // vector and leave it dangling, so use it before adding another call.
    auto call = [&](Triplet triplet, Record sent, std::uint16_t rc, Record received) -> Call& {
        calls.push_back(MakeCall(triplet, source, std::move(sent), rc, std::move(received)));
        return calls.back();
    };
    // Fits only messages that send no container; the MSG_SET further down has one to send and goes
    // through call directly.
    auto capability = [&](std::uint16_t msg, std::uint16_t cap, std::uint16_t conType, Container container) {
        call({DG_CONTROL, DAT_CAPABILITY, msg}, Capability{cap, TWON_DONTCARE16, {}}, TWRC_SUCCESS,
             Capability{cap, conType, std::move(container)});
    };
    auto decoded = [](std::uint16_t itemType, std::vector<Value> items, std::uint32_t current = 0,
                      std::uint32_t defaultIndex = 0) {
        Container c;
        c.state = Container::State::Decoded;
        // A flat 64 for each container made here, not worked out from its items.
        c.blockSize = 64;
        c.itemType = itemType;
        c.items = std::move(items);
        c.currentIndex = current;
        c.defaultIndex = defaultIndex;
        return c;
    };

    capability(MSG_GET, CAP_SUPPORTEDCAPS, TWON_ARRAY,
               decoded(TWTY_UINT16, {std::int64_t{CAP_XFERCOUNT}, std::int64_t{ICAP_XFERMECH}, std::int64_t{ICAP_PIXELTYPE}}));
    capability(MSG_QUERYSUPPORT, ICAP_XFERMECH, TWON_ONEVALUE,
               decoded(TWTY_INT32, {std::int64_t{TWQC_GET | TWQC_SET | TWQC_GETDEFAULT | TWQC_GETCURRENT | TWQC_RESET}}));
    capability(MSG_GET, ICAP_XFERMECH, TWON_ENUMERATION,
               decoded(TWTY_UINT16, {std::int64_t{TWSX_NATIVE}, std::int64_t{TWSX_FILE}, std::int64_t{TWSX_MEMORY}}, 0, 0));
    // Range items stand in TWAIN's field order: minimum 50, maximum 1200, step 0.5, default 100,
    // current 150.
    capability(MSG_GETCURRENT, ICAP_XRESOLUTION, TWON_RANGE,
               decoded(TWTY_FIX32, {Fix32{50, 0}, Fix32{1200, 0}, Fix32{0, 0x8000}, Fix32{100, 0}, Fix32{150, 0}}));
    // Current index 1 picks the second frame and default index 0 the first.
    capability(MSG_GETDEFAULT, ICAP_FRAMES, TWON_ENUMERATION,
               decoded(TWTY_FRAME, {Frame{{0, 0}, {0, 0}, {8, 0x8000}, {11, 0}}, Frame{{1, 0}, {1, 0}, {2, 0}, {2, 0}}}, 1, 0));
    capability(MSG_RESET, CAP_AUTHOR, TWON_ONEVALUE, decoded(TWTY_STR128, {std::string("The bench")}));
    // TWAIN leaves capability numbers from 0x8000 up to the source, so this one has no named
    // constant.
    capability(MSG_GET, 0x8001, TWON_ARRAY, decoded(TWTY_STR32, {std::string("one"), std::string("two")}));
    call({DG_CONTROL, DAT_CAPABILITY, MSG_RESETALL}, Capability{CAP_SUPPORTEDCAPS, TWON_DONTCARE16, {}}, TWRC_SUCCESS,
         Capability{CAP_SUPPORTEDCAPS, TWON_DONTCARE16, {}});
    Capability memory{ICAP_XFERMECH, TWON_ONEVALUE, OneValue(TWTY_UINT16, std::int64_t{TWSX_MEMORY})};
    call({DG_CONTROL, DAT_CAPABILITY, MSG_SET}, memory, TWRC_SUCCESS, memory);

    ImageLayout layout{Frame{{0, 0}, {0, 0}, {8, 0x8000}, {11, 0}}, 1, 1, 1};
    call({DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET}, ImageLayout{}, TWRC_SUCCESS, layout);
    call({DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET}, layout, TWRC_CHECKSTATUS, layout);
    Palette8 palette;
    palette.numColors = 2;
    palette.paletteType = TWPA_RGB;
    palette.colors[0] = {0, 0, 0, 0};
    // An index followed by three channels. Entries from numColors on keep their defaults.
    palette.colors[1] = {1, 255, 128, 0};
    call({DG_IMAGE, DAT_PALETTE8, MSG_GET}, Palette8{}, TWRC_SUCCESS, palette);

    ImageInfo info;
    info.xResolution = {100, 0};
    info.yResolution = {100, 0};
    info.imageWidth = 3;
    info.imageLength = 2;
    info.samplesPerPixel = 3;
    info.bitsPerSample[0] = info.bitsPerSample[1] = info.bitsPerSample[2] = 8;
    info.bitsPerPixel = 24;
    info.pixelType = TWPT_RGB;
    call({DG_IMAGE, DAT_IMAGEINFO, MSG_GET}, ImageInfo{}, TWRC_SUCCESS, info);
    // Smallest, largest and preferred buffer sizes: 9 is one row of three RGB pixels, and 12 is
    // the length of the buffer used below.
    call({DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET}, SetupMemoryTransfer{}, TWRC_SUCCESS, SetupMemoryTransfer{9, 64, 12});

    // Two strips of one row each: RGB, 9 bytes of a 12-byte buffer.
    MemoryTransfer buffer;
    buffer.memoryFlags = TWMF_APPOWNS | TWMF_POINTER;
    buffer.memoryLength = 12;
    buffer.memorySet = true;
    for (std::uint32_t row = 0; row < 2; ++row) {
        MemoryTransfer strip = buffer;
        strip.bytesPerRow = 9;
        strip.columns = 3;
        strip.rows = 1;
        strip.yOffset = row;
        strip.bytesWritten = 9;
        // TWRC_XFERDONE marks the last strip; the one before it returns TWRC_SUCCESS.
        Call& got = call({DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET}, buffer, row == 0 ? TWRC_SUCCESS : TWRC_XFERDONE, strip);
        Page bytes{Page::Kind::Strip, {}, 9, 0, {}};
        // Row 0 holds 0 to 8 and row 1 holds 16 to 24, so strips in the wrong order can be told
        // apart.
        for (std::uint8_t i = 0; i < 9; ++i) bytes.dib.push_back(static_cast<std::uint8_t>(16 * row + i));
        got.page = bytes;
    }
    call({DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER}, PendingTransfers{}, TWRC_SUCCESS, PendingTransfers{1, 0});

    call({DG_IMAGE, DAT_IMAGEINFO, MSG_GET}, ImageInfo{}, TWRC_SUCCESS, info);
    MemoryTransfer overrun = buffer;
    overrun.bytesPerRow = 9;
    overrun.columns = 3;
    overrun.rows = 2;
    // Two rows of 9 claim 18 bytes of a 12-byte buffer, so the page holds just 12.
    overrun.bytesWritten = 18;
    call({DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET}, buffer, TWRC_SUCCESS, overrun).page =
        Page{Page::Kind::Strip, Bytes(12, 0x5A), 12, 0, {}};
    MemoryTransfer lost = buffer;
    lost.memorySet = false;
    // With no buffer to read, the page carries the reason, worded as DecodeStrip words it for a
    // null buffer.
    call({DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET}, buffer, TWRC_XFERDONE, lost).page =
        Page{Page::Kind::NotRead, {}, 0, 0, "Memory.TheMem is null"};
    call({DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER}, PendingTransfers{}, TWRC_SUCCESS, PendingTransfers{1, 0});

    SetupFileTransfer file{"C:\\Scans\\scan_000003.bmp", TWFF_BMP, 0};
    call({DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET}, file, TWRC_SUCCESS, file);
    call({DG_IMAGE, DAT_IMAGEINFO, MSG_GET}, ImageInfo{}, TWRC_SUCCESS, info);
    // The two letters are followed directly by the 64 bytes of SmallDib, 66 in all.
    Bytes bmp{'B', 'M'};
    for (std::uint8_t b : SmallDib()) bmp.push_back(b);
    // A file transfer has no record of its own, so the result sits in the page. Its last field is
    // the path when the file was read and the reason when it was not.
    call({DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET}, NoData{}, TWRC_XFERDONE, NoData{}).page =
        Page{Page::Kind::File, bmp, static_cast<std::uint32_t>(bmp.size()), 0, file.fileName};
    call({DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER}, PendingTransfers{}, TWRC_SUCCESS, PendingTransfers{1, 0});
    call({DG_IMAGE, DAT_IMAGEINFO, MSG_GET}, ImageInfo{}, TWRC_SUCCESS, info);
    call({DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET}, NoData{}, TWRC_XFERDONE, NoData{}).page =
        Page{Page::Kind::NotRead, {}, 0, 0, "\"C:\\Scans\\scan_000003.bmp\" could not be opened: No such file"};
    call({DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER}, PendingTransfers{}, TWRC_SUCCESS, PendingTransfers{0, 0});

    // Numbered as in SampleCalls but timed differently: the first call runs from 2000 to 2050, the
    // second from 2300 to 2350.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        calls[i].number = static_cast<std::uint32_t>(i + 1);
        calls[i].startNanoseconds = 2000 + 300 * i;
        calls[i].endNanoseconds = calls[i].startNanoseconds + 50;
    }
    return calls;
}

std::vector<std::uint8_t> TransferBytes() {
    session::Writer writer;
    writer.WriteHeader(SampleHeader());
    writer.WriteCalls(TransferCalls());
    writer.WriteEnd(0);
    return writer.Bytes();
}

// unclaimedAfter goes into the end record because messages after the last call have no later call
// whose unclaimedBefore could count them.
std::vector<std::uint8_t> SampleBytes(std::uint32_t unclaimedAfter) {
    session::Writer writer;
    writer.WriteHeader(SampleHeader());
    writer.WriteCalls(SampleCalls());
    writer.WriteEnd(unclaimedAfter);
    return writer.Bytes();
}

}  // namespace sessiontest
