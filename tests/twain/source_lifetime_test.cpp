/*
 * Follows a source through its life: Acquire opens it, negotiates the count and enables it, and
 * ShutDownTwain takes everything down again. The manager's replies are scripted for each triplet,
 * and the tests compare the order of the calls, the identities sent with them and what TwainState
 * holds afterwards. Opening works on selectedSource, later calls are addressed to openSource, and
 * a successful close clears openSource. Shutting down goes from the innermost state outwards and
 * continues when a step is refused.
 */
#include "tests/twain/twain_fixture.h"

#include <cstring>

namespace twaintest {
namespace {

using AcquireTest = TwainClientTest;

// For calls to the source itself, as opposed to the manager. The triplet is added to each message
// because callers use this in a loop, where the line alone would not tell which call failed.
void ExpectAddressedToOpenSource(const fakedsm::Call& call, const TW_IDENTITY& source) {
    EXPECT_EQ(call.originPointer, &TwainState.appIdentity) << fakedsm::ToString(call.triplet);
    EXPECT_EQ(call.destinationPointer, &TwainState.openSource) << fakedsm::ToString(call.triplet);
    // The identity may be absent, so this stops before it is dereferenced. It leaves only this
    // helper; the calling test goes on.
    ASSERT_TRUE(call.destination.has_value()) << fakedsm::ToString(call.triplet);
    EXPECT_TRUE(SameBytes(*call.destination, source)) << fakedsm::ToString(call.triplet);
}

// Closing is a request to the manager: the destination is null and the source to close is passed
// as the data. Its bytes are those recorded during the call, so they can be compared even after
// the client has cleared openSource.
void ExpectCloseOf(const fakedsm::Call& call, const TW_IDENTITY& source) {
    EXPECT_EQ(call.triplet, CloseDs);
    EXPECT_EQ(call.destinationPointer, nullptr);
    EXPECT_EQ(call.dataPointer, &TwainState.openSource);
    EXPECT_TRUE(SameBytes(call.DataAs<TW_IDENTITY>(), source));
}

TEST_F(AcquireTest, FirstAcquireOpensTheDefaultSourceNegotiatesAndEnablesWithItsInterface) {
    StartManager();
    const TW_IDENTITY source = SourceIdentity(21, "Default Scanner");
    fakedsm::AnswerNext(OpenDs, Reply{.identity = source});
    MarkCalls();

    EXPECT_TRUE(BoxesShownBy([this] { Acquire(MainWindow()); }).empty());

    ASSERT_EQ(TripletsSinceMark(), (std::vector<Triplet>{OpenDs, SetCapability, EnableDs}));
    const auto calls = CallsSinceMark();
    EXPECT_EQ(calls[0].destinationPointer, nullptr);
    // The open is done on selectedSource itself, and the manager writes the identity of the source
    // it opened into it. That is why both selectedSource and openSource equal the source further
    // down.
    EXPECT_EQ(calls[0].dataPointer, &TwainState.selectedSource);
    const auto asked = calls[0].DataAs<TW_IDENTITY>();
    // An all-zero identity, recorded before the manager filled it in, asks for the default source.
    EXPECT_TRUE(AllZero(&asked, sizeof asked));
    ExpectAddressedToOpenSource(calls[1], source);
    ExpectAddressedToOpenSource(calls[2], source);
    const auto ui = calls[2].DataAs<TW_USERINTERFACE>();
    EXPECT_EQ(ui.ShowUI, 1);
    EXPECT_EQ(ui.ModalUI, 0);
    EXPECT_EQ(TW_HANDLE{ui.hParent}, MainWindowHandle());

    EXPECT_TRUE(SameBytes(TwainState.openSource, source));
    EXPECT_TRUE(SameBytes(TwainState.selectedSource, source));
    EXPECT_TRUE(TwainState.sourceOpen);
    EXPECT_TRUE(TwainState.xferCountSet);
    EXPECT_TRUE(TwainState.sourceEnabled);
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), liveBlocksAtStart);
}

