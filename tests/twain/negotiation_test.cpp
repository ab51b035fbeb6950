/*
 * Table-driven tests of what is settled with an open source before it is enabled: the transfer
 * count, the transfer mechanism and whether its dialog can stay hidden. A typical test starts the
 * manager, opens a source, queues replies with AnswerNext, marks the call log, runs one client
 * function and compares boxes, triplets and TwainState with the row. Replies are queued after the
 * open and the mark is set last, so neither the opening calls nor their boxes reach the
 * comparison. Comparing the number of live global blocks with the number at the start shows that
 * no container was left behind, whichever side allocated it.
 */
#include "tests/twain/twain_fixture.h"

#include "platform/windows/win_api.h"

#include <cstring>

namespace twaintest {
namespace {

// Four condition codes share this text: bad capability, unsupported, bad operation and capability
// sequence error. A change of wording therefore touches four rows at once.
const char* const notCompliant = "Source is not TWAIN-compliant! Can't set CAP_XFERCOUNT.";

// A block made the way a source makes one, for replies that hand over a given handle.
HGLOBAL SourceBlock(const std::vector<unsigned char>& bytes) {
    // GHND gives a movable, zero-filled block, so the handle has to be locked to get a pointer. It
    // is unlocked again before it is handed over, and from then on the block belongs to whoever
    // receives the handle.
    HGLOBAL block = GlobalAlloc(GHND, bytes.size());
    std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
    return block;
}

// One outcome of NegotiateTransferCount. The calls are the triplets expected after the open, in
// order, and agreed is the expected value of TwainState.xferCountSet. An empty list of boxes means
// that the outcome must be silent.
struct NegotiationCase {
    std::string name;
    // Scripts the source; runs once the source is open.
    std::function<void()> script;
    std::vector<Triplet> calls;
    std::vector<Box> boxes;
    bool agreed;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name when a
// test fails, instead of the raw bytes of the struct.
void PrintTo(const NegotiationCase& row, std::ostream* out) { *out << row.name; }

// The source accepts the set with a changed value, so the client reads the count back. Each item
// used below, 0, 1, 5 and 0xFFFFFFFF, is expected to count as agreement: a readable container
// decides, not the number in it.
NegotiationCase CheckStatusWith(const std::string& name, TW_UINT32 item) {
    return {"CheckStatusContainerHolding" + name,
            [item] {
                fakedsm::AnswerNext(SetCapability, Reply{.returnCode = TWRC_CHECKSTATUS});
                fakedsm::AnswerNext(GetCapability, Reply{.container = fakedsm::OneValue(TWTY_INT16, item)});
            },
            {SetCapability, GetCapability},
            {},
            true};
}

// A failed set is followed by a status call, and the condition code from it picks the message. A
// null message expects no box at all, yet the negotiation still counts as failed. The code is part
// of the test name, so a code may be used in one row only.
NegotiationCase FailureWith(TW_UINT16 conditionCode, const char* message) {
    std::vector<Box> boxes;
    if (message != nullptr) boxes.push_back(ErrorBox(message));
    return {"FailureConditionCode" + std::to_string(conditionCode),
            [conditionCode] {
                fakedsm::AnswerNext(SetCapability, Reply{.returnCode = TWRC_FAILURE});
                fakedsm::AnswerNext(GetStatus, Reply{.conditionCode = conditionCode});
            },
            {SetCapability, GetStatus},
            boxes,
            false};
}

// A return code that is neither success, check status nor failure gets one general message. No
// status call is expected, so SetCapability stays the only triplet.
NegotiationCase Unexpected(TW_UINT16 returnCode) {
    return {"UnexpectedReturnCode" + std::to_string(returnCode),
            [returnCode] { fakedsm::AnswerNext(SetCapability, Reply{.returnCode = returnCode}); },
            {SetCapability},
            {ErrorBox("Unexpected return code from DSM_Entry!")},
            false};
}

// The Success row scripts nothing and still expects agreement, so an unscripted triplet is
// answered with success. AllocationFails and LockFails expect an empty call list, because the
// client's own container has to be ready before anything is sent.
std::vector<NegotiationCase> NegotiationCases() {
    std::vector<NegotiationCase> cases{
        {"Success", [] {}, {SetCapability}, {}, true},
        CheckStatusWith("0", 0),
        CheckStatusWith("1", 1),
        CheckStatusWith("5", 5),
        CheckStatusWith("Minus1", 0xFFFFFFFF),
        {"CheckStatusNoContainer",
         [] { fakedsm::AnswerNext(SetCapability, Reply{.returnCode = TWRC_CHECKSTATUS}); },
         {SetCapability, GetCapability},
         {ErrorBox("Source returned NULL cap container!")},
         false},
        {"CheckStatusReadFailsButHandsBackAContainer",
         [] {
             // The read reports failure but still supplies a container. The row expects agreement
             // and no box, so the client goes by the container and not by the return code of the
             // read.
             fakedsm::AnswerNext(SetCapability, Reply{.returnCode = TWRC_CHECKSTATUS});
             fakedsm::AnswerNext(GetCapability, Reply{.returnCode = TWRC_FAILURE,
                                                      .container = fakedsm::OneValue(TWTY_INT16, 1)});
         },
         {SetCapability, GetCapability},
         {},
         true},
        {"CheckStatusContainerCannotBeLocked",
         [] {
             fakedsm::AnswerNext(SetCapability, Reply{.returnCode = TWRC_CHECKSTATUS});
             // SourceBlock locks its block itself while the script runs. The lock failure is
             // therefore armed in the during hook, when the call is answered; armed earlier, it
             // would be used up by SourceBlock and the client's lock would succeed.
             fakedsm::AnswerNext(GetCapability,
                                 Reply{.during = [] { StandIn_FailNextGlobalLock(); },
                                       .handle = SourceBlock(fakedsm::OneValue(TWTY_INT16, 1))});
         },
         {SetCapability, GetCapability},
         {ErrorBox("Could not lock source value!")},
         false},
        {"CheckStatusContainerTooSmallForTheCount",
         [] {
             fakedsm::AnswerNext(SetCapability, Reply{.returnCode = TWRC_CHECKSTATUS});
             // A full one-value container has six bytes, two for the type and four for the item.
             // These three hold the type and a single byte of the item, so even the low half of
             // the count is incomplete. The expected message is the same as for a failed lock.
             fakedsm::AnswerNext(GetCapability, Reply{.container = std::vector<unsigned char>{1, 0, 1}});
         },
         {SetCapability, GetCapability},
         {ErrorBox("Could not lock source value!")},
         false},
        {"FailureStatusReadFailsStillReported",
         [] {
             fakedsm::AnswerNext(SetCapability, Reply{.returnCode = TWRC_FAILURE});
             // The status call fails as well but fills in a condition code. That code is still
             // turned into its message, so the return code of the status call does not suppress
             // the report.
             fakedsm::AnswerNext(GetStatus, Reply{.returnCode = TWRC_FAILURE, .conditionCode = TWCC_BADDEST});
         },
         {SetCapability, GetStatus},
         {ErrorBox("The source is not open!")},
         false},
        {"SourceSwapsTheContainerDuringTheSet",
         [] {
             // The reply puts another container into the capability record during the set. The
             // block count at the end matches only if neither the client's first block nor the new
             // one is left.
             fakedsm::AnswerNext(SetCapability, Reply{.container = fakedsm::OneValue(TWTY_INT16, 1)});
         },
         {SetCapability},
         {},
         true},
        {"AllocationFails", [] { StandIn_FailNextGlobalAlloc(); }, {}, {ErrorBox("Devcaps negotiation failed in GlobalAlloc!")}, false},
        {"LockFails", [] { StandIn_FailNextGlobalLock(); }, {}, {ErrorBox("Devcaps negotiation failed in GlobalLock!")}, false},
        FailureWith(TWCC_BADCAP, notCompliant),
        FailureWith(TWCC_BADVALUE, "Source says requested CAP_XFERCOUNT is invalid!"),
        FailureWith(TWCC_SEQERROR, "The application is not in a valid state!"),
        FailureWith(TWCC_BADDEST, "The source is not open!"),
        FailureWith(TWCC_CAPUNSUPPORTED, notCompliant),
        FailureWith(TWCC_CAPBADOPERATION, notCompliant),
        FailureWith(TWCC_CAPSEQERROR, notCompliant),
        Unexpected(TWRC_CANCEL),
        Unexpected(TWRC_DSEVENT),
        Unexpected(TWRC_NOTDSEVENT),
        Unexpected(TWRC_XFERDONE),
        Unexpected(0xFFFF),
    };
    // None of these condition codes has a message of its own, so the failure shows no box. Code 0
    // is among them: a failed set stays a failure even when the status says success. Codes that
    // have a message above must stay out of this list, or two tests would get the same name.
    for (TW_UINT16 silent : {0, 1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 23, 0x8000, 0xFFFF}) {
        cases.push_back(FailureWith(silent, nullptr));
    }
    return cases;
}

class NegotiationTest : public TwainClientTest, public ::testing::WithParamInterface<NegotiationCase> {};

// The rows are built before a fixture exists, which is why the scripts are stored as functions and
// run later in the test body. GoogleTest accepts only unique names made of letters, digits and
// underscores, hence Minus1 and not a sign.
INSTANTIATE_TEST_SUITE_P(Outcomes, NegotiationTest, ::testing::ValuesIn(NegotiationCases()),
                         [](const auto& info) { return info.param.name; });

TEST_P(NegotiationTest, AgreesOrReportsOnceAndFreesEveryBlock) {
    const NegotiationCase& row = GetParam();
    StartManager();
    BoxesShownBy(OpenSource);
    ASSERT_TRUE(TwainState.sourceOpen);
    // The script runs after the open, so an allocation or lock failure that it arms meets the
    // negotiation and not the opening of the source.
    row.script();
    MarkCalls();

    EXPECT_EQ(BoxesShownBy(NegotiateTransferCount), row.boxes);

    EXPECT_EQ(TripletsSinceMark(), row.calls);
    EXPECT_EQ(TwainState.xferCountSet, row.agreed);
    // A failed negotiation leaves the source open; closing it is not part of this function.
    EXPECT_TRUE(TwainState.sourceOpen);
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), liveBlocksAtStart);
}

using NegotiationRecordTest = TwainClientTest;

// Two negotiations under one mark, the first failing and the second ending in check status, give
// four records that cover the set, the status call and the read.
TEST_F(NegotiationRecordTest, SetsTheCountToOneInASixByteOneValueAndReadsWithADontCareContainer) {
    StartManager();
    const TW_IDENTITY source = SourceIdentity(12, "Counter");
    fakedsm::AnswerNext(OpenDs, Reply{.identity = source});
    BoxesShownBy(OpenSource);
    fakedsm::AnswerNext(SetCapability, Reply{.returnCode = TWRC_FAILURE});
    MarkCalls();
    BoxesShownBy(NegotiateTransferCount);
    fakedsm::AnswerNext(SetCapability, Reply{.returnCode = TWRC_CHECKSTATUS});
    BoxesShownBy(NegotiateTransferCount);

    const auto calls = CallsSinceMark();
    ASSERT_EQ(TripletsSinceMark(), (std::vector<Triplet>{SetCapability, GetStatus, SetCapability, GetCapability}));
    // Both pointers must lead into TwainState itself. The identity is compared by its bytes too,
    // as the fake recorded them at the time of the call.
    for (const auto& call : calls) {
        EXPECT_EQ(call.originPointer, &TwainState.appIdentity);
        EXPECT_EQ(call.destinationPointer, &TwainState.openSource);
        ASSERT_TRUE(call.destination.has_value());
        EXPECT_TRUE(SameBytes(*call.destination, source));
    }
    const auto set = calls[0].DataAs<TW_CAPABILITY>();
    EXPECT_EQ(set.Cap, CAP_XFERCOUNT);
    EXPECT_EQ(set.ConType, TWON_ONEVALUE);
    // The braces copy the handle first, because the macro binds its arguments by reference and
    // TWAIN records are packed.
    EXPECT_NE(TW_HANDLE{set.hContainer}, nullptr);
    // Little-endian bytes: 1, 0 is the item type TWTY_INT16, and 1, 0, 0, 0 is the 32-bit item
    // with the count 1.
    EXPECT_EQ(calls[0].referenced, (std::vector<unsigned char>{1, 0, 1, 0, 0, 0}));
    const auto status = calls[1].DataAs<TW_STATUS>();
    EXPECT_TRUE(AllZero(&status, sizeof status));
    const auto get = calls[3].DataAs<TW_CAPABILITY>();
    EXPECT_EQ(get.Cap, CAP_XFERCOUNT);
    // For a read the source supplies the container, so the request goes out with the don't-care
    // type and a null handle.
    EXPECT_EQ(get.ConType, TWON_DONTCARE16);
    EXPECT_EQ(TW_HANDLE{get.hContainer}, nullptr);
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), liveBlocksAtStart);
}

