// The first difference of two records or calls, named as a reader of TWAIN names the field.
#include "session/compare.h"
#include "tests/session/sample_session.h"
#include "protocol/twain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <vector>

namespace {

using session::Difference;

// CAP_XFERCOUNT as a decoded container. The block size is the packed TW_ONEVALUE: two bytes of
// item type and four of item, six in all. The item is kept as a 64-bit integer although its TWAIN
// type is TWTY_INT16.
session::Capability OneValue(std::int64_t count) {
    session::Capability capability{CAP_XFERCOUNT, TWON_ONEVALUE, {}};
    capability.container.state = session::Container::State::Decoded;
    capability.container.blockSize = 6;
    capability.container.itemType = TWTY_INT16;
    capability.container.items = {count};
    return capability;
}

// The five items stand in TW_RANGE's order: minimum, maximum, step, default, current. The fraction
// 0x8000 is half of 65536, so Range(300) has the current value 300.5. The whole part is narrowed
// to 16 bits, so current must lie between -32768 and 32767.
session::Capability Range(std::int64_t current) {
    session::Capability capability{ICAP_XRESOLUTION, TWON_RANGE, {}};
    capability.container.state = session::Container::State::Decoded;
    capability.container.itemType = TWTY_FIX32;
    capability.container.items = {session::Fix32{75, 0}, session::Fix32{600, 0}, session::Fix32{1, 0},
                                  session::Fix32{300, 0}, session::Fix32{static_cast<std::int16_t>(current), 0x8000}};
    return capability;
}

// Colour count 256 keeps the changed entry inside the palette's range. PaletteWith(3, 7) against
// PaletteWith(3, 9) must be named as Colors[3].Channel2 with 7 and 9, so the index in the name
// counts from 0.
session::Palette8 PaletteWith(std::size_t entry, std::uint8_t green) {
    session::Palette8 palette;
    palette.numColors = 256;
    palette.colors[entry].channel2 = green;
    return palette;
}

// One pair of records and the answer expected for it. std::nullopt means that the two count as
// equal. The name becomes part of the gtest name, so it must be unique and hold letters, digits
// and underscores alone.
struct RecordCase {
    const char* name;
    session::Record first;
    session::Record second;
    std::optional<Difference> expected;
};

// Named by its case, so that CTest's names hold no bytes of the record (pointers among them).
void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

class RecordDifference : public ::testing::TestWithParam<RecordCase> {};

// Compares the whole optional, so the field's name and both texts must match exactly. The order of
// the arguments matters too: the first record's value has to come out first.
TEST_P(RecordDifference, NamesTheFirstFieldAndBothValues) {
    EXPECT_EQ(session::FirstDifference(GetParam().first, GetParam().second), GetParam().expected);
}

// Works on its own copy, taken by value, so the two sides of a case differ in the block size
// alone: 6 against 16 in the one case that uses it.
session::Capability Resized(session::Capability capability, std::uint32_t blockSize) {
    capability.container.blockSize = blockSize;
    return capability;
}

// A container kept as raw bytes because it was not decoded. Capability and container type match
// OneValue's, so a difference can come from the bytes alone. Two such containers are told apart by
// length first, then by the first byte that differs, with its index counted from 0.
session::Capability Undecoded(std::vector<std::uint8_t> bytes) {
    session::Capability capability{CAP_XFERCOUNT, TWON_ONEVALUE, {}};
    capability.container.state = session::Container::State::Undecoded;
    capability.container.bytes = std::move(bytes);
    return capability;
}

// Resets the container to its default state and keeps the capability and container type. The
// comparison must then report the missing container itself, as null against values, and not the
// items that went with it.
session::Capability WithoutContainer(session::Capability capability) {
    capability.container = {};
    return capability;
}

// Several pairs differ in more than one place and so fix the order of comparison: OneValue(1) and
// Range(300) have other container types and items as well, yet Cap is what must be named. Records
// of different kinds are told apart by kind before any field. In the Layout case the fraction
// 0x8000 makes the right edge 8.5 against 8, and the whole frame is shown as one value.
INSTANTIATE_TEST_SUITE_P(
    Session, RecordDifference,
    ::testing::Values(
        RecordCase{"Same", OneValue(1), OneValue(1), std::nullopt},
        // Systems round blocks up differently: the values are what counts.
        RecordCase{"BlockSizeIgnored", OneValue(1), Resized(OneValue(1), 16), std::nullopt},
        RecordCase{"OneValueByTheCapabilityAlone", OneValue(1), OneValue(2), Difference{"CAP_XFERCOUNT", "1", "2"}},
        RecordCase{"RangeByItsPart", Range(300), Range(200),
                   Difference{"ICAP_XRESOLUTION CurrentValue", "300.5", "200.5"}},
        RecordCase{"Capability", OneValue(1), Range(300), Difference{"Cap", "CAP_XFERCOUNT", "ICAP_XRESOLUTION"}},
        // Blocks the client made itself may be of any size: the longer one is not read past the other.
        RecordCase{"UndecodedBySize", Undecoded({1, 2, 3, 4}), Undecoded({1, 2}),
                   Difference{"CAP_XFERCOUNT container", "4 bytes", "2 bytes"}},
        RecordCase{"UndecodedByByte", Undecoded({1, 2, 3}), Undecoded({1, 9, 3}),
                   Difference{"CAP_XFERCOUNT container byte 1", "0x2", "0x9"}},
        RecordCase{"NoContainer", WithoutContainer(OneValue(1)), OneValue(1),
                   Difference{"CAP_XFERCOUNT hContainer", "null", "values"}},
        RecordCase{"UserInterface", session::UserInterface{1, 0, true}, session::UserInterface{0, 0, true},
                   Difference{"ShowUI", "1", "0"}},
        RecordCase{"Event", session::Event{std::nullopt, MSG_XFERREADY}, session::Event{std::nullopt, MSG_CLOSEDSREQ},
                   Difference{"TWMessage", "MSG_XFERREADY", "MSG_CLOSEDSREQ"}},
        RecordCase{"KindOfRecord", session::NoData{}, session::PendingTransfers{},
                   Difference{"data", "no data", "pending transfers"}},
        RecordCase{"Strip", session::MemoryTransfer{0, 9, 3, 1, 0, 0, 9, TWMF_APPOWNS | TWMF_POINTER, 12, true},
                   session::MemoryTransfer{0, 9, 3, 1, 0, 0, 18, TWMF_APPOWNS | TWMF_POINTER, 12, true},
                   Difference{"BytesWritten", "9", "18"}},
        RecordCase{"FileName", session::SetupFileTransfer{"scan_000001.bmp", TWFF_BMP, 0},
                   session::SetupFileTransfer{"scan_000002.bmp", TWFF_BMP, 0},
                   Difference{"FileName", "\"scan_000001.bmp\"", "\"scan_000002.bmp\""}},
        RecordCase{"Layout", session::ImageLayout{{{0, 0}, {0, 0}, {8, 0x8000}, {11, 0}}, 1, 1, 1},
                   session::ImageLayout{{{0, 0}, {0, 0}, {8, 0}, {11, 0}}, 1, 1, 1},
                   Difference{"Frame", "(0, 0, 8.5, 11)", "(0, 0, 8, 11)"}},
        RecordCase{"PaletteEntry", PaletteWith(3, 7), PaletteWith(3, 9), Difference{"Colors[3].Channel2", "7", "9"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Shifts the number and both times of a copy of each sample call, by a different amount for each
// field, and expects no difference. Two recordings of the same run differ in these fields anyway,
// so comparing them would hide the real differences.
TEST(CallDifference, TimesAndNumbersAreNeverCompared) {
    for (const session::Call& call : sessiontest::SampleCalls()) {
        session::Call later = call;
        later.number += 100;
        later.startNanoseconds += 12345;
        later.endNanoseconds += 67890;
        EXPECT_EQ(session::FirstDifference(call, later), std::nullopt) << call.number;
    }
}

// Lower-case hex without leading zeros, the form in which the comparison shows bytes and group
// masks: 9 gives 0x9. The longest text for a 32-bit value has ten characters and a terminator,
// which fits the buffer.
std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

TEST(CallDifference, NamesWhichSideOfTheCallDiffers) {
    // Must outlive the cases below: the iterator and the reference called base both point into
    // this vector.
    const std::vector<session::Call> calls = sessiontest::SampleCalls();
    // The first call with a page serves as the base, since one of the changes needs page bytes to
    // alter. The expected texts also fix what it is: a native transfer that returned
    // TWRC_XFERDONE.
    const auto withPage = std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call.page.has_value(); });
    ASSERT_NE(withPage, calls.end());
    const session::Call& base = *withPage;

    // Each entry changes one part of the call and gives the name and texts that must come out.
    // Expected values are taken from the base where the sample decides them. XOR with 0xff flips
    // all eight bits, so the byte is sure to differ whatever it was. The last entry shows that
    // FirstDifference does compare the unclaimed messages, although the diff command passes over
    // them.
    const std::pair<std::function<void(session::Call&)>, Difference> cases[] = {
        {[](auto& call) { call.triplet.msg = MSG_RESET; },
         {"triplet", "DG_IMAGE/DAT_IMAGENATIVEXFER/MSG_GET", "DG_IMAGE/DAT_IMAGENATIVEXFER/MSG_RESET"}},
        {[](auto& call) { call.returnCode = TWRC_CANCEL; }, {"return code", "TWRC_XFERDONE", "TWRC_CANCEL"}},
        {[](auto& call) { call.destination->productName = "Other"; },
         {"destination ProductName", "\"" + base.destination->productName + "\"", "\"Other\""}},
        {[](auto& call) { call.page->dib[7] ^= 0xff; },
         {"page byte 7", Hex(base.page->dib[7]), Hex(base.page->dib[7] ^ 0xff)}},
        {[](auto& call) { call.unclaimedBefore += 1; },
         {"unclaimed messages before", std::to_string(base.unclaimedBefore), std::to_string(base.unclaimedBefore + 1)}},
    };
    for (const auto& [change, expected] : cases) {
        // A fresh copy for each entry, so that changes don't add up and an earlier difference
        // can't mask the one under test.
        session::Call changed = base;
        change(changed);
        const std::optional<Difference> found = session::FirstDifference(base, changed);
        // Stops here when nothing was found, because the lines below read through the optional.
        // The three parts are then checked one by one, so that a failure shows which of them is
        // wrong.
        ASSERT_TRUE(found.has_value()) << expected.field;
        EXPECT_EQ(found->field, expected.field);
        EXPECT_EQ(found->first, expected.first);
        EXPECT_EQ(found->second, expected.second);
    }
}

// One manager numbers its parties in the order of its own list, and writes the application's
// identity back at MSG_OPENDSM or not; none of that is the client's or the source's doing. What
// a source says of itself still counts, wherever its identity appears.
TEST(CallDifference, WhatTheManagerDecidesIsLeftOutWhatTheSourceReportsIsNot) {
    const std::vector<session::Call> calls = sessiontest::SampleCalls();
    // Finds the first sample call with this message, whatever its data argument type, and returns
    // a copy. The result of the search is read without a test for the end, so the sample has to
    // hold a call with each message asked for.
    const auto callOf = [&](std::uint16_t msg) {
        return *std::find_if(calls.begin(), calls.end(), [&](const auto& call) { return call.triplet.msg == msg; });
    };
    const session::Call open = callOf(MSG_OPENDSM);
    const session::Call select = callOf(MSG_USERSELECT);
    const session::Call openSource = callOf(MSG_OPENDS);
    // Needs a destination as well as the capability type, because the cases read and change
    // call.destination without testing it.
    const session::Call toSource = *std::find_if(calls.begin(), calls.end(), [](const auto& call) {
        return call.destination.has_value() && call.triplet.dat == DAT_CAPABILITY;
    });
    // Several cases write through originAfter, so the sample must hold an identity there before
    // they may run.
    ASSERT_TRUE(open.originAfter.has_value());
    // The return type is spelled out as a reference: a plain lambda would return a copy, and the
    // change would be lost. std::get throws when the call received something other than an
    // identity.
    const auto received = [](session::Call& call) -> session::Identity& {
        return std::get<session::Identity>(call.received);
    };

    // The base is held by reference, so the calls picked above must live as long as the table. The
    // loop changes a copy of it.
    struct Case {
        const char* what;
        const session::Call& base;
        std::function<void(session::Call&)> change;
        std::optional<Difference> expected;
    };
    // The first group must compare equal, the second must not. An identity written back that
    // differs from the one passed in by its Id alone counts as none. That is why the case that
    // adds DF_DSM2 expects "none" for the base, although the base does hold originAfter. Clearing
    // DF_DS2 turns the groups from 0x40000003 into 0x3.
    const Case cases[] = {
        {"the Id given at MSG_OPENDSM", open, [](auto& call) { call.originAfter->id = 7; }, std::nullopt},
        {"no identity written back at MSG_OPENDSM", open, [](auto& call) { call.originAfter.reset(); }, std::nullopt},
        {"an Id written back where the other wrote nothing", open,
         [](auto& call) {
             // Both changes are made together: the copy has no identity written back and no Id in
             // the origin either, and neither may count.
             call.originAfter.reset();
             call.origin->id = 0;
         },
         std::nullopt},
        {"the origin's Id", toSource, [](auto& call) { call.origin->id = 9; }, std::nullopt},
        {"the destination's Id", toSource, [](auto& call) { call.destination->id = 4; }, std::nullopt},
        {"the Id of the source the person chose", select, [&](auto& call) { received(call).id = 4; }, std::nullopt},
        {"the Id of the source opened", openSource,
         [&](auto& call) {
             // MSG_OPENDS carries the source's identity both ways, so the Id is changed in what
             // was sent and in what came back.
             std::get<session::Identity>(call.sent).id = 4;
             received(call).id = 4;
         },
         std::nullopt},
        {"a destination changed only in its Id", toSource,
         [](auto& call) {
             // Starts from the destination as it was passed, so that the Id is the one field in
             // which before and after differ.
             call.destinationAfter = call.destination;
             call.destinationAfter->id = 5;
         },
         std::nullopt},
        // What the source reports about itself.
        {"the chosen source's name", select, [&](auto& call) { received(call).productName = "Other"; },
         Difference{"received ProductName", "\"" + sessiontest::SourceIdentity().productName + "\"", "\"Other\""}},
        {"the opened source's version", openSource, [&](auto& call) { received(call).versionInfo = "3.8"; },
         Difference{"received Version.Info", "\"3.7 build 1\"", "\"3.8\""}},
        {"the protocol the source speaks", toSource, [](auto& call) { call.destination->protocolMinor = 3; },
         Difference{"destination ProtocolMinor", "4", "3"}},
        {"the groups the source supports", select, [&](auto& call) { received(call).supportedGroups &= ~DF_DS2; },
         Difference{"received SupportedGroups", Hex(DG_CONTROL | DG_IMAGE | DF_DS2), Hex(DG_CONTROL | DG_IMAGE)}},
        {"a write-back that changed more than the Id", open,
         [](auto& call) { call.originAfter->supportedGroups |= DF_DSM2; },
         Difference{"origin after", "none", "an identity"}},
        {"a destination changed beyond its Id", toSource,
         [](auto& call) {
             // Built like the case above but with another name in place of another Id, which makes
             // the write-back count.
             call.destinationAfter = call.destination;
             call.destinationAfter->productName = "Renamed";
         },
         Difference{"destination after", "none", "an identity"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The copy keeps the base as it was for the later cases that share it.
        session::Call changed = c.base;
        c.change(changed);
        EXPECT_EQ(session::FirstDifference(c.base, changed), c.expected);
    }
}

}  // namespace