// With a choice made earlier, the same open call carries that identity unchanged in place of
// zeros.
TEST_F(AcquireTest, SendsTheEarlierChoiceAsTheManagerLeftIt) {
    StartManager();
    const TW_IDENTITY chosen = SourceIdentity(5, "Chosen One");
    fakedsm::AnswerNext(UserSelect, Reply{.identity = chosen});
    BoxesShownBy(SelectSource);
    MarkCalls();

    BoxesShownBy([this] { Acquire(MainWindow()); });

    const auto calls = CallsSinceMark();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(SameBytes(calls[0].DataAs<TW_IDENTITY>(), chosen));
    EXPECT_TRUE(SameBytes(TwainState.openSource, chosen));
}

TEST_F(AcquireTest, RefusedOpenIsReportedAndNothingElseHappens) {
    StartManager();
    // The refusal comes with an identity filled in, so the check below shows that openSource is
    // not taken from a failed open.
    fakedsm::AnswerNext(OpenDs, Reply{.returnCode = TWRC_FAILURE, .identity = SourceIdentity(1, "Never")});
    MarkCalls();

    EXPECT_EQ(BoxesShownBy([this] { Acquire(MainWindow()); }),
              std::vector<Box>{ErrorBox("Could not open the selected source!")});

    EXPECT_EQ(TripletsSinceMark(), std::vector<Triplet>{OpenDs});
    EXPECT_FALSE(TwainState.sourceOpen);
    EXPECT_TRUE(AllZero(&TwainState.openSource, sizeof(TW_IDENTITY)));
}

// The close has a reply of its own because the state afterwards depends on it and not on the code
// that refused the enable.
struct EnableRefusalCase {
    const char* name;
    TW_UINT16 enableCode;
    TW_UINT16 closeCode;
};

void PrintTo(const EnableRefusalCase& row, std::ostream* out) { *out << row.name; }

class EnableRefusedTest : public TwainClientTest, public ::testing::WithParamInterface<EnableRefusalCase> {};

// Failure, check status and cancel are all treated as a refused enable. The last row refuses the
// close as well.
INSTANTIATE_TEST_SUITE_P(Refusals, EnableRefusedTest,
                         ::testing::Values(EnableRefusalCase{"FailureThenClosed", TWRC_FAILURE, TWRC_SUCCESS},
                                           EnableRefusalCase{"CheckStatusThenClosed", TWRC_CHECKSTATUS, TWRC_SUCCESS},
                                           EnableRefusalCase{"CancelThenClosed", TWRC_CANCEL, TWRC_SUCCESS},
                                           EnableRefusalCase{"FailureThenCloseRefused", TWRC_FAILURE, TWRC_FAILURE}),
                         [](const auto& info) { return std::string(info.param.name); });

// The one box reports the enable. A refused close adds no second box, although it leaves the
// source open.
TEST_P(EnableRefusedTest, ReportsOnceAndClosesTheSourceAtOnce) {
    const EnableRefusalCase& row = GetParam();
    StartManager();
    const TW_IDENTITY source = SourceIdentity(8, "Reluctant");
    fakedsm::AnswerNext(OpenDs, Reply{.identity = source});
    fakedsm::AnswerNext(EnableDs, Reply{.returnCode = row.enableCode});
    fakedsm::AnswerNext(CloseDs, Reply{.returnCode = row.closeCode});
    MarkCalls();

    EXPECT_EQ(BoxesShownBy([this] { Acquire(MainWindow()); }),
              std::vector<Box>{ErrorBox("Failed to enable source!")});

    ASSERT_EQ(TripletsSinceMark(), (std::vector<Triplet>{OpenDs, SetCapability, EnableDs, CloseDs}));
    ExpectCloseOf(CallsSinceMark()[3], source);
    EXPECT_FALSE(TwainState.sourceEnabled);
    // A source that refused to close is still open for the manager, so sourceOpen stays true and
    // the identity is kept. Only a successful close clears both.
    const bool closed = row.closeCode == TWRC_SUCCESS;
    EXPECT_EQ(TwainState.sourceOpen, !closed);
    if (closed) EXPECT_TRUE(AllZero(&TwainState.openSource, sizeof(TW_IDENTITY)));
    else EXPECT_TRUE(SameBytes(TwainState.openSource, source));
}