TEST_F(NegotiationRecordTest, DoesNothingWithoutAnOpenSource) {
    StartManager();
    MarkCalls();

    EXPECT_TRUE(BoxesShownBy(NegotiateTransferCount).empty());

    EXPECT_TRUE(CallsSinceMark().empty());
    EXPECT_FALSE(TwainState.xferCountSet);
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), liveBlocksAtStart);
}

// The value is what the caller's variable holds afterwards. When read is false, that is the number
// it was given beforehand.
struct QueryCase {
    const char* name;
    Reply reply;
    bool read;
    TW_UINT16 value;
};

void PrintTo(const QueryCase& row, std::ostream* out) { *out << row.name; }

class QueryTest : public TwainClientTest, public ::testing::WithParamInterface<QueryCase> {};

// The item has 32 bits and the result 16. From 0x00070005 the low half 0x0005 is kept and the 7
// above it is dropped; a count of minus one comes back as 0xFFFF.
INSTANTIATE_TEST_SUITE_P(
    Containers, QueryTest,
    ::testing::Values(QueryCase{"One", Reply{.container = fakedsm::OneValue(TWTY_INT16, 1)}, true, 1},
                      QueryCase{"MinusOne", Reply{.container = fakedsm::OneValue(TWTY_INT16, 0xFFFF)}, true, 0xFFFF},
                      QueryCase{"LowHalfOnly", Reply{.container = fakedsm::OneValue(TWTY_INT32, 0x00070005)}, true, 5},
                      QueryCase{"None", Reply{}, false, 0xBEEF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(QueryTest, HandsBackTheLowHalfOfTheItemOrLeavesTheValueAlone) {
    const QueryCase& row = GetParam();
    StartManager();
    BoxesShownBy(OpenSource);
    fakedsm::AnswerNext(GetCapability, row.reply);
    // No readable row yields this number, so finding it afterwards proves that nothing was
    // written.
    TW_UINT16 value = 0xBEEF;

    bool read = false;
    BoxesShownBy([&] { read = QueryTransferCount(value); });

    EXPECT_EQ(read, row.read);
    EXPECT_EQ(value, row.value);
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), liveBlocksAtStart);
}

// The choices of the Source menu: what is asked of the source between the count and the enable,
// and how a source that will not go along ends the acquisition (closed, as after a refused enable).
struct ChoiceCase {
    const char* name;
    TW_UINT16 mechanism;
    bool dialogHidden;
    std::function<void()> script;
    std::vector<Triplet> calls;  // after the open
    std::vector<Box> boxes;
    bool enabled;
};

void PrintTo(const ChoiceCase& row, std::ostream* out) { *out << row.name; }

// As a source answers MSG_GET: the container and its type.
Reply OneBool(TW_UINT32 value) {
    // The container's bytes hold only the item type and the item. The container type is a field of
    // the capability record, so the write hook sets it there.
    return Reply{.container = fakedsm::OneValue(TWTY_BOOL, value),
                 .write = [](void* data) { static_cast<TW_CAPABILITY*>(data)->ConType = TWON_ONEVALUE; }};
}

class ChoiceTest : public TwainClientTest, public ::testing::WithParamInterface<ChoiceCase> {};

// Begins with a full stop because it is appended to a sentence that states the reason. The rows
// wrap the first part in std::string, since two character pointers cannot be added.
const char* const closedNoDialog = ". It was not enabled and was closed; tick \"Show the source's dialog\" in the Source menu "
                                   "to acquire from it.";

// Native transfer with the dialog shown needs one set, for the count. Memory and file transfer add
// a second set for the mechanism, and a hidden dialog adds a read of CAP_UICONTROLLABLE after
// that. The first refusal ends the sequence with CloseDs in place of EnableDs.
INSTANTIATE_TEST_SUITE_P(
    Choices, ChoiceTest,
    ::testing::Values(
        ChoiceCase{"NativeShown", TWSX_NATIVE, false, [] {}, {SetCapability, EnableDs}, {}, true},
        ChoiceCase{"MemoryTaken", TWSX_MEMORY, false, [] {}, {SetCapability, SetCapability, EnableDs}, {}, true},
        ChoiceCase{"FileRefused", TWSX_FILE, false,
                   [] {
                       // Replies to the same triplet are used in the order they were queued. This
                       // success goes to the count, so that the refusal below meets the set of the
                       // mechanism.
                       fakedsm::AnswerNext(SetCapability, Reply{});
                       fakedsm::AnswerNext(SetCapability, Reply{.returnCode = TWRC_FAILURE});
                       fakedsm::AnswerNext(GetStatus, Reply{.conditionCode = TWCC_BADVALUE});
                   },
                   {SetCapability, SetCapability, GetStatus, CloseDs},
                   {ErrorBox("The source refused file transfer (TWSX_FILE) when it was asked to set ICAP_XFERMECH "
                             "(TWCC_BADVALUE). The source was closed.")},
                   false},
        ChoiceCase{"MemoryCheckStatus", TWSX_MEMORY, false,
                   [] {
                       fakedsm::AnswerNext(SetCapability, Reply{});
                       // Check status was good enough for the count, but for the mechanism it is a
                       // refusal: the source would use another one than the client asked for. The
                       // status is read here too, so that the box can name both codes.
                       fakedsm::AnswerNext(SetCapability, Reply{.returnCode = TWRC_CHECKSTATUS});
                       fakedsm::AnswerNext(GetStatus, Reply{.conditionCode = TWCC_SUCCESS});
                   },
                   {SetCapability, SetCapability, GetStatus, CloseDs},
                   {ErrorBox("The source refused memory transfer (TWSX_MEMORY) when it was asked to set "
                             "ICAP_XFERMECH (TWRC_CHECKSTATUS, TWCC_SUCCESS). The source was closed.")},
                   false},
        ChoiceCase{"HiddenControllable", TWSX_NATIVE, true,
                   [] { fakedsm::AnswerNext(GetCapability, OneBool(1)); },
                   {SetCapability, GetCapability, EnableDs}, {}, true},
        ChoiceCase{"HiddenNotControllable", TWSX_MEMORY, true,
                   [] { fakedsm::AnswerNext(GetCapability, OneBool(0)); },
                   {SetCapability, SetCapability, GetCapability, CloseDs},
                   {ErrorBox(std::string("The source cannot scan with its dialog hidden: it says CAP_UICONTROLLABLE is "
                                         "FALSE") + closedNoDialog)},
                   false},
        ChoiceCase{"HiddenUnanswered", TWSX_NATIVE, true,
                   [] {
                       fakedsm::AnswerNext(GetCapability, Reply{.returnCode = TWRC_FAILURE});
                       fakedsm::AnswerNext(GetStatus, Reply{.conditionCode = TWCC_CAPUNSUPPORTED});
                   },
                   {SetCapability, GetCapability, GetStatus, CloseDs},
                   {ErrorBox(std::string("The source cannot scan with its dialog hidden: it did not answer "
                                         "CAP_UICONTROLLABLE (TWCC_CAPUNSUPPORTED)") + closedNoDialog)},
                   false},
        ChoiceCase{"HiddenNoContainer", TWSX_NATIVE, true, [] {}, {SetCapability, GetCapability, CloseDs},
                   {ErrorBox(std::string("The source cannot scan with its dialog hidden: its answer to "
                                         "CAP_UICONTROLLABLE is not a readable one-value container") + closedNoDialog)},
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ChoiceTest, AsksOnlyWhatTheChoicesNeedAndClosesASourceThatWillNotGoAlong) {
    const ChoiceCase& row = GetParam();
    StartManager();
    BoxesShownBy(OpenSource);
    ASSERT_TRUE(TwainState.sourceOpen);
    TwainState.transferMechanism = row.mechanism;
    TwainState.sourceDialogHidden = row.dialogHidden;
    row.script();
    MarkCalls();

    EXPECT_EQ(BoxesShownBy([&] { AcquireFromOpenSource(MainWindow()); }), row.boxes);

    EXPECT_EQ(TripletsSinceMark(), row.calls);
    EXPECT_EQ(TwainState.sourceEnabled, row.enabled);
    // Enabled and open must agree here: a source that was not enabled must also have been closed.
    EXPECT_EQ(TwainState.sourceOpen, row.enabled);
    const auto calls = CallsSinceMark();
    for (const auto& call : calls) {
        if (call.triplet == EnableDs) EXPECT_EQ(call.DataAs<TW_USERINTERFACE>().ShowUI, row.dialogHidden ? 0 : 1);
        // The count is accepted outright in these rows and never read back, so a read can only
        // concern the hidden dialog.
        if (call.triplet == GetCapability) EXPECT_EQ(call.DataAs<TW_CAPABILITY>().Cap, CAP_UICONTROLLABLE);
    }
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), liveBlocksAtStart);
}

}  // namespace
}  // namespace twaintest
