/*
 * Tests of SelectSource, which lets the user pick a source through the manager and keeps the
 * answer in TwainState.selectedSource. Without an open manager it shows one error and sends
 * nothing. Otherwise it sends one UserSelect, and only a success replaces the earlier choice. The
 * open source has its own identity in TwainState, so a new choice does not disturb it.
 */
#include "tests/twain/twain_fixture.h"

#include <cstring>

namespace twaintest {
namespace {

using SelectionTest = TwainClientTest;

TEST_F(SelectionTest, WithoutALoadedManagerReportsAndCallsNothing) {
    // The directory determines which manager library is found, so it has to be set before the
    // load.
    UseWindowsDirectory(fakedsm::Variant::Missing);
    LoadSourceManager();

    EXPECT_EQ(BoxesShownBy(SelectSource),
              std::vector<Box>{ErrorBox("Cannot select a source because the TWAIN DSM is not open.")});
    EXPECT_TRUE(fakedsm::Calls().empty());
}

// Here the library is loaded but its open was refused. The whole call log is compared, without a
// mark, so the refused OpenDsm is the one entry expected in it.
TEST_F(SelectionTest, WithAManagerThatRefusedToOpenReportsAndCallsNothingMore) {
    UseWindowsDirectory(fakedsm::Variant::Scripted);
    fakedsm::AnswerNext(OpenDsm, Reply{.returnCode = TWRC_FAILURE});
    LoadSourceManager();
    BoxesShownBy([this] { OpenSourceManager(MainWindow()); });

    EXPECT_EQ(BoxesShownBy(SelectSource),
              std::vector<Box>{ErrorBox("Cannot select a source because the TWAIN DSM is not open.")});
    EXPECT_EQ(fakedsm::Triplets(), std::vector<Triplet>{OpenDsm});
}

// A name filling all 34 bytes of the field, with no zero after it.
TW_IDENTITY UnterminatedName() {
    TW_IDENTITY identity = SourceIdentity(9, "");
    // The family gets another letter than the name, so a message built from the wrong field would
    // show it.
    std::memset(identity.ProductName, 'N', sizeof identity.ProductName);
    std::memset(identity.ProductFamily, 'F', sizeof identity.ProductFamily);
    return identity;
}

// The chosen identity is supplied in each row, even where selects is false, so that a copy made
// without checking the return code would be noticed.
struct SelectionCase {
    const char* name;
    TW_UINT16 returnCode;
    TW_IDENTITY chosen;
    std::vector<Box> boxes;
    bool selects;
};

void PrintTo(const SelectionCase& row, std::ostream* out) { *out << row.name; }

class SelectionOutcomeTest : public TwainClientTest, public ::testing::WithParamInterface<SelectionCase> {};

// With its closing zero this takes 33 of the 34 bytes of the field.
const std::string fullName(32, 'W');

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SelectionOutcomeTest,
    ::testing::Values(
        SelectionCase{"Chosen", TWRC_SUCCESS, SourceIdentity(7, "Flatbed 9000"),
                      {SuccessBox("You selected the 'Flatbed 9000' device.")}, true},
        SelectionCase{"NameOf32Characters", TWRC_SUCCESS, SourceIdentity(7, fullName),
                      {SuccessBox("You selected the '" + fullName + "' device.")}, true},
        SelectionCase{"NameFillingTheFieldWithoutZero", TWRC_SUCCESS, UnterminatedName(),
                      {SuccessBox("You selected the '" + std::string(34, 'N') + "' device.")}, true},
        SelectionCase{"Failure", TWRC_FAILURE, SourceIdentity(7, "Ignored"),
                      {ErrorBox("Failed to select a source!")}, false},
        SelectionCase{"Cancel", TWRC_CANCEL, SourceIdentity(7, "Ignored"), {}, false},
        SelectionCase{"CheckStatus", TWRC_CHECKSTATUS, SourceIdentity(7, "Ignored"), {}, false},
        SelectionCase{"EndOfList", TWRC_ENDOFLIST, SourceIdentity(7, "Ignored"), {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SelectionOutcomeTest, ShowsOneBoxAtMostAndKeepsTheEarlierChoiceUnlessChosen) {
    const SelectionCase& row = GetParam();
    StartManager();
    const TW_IDENTITY earlier = SourceIdentity(3, "Earlier Choice");
    // Planted directly, so that UserSelect stays the only call and there is a known choice to
    // lose.
    std::memcpy(&TwainState.selectedSource, &earlier, sizeof earlier);
    fakedsm::AnswerNext(UserSelect, Reply{.returnCode = row.returnCode, .identity = row.chosen});
    MarkCalls();

    EXPECT_EQ(BoxesShownBy(SelectSource), row.boxes);

    const auto calls = CallsSinceMark();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].triplet, UserSelect);
    EXPECT_EQ(calls[0].originPointer, &TwainState.appIdentity);
    EXPECT_EQ(calls[0].destinationPointer, nullptr);
    const auto given = calls[0].DataAs<TW_IDENTITY>();
    // The earlier choice is not passed to the manager; the record goes out zeroed. A null
    // destination means the call is for the manager itself.
    EXPECT_TRUE(AllZero(&given, sizeof given));
    EXPECT_TRUE(SameBytes(TwainState.selectedSource, row.selects ? row.chosen : earlier));
    EXPECT_FALSE(TwainState.sourceOpen);
}

// The first source is enabled when the second is chosen. Only selectedSource may change, since
// later calls to the running source still need the identity in openSource.
TEST_F(SelectionTest, ChoiceWhileASourceIsOpenTakesEffectAtTheNextOpen) {
    const TW_IDENTITY first = SourceIdentity(1, "First");
    AcquireEnabledSource(first);
    const TW_IDENTITY second = SourceIdentity(2, "Second");
    fakedsm::AnswerNext(UserSelect, Reply{.identity = second});

    BoxesShownBy(SelectSource);

    EXPECT_TRUE(SameBytes(TwainState.selectedSource, second));
    EXPECT_TRUE(SameBytes(TwainState.openSource, first));
    EXPECT_TRUE(TwainState.sourceEnabled);
}

}  // namespace
}  // namespace twaintest