// After a failed count the source is neither enabled nor closed. As it is still open, the second
// Acquire returns without a call and without a box.
TEST_F(AcquireTest, FailedNegotiationLeavesTheSourceOpenAndLaterAcquiresDoNothing) {
    StartManager();
    fakedsm::AnswerNext(SetCapability, Reply{.returnCode = TWRC_FAILURE});
    fakedsm::AnswerNext(GetStatus, Reply{.conditionCode = TWCC_BADVALUE});
    MarkCalls();

    EXPECT_EQ(BoxesShownBy([this] { Acquire(MainWindow()); }),
              std::vector<Box>{ErrorBox("Source says requested CAP_XFERCOUNT is invalid!")});
    EXPECT_EQ(TripletsSinceMark(), (std::vector<Triplet>{OpenDs, SetCapability, GetStatus}));
    EXPECT_TRUE(TwainState.sourceOpen);
    EXPECT_FALSE(TwainState.sourceEnabled);

    // A new mark, so that the three calls of the first attempt do not count against the second.
    MarkCalls();
    EXPECT_TRUE(BoxesShownBy([this] { Acquire(MainWindow()); }).empty());
    EXPECT_TRUE(CallsSinceMark().empty());
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), liveBlocksAtStart);
}

TEST_F(AcquireTest, DoesNothingWithoutAnOpenManager) {
    UseWindowsDirectory(fakedsm::Variant::Scripted);
    // The library is present and loaded, but the manager stays closed, and Acquire depends on the
    // latter.
    fakedsm::AnswerNext(OpenDsm, Reply{.returnCode = TWRC_FAILURE});
    LoadSourceManager();
    BoxesShownBy([this] { OpenSourceManager(MainWindow()); });
    MarkCalls();

    EXPECT_TRUE(BoxesShownBy([this] { Acquire(MainWindow()); }).empty());
    EXPECT_TRUE(CallsSinceMark().empty());
}

TEST_F(AcquireTest, EachOpenNegotiatesAfresh) {
    AcquireEnabledSource(SourceIdentity(1, "Scanner"));
    DisableSource();
    CloseSource();
    ASSERT_FALSE(TwainState.sourceOpen);
    // Closing does not reset this flag, so at the next open it still holds the answer of the
    // previous one. The failing set below shows that it is worked out anew and becomes false.
    EXPECT_TRUE(TwainState.xferCountSet);
    fakedsm::AnswerNext(SetCapability, Reply{.returnCode = TWRC_FAILURE});
    MarkCalls();

    BoxesShownBy([this] { Acquire(MainWindow()); });

    EXPECT_EQ(TripletsSinceMark(), (std::vector<Triplet>{OpenDs, SetCapability, GetStatus}));
    EXPECT_FALSE(TwainState.xferCountSet);
}

// Shutting down, from each situation the window can be closed in.
enum class Situation { Enabled, OpenNotEnabled, ManagerOpenOnly, ManagerRefusedToOpen };

// The script pairs a triplet with its reply; a triplet listed twice gets the replies in that
// order. The calls are those of the shutdown alone.
struct ShutDownCase {
    const char* name;
    Situation situation;
    std::vector<std::pair<Triplet, Reply>> script;
    std::vector<Triplet> calls;
};

void PrintTo(const ShutDownCase& row, std::ostream* out) { *out << row.name; }

class ShutDownTest : public TwainClientTest, public ::testing::WithParamInterface<ShutDownCase> {
protected:
    // Brings the client to the starting point of a row. It has to run before the row's replies are
    // queued, or the calls made here could use them up.
    void Reach(Situation situation) {
        switch (situation) {
        case Situation::Enabled:
            AcquireEnabledSource(source);
            break;
        case Situation::OpenNotEnabled:
            StartManager();
            fakedsm::AnswerNext(OpenDs, Reply{.identity = source});
            BoxesShownBy(OpenSource);
            // A failure here returns from Reach only, and the test body continues.
            ASSERT_TRUE(TwainState.sourceOpen);
            break;
        case Situation::ManagerOpenOnly:
            StartManager();
            break;
        case Situation::ManagerRefusedToOpen:
            UseWindowsDirectory(fakedsm::Variant::Scripted);
            fakedsm::AnswerNext(OpenDsm, Reply{.returnCode = TWRC_FAILURE});
            LoadSourceManager();
            BoxesShownBy([this] { OpenSourceManager(MainWindow()); });
            break;
        }
    }

    // Kept in the fixture because Reach opens this source and the test later compares the closing
    // call with it.
    const TW_IDENTITY source = SourceIdentity(33, "Closing Scanner");
};

Reply Refuse() { return Reply{.returnCode = TWRC_FAILURE}; }
Reply Count(TW_UINT16 count) { return Reply{.count = count}; }

// A refused disable may mean that transfers are pending. EndXfer then tells how many are left: 0
// leads straight to the second disable, while 2 or 0xFFFF, the unknown number, first needs
// ResetXfers. When everything is refused, the same sequence runs to its end with no further
// retries.
INSTANTIATE_TEST_SUITE_P(
    Situations, ShutDownTest,
    ::testing::Values(
        ShutDownCase{"EnabledAndAccepting", Situation::Enabled, {}, {DisableDs, CloseDs, CloseDsm}},
        ShutDownCase{"RefusingFirstDisableNothingPending",
                     Situation::Enabled,
                     {{DisableDs, Refuse()}, {EndXfer, Count(0)}},
                     {DisableDs, EndXfer, DisableDs, CloseDs, CloseDsm}},
        ShutDownCase{"RefusingFirstDisableTransfersPending",
                     Situation::Enabled,
                     {{DisableDs, Refuse()}, {EndXfer, Count(2)}},
                     {DisableDs, EndXfer, ResetXfers, DisableDs, CloseDs, CloseDsm}},
        ShutDownCase{"RefusingFirstDisableUnknownNumberPending",
                     Situation::Enabled,
                     {{DisableDs, Refuse()}, {EndXfer, Count(0xFFFF)}},
                     {DisableDs, EndXfer, ResetXfers, DisableDs, CloseDs, CloseDsm}},
        ShutDownCase{"RefusingEverything",
                     Situation::Enabled,
                     {{DisableDs, Refuse()},
                      {EndXfer, Reply{.returnCode = TWRC_FAILURE, .count = 1}},
                      {ResetXfers, Refuse()},
                      {DisableDs, Refuse()},
                      {CloseDs, Refuse()},
                      {CloseDsm, Refuse()}},
                     {DisableDs, EndXfer, ResetXfers, DisableDs, CloseDs, CloseDsm}},
        ShutDownCase{"OpenButNotEnabled", Situation::OpenNotEnabled, {}, {CloseDs, CloseDsm}},
        ShutDownCase{"OpenButNotEnabledRefusingClose", Situation::OpenNotEnabled, {{CloseDs, Refuse()}}, {CloseDs, CloseDsm}},
        ShutDownCase{"ManagerOpenNoSource", Situation::ManagerOpenOnly, {}, {CloseDsm}},
        ShutDownCase{"ManagerNeverOpened", Situation::ManagerRefusedToOpen, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same body serves all situations, so the checks on single calls apply only where a row
// expects such a call. Whatever the replies, no box may appear and the library must be unloaded
// once.
TEST_P(ShutDownTest, TakesEverythingDownSilentlyAndReleasesTheLibraryOnce) {
    const ShutDownCase& row = GetParam();
    Reach(row.situation);
    for (const auto& [triplet, reply] : row.script) fakedsm::AnswerNext(triplet, reply);
    // Copied now, because the shutdown clears openSource and the calls are checked afterwards.
    const TW_IDENTITY openAtClose = TwainState.openSource;
    MarkCalls();
    // Acquire must do nothing while a source is open or the manager is closed. With only the
    // manager open it would really open a source and change the situation under test, so that case
    // is left out.
    if (row.situation != Situation::ManagerOpenOnly) {
        EXPECT_TRUE(BoxesShownBy([this] { Acquire(MainWindow()); }).empty());
        EXPECT_TRUE(CallsSinceMark().empty());
    }

    EXPECT_TRUE(BoxesShownBy([this] { ShutDownTwain(MainWindow()); }).empty());

    ASSERT_EQ(TripletsSinceMark(), row.calls);
    for (const fakedsm::Call& call : CallsSinceMark()) {
        if (call.triplet == DisableDs) {
            ExpectAddressedToOpenSource(call, openAtClose);
            const auto ui = call.DataAs<TW_USERINTERFACE>();
            // The record is zero throughout, so a disable names neither a parent window nor a wish
            // to show the dialog.
            EXPECT_TRUE(AllZero(&ui, sizeof ui));
        } else if (call.triplet == EndXfer || call.triplet == ResetXfers) {
            ExpectAddressedToOpenSource(call, openAtClose);
            const auto pending = call.DataAs<TW_PENDINGXFERS>();
            // This holds for ResetXfers too: after EndXfer has answered 2, the reset still goes
            // out with a zero count, not with that answer.
            EXPECT_TRUE(AllZero(&pending, sizeof pending)) << fakedsm::ToString(call.triplet);
        } else if (call.triplet == CloseDs) {
            EXPECT_TRUE(SameBytes(call.DataAs<TW_IDENTITY>(), source));
            EXPECT_EQ(call.destinationPointer, nullptr);
        } else if (call.triplet == CloseDsm) {
            EXPECT_EQ(call.destinationPointer, nullptr);
            // The parent window is passed as data, through a pointer to the handle, as for the
            // opening of the manager.
            EXPECT_EQ(call.DataAs<HWND>(), MainWindowHandle());
        }
    }
    ExpectNoManagerNorSource();
    EXPECT_EQ(fakedsm::Loads(), 1);
    EXPECT_EQ(fakedsm::Unloads(), 1);
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), liveBlocksAtStart);

    // A second shutdown, and a disable or close after it, must find nothing to do. Otherwise the
    // library would be called or released after it is gone.
    MarkCalls();
    ShutDownTwain(MainWindow());
    DisableSource();
    CloseSource();
    EXPECT_TRUE(CallsSinceMark().empty());
    EXPECT_EQ(fakedsm::Unloads(), 1);
}

// The reply to EndXfer together with whether a ResetXfers must follow it.
struct PendingCase {
    const char* name;
    Reply endTransfer;
    bool resets;
};

void PrintTo(const PendingCase& row, std::ostream* out) { *out << row.name; }

class ResetPendingTest : public TwainClientTest, public ::testing::WithParamInterface<PendingCase> {};

// The count decides and the return code does not. A failure that writes no count leaves the zero
// that was sent, so nothing is reset; a failure that writes 1 leads to a reset.
INSTANTIATE_TEST_SUITE_P(
    EndTransferAnswers, ResetPendingTest,
    ::testing::Values(PendingCase{"NoneLeft", Reply{.count = 0}, false},
                      PendingCase{"SomeLeft", Reply{.count = 3}, true},
                      PendingCase{"UnknownNumberLeft", Reply{.count = 0xFFFF}, true},
                      PendingCase{"FailedWithoutWritingCount", Reply{.returnCode = TWRC_FAILURE}, false},
                      PendingCase{"FailedButCountWritten", Reply{.returnCode = TWRC_FAILURE, .count = 1}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ResetPendingTest, DropsWhatTheSourceStillHolds) {
    const PendingCase& row = GetParam();
    AcquireEnabledSource(SourceIdentity(4, "Holding"));
    fakedsm::AnswerNext(EndXfer, row.endTransfer);
    MarkCalls();

    EXPECT_TRUE(BoxesShownBy(ResetPendingTransfers).empty());

    const std::vector<Triplet> expected = row.resets ? std::vector<Triplet>{EndXfer, ResetXfers}
                                                     : std::vector<Triplet>{EndXfer};
    EXPECT_EQ(TripletsSinceMark(), expected);
    // Dropping the pending transfers does not disable the source; that remains a separate step for
    // the caller.
    EXPECT_TRUE(TwainState.sourceEnabled);
}

}  // namespace
}  // namespace twaintest
