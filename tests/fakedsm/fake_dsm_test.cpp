// The scripted manager itself: what it records and what it writes back, as the suites that
// rely on it expect.
#include "tests/fakedsm/fake_dsm.h"

#include "platform/windows/standin.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using fakedsm::Reply;
using fakedsm::Triplet;

class ScriptedManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryA((windows.Path() + "/TWAIN_32.DLL").c_str());
        ASSERT_NE(module, nullptr);
        entry = reinterpret_cast<DSMENTRYPROC>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, MAKEINTRESOURCEA(1))));
        ASSERT_NE(entry, nullptr);
    }
    void TearDown() override {
        if (module != nullptr) FreeLibrary(module);
    }

    TW_UINT16 Call(const Triplet& triplet, TW_MEMREF data, pTW_IDENTITY destination = nullptr) {
        return entry(&origin, destination, triplet.dg, triplet.dat, triplet.msg, data);
    }

    fakedsm::WindowsDirectory windows;
    HMODULE module = nullptr;
    DSMENTRYPROC entry = nullptr;
    TW_IDENTITY origin{};
};

TEST_F(ScriptedManagerTest, RecordsEachDataRecordSizedByItsDat) {
    TW_IDENTITY identity{};
    TW_USERINTERFACE ui{};
    TW_STATUS status{};
    TW_PENDINGXFERS pending{};
    TW_IMAGEINFO info{};
    HWND parent = reinterpret_cast<HWND>(0x1234);
    TW_HANDLE slot = nullptr;
    MSG msg{};
    msg.message = 0x4242;
    TW_EVENT event{};
    event.pEvent = &msg;
    TW_CAPABILITY capability{};
    capability.hContainer = GlobalAlloc(GHND, 6);

    const struct {
        Triplet triplet;
        TW_MEMREF data;
        std::size_t size;
    } rows[] = {
        {{DG_CONTROL, DAT_IDENTITY, MSG_OPENDS}, &identity, sizeof identity},
        {{DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS}, &ui, sizeof ui},
        {{DG_CONTROL, DAT_STATUS, MSG_GET}, &status, sizeof status},
        {{DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER}, &pending, sizeof pending},
        {{DG_IMAGE, DAT_IMAGEINFO, MSG_GET}, &info, sizeof info},
        {{DG_CONTROL, DAT_PARENT, MSG_OPENDSM}, &parent, sizeof parent},
        {{DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET}, &slot, sizeof slot},
        {{DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT}, &event, sizeof event},
        {{DG_CONTROL, DAT_CAPABILITY, MSG_SET}, &capability, sizeof capability},
        {{DG_CONTROL, DAT_NULL, MSG_NULL}, &identity, 0},
    };
    for (const auto& row : rows) Call(row.triplet, row.data);

    const auto& calls = fakedsm::Calls();
    ASSERT_EQ(calls.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(calls[i].triplet, rows[i].triplet);
        EXPECT_EQ(calls[i].data.size(), rows[i].size) << fakedsm::ToString(rows[i].triplet);
        EXPECT_EQ(calls[i].originPointer, &origin);
    }
    EXPECT_EQ(calls[5].DataAs<HWND>(), parent);
    EXPECT_EQ(calls[7].referenced.size(), sizeof(MSG));
    EXPECT_EQ(calls[7].referenced[sizeof(HWND)], 0x42);
    EXPECT_EQ(calls[8].referenced, std::vector<unsigned char>(6, 0));
    GlobalFree(capability.hContainer);
}

TEST_F(ScriptedManagerTest, AnswersTheSequenceFirstThenTheTripletsQueueThenItsStandingReply) {
    const Triplet endXfer{DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER};
    fakedsm::AnswerAlways(endXfer, Reply{.count = 9});
    fakedsm::AnswerNext(endXfer, Reply{.count = 2});
    fakedsm::AnswerNext(endXfer, Reply{.count = 1});
    fakedsm::AnswerNext(Reply{.returnCode = TWRC_FAILURE, .count = 5});

    std::vector<int> counts;
    std::vector<int> codes;
    for (int i = 0; i < 5; ++i) {
        TW_PENDINGXFERS pending{};
        codes.push_back(Call(endXfer, &pending));
        counts.push_back(pending.Count);
    }
    EXPECT_EQ(counts, (std::vector<int>{5, 2, 1, 9, 9}));
    EXPECT_EQ(codes, (std::vector<int>{TWRC_FAILURE, 0, 0, 0, 0}));
    EXPECT_EQ(fakedsm::Calls()[0].returnCode, TWRC_FAILURE);
}

TEST_F(ScriptedManagerTest, HandsOverBlocksAndWritesWhatFitsTheDat) {
    const std::size_t blocksBefore = StandIn_LiveGlobalBlocks();
    TW_IMAGEINFO info{};
    info.ImageWidth = 640;
    info.BitsPerPixel = 24;
    fakedsm::AnswerNext(Reply{.returnCode = TWRC_XFERDONE, .dib = std::vector<unsigned char>{1, 2, 3, 4}});
    fakedsm::AnswerNext(Reply{.imageInfo = info});
    fakedsm::AnswerNext(Reply{.returnCode = TWRC_DSEVENT, .twMessage = MSG_XFERREADY});
    fakedsm::AnswerNext(Reply{.conditionCode = TWCC_BADVALUE});
    fakedsm::AnswerNext(Reply{.container = fakedsm::OneValue(TWTY_INT16, 7)});

    TW_HANDLE dib = nullptr;
    EXPECT_EQ(Call({DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET}, &dib), TWRC_XFERDONE);
    TW_IMAGEINFO read{};
    Call({DG_IMAGE, DAT_IMAGEINFO, MSG_GET}, &read);
    TW_EVENT event{};
    EXPECT_EQ(Call({DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT}, &event), TWRC_DSEVENT);
    TW_STATUS status{};
    Call({DG_CONTROL, DAT_STATUS, MSG_GET}, &status);
    TW_CAPABILITY capability{};
    Call({DG_CONTROL, DAT_CAPABILITY, MSG_GET}, &capability);

    ASSERT_NE(dib, nullptr);
    ASSERT_EQ(GlobalSize(dib), 4u);
    EXPECT_EQ(std::memcmp(GlobalLock(dib), "\1\2\3\4", 4), 0);
    GlobalUnlock(dib);
    EXPECT_EQ(read.ImageWidth, 640);
    EXPECT_EQ(read.BitsPerPixel, 24);
    EXPECT_EQ(event.TWMessage, MSG_XFERREADY);
    EXPECT_EQ(status.ConditionCode, TWCC_BADVALUE);
    const TW_HANDLE container = capability.hContainer;
    ASSERT_NE(container, nullptr);
    TW_ONEVALUE value;
    std::memcpy(&value, GlobalLock(container), sizeof value);
    GlobalUnlock(container);
    EXPECT_EQ(value.ItemType, TWTY_INT16);
    EXPECT_EQ(TW_UINT32{value.Item}, 7u);

    EXPECT_EQ(StandIn_LiveGlobalBlocks(), blocksBefore + 2);
    GlobalFree(dib);
    GlobalFree(container);
}

TEST_F(ScriptedManagerTest, CallsMadeInsideAnotherAreRecordedAfterIt) {
    const Triplet outer{DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT};
    const Triplet inner{DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS};
    TW_USERINTERFACE ui{};
    fakedsm::AnswerNext(outer, Reply{.during = [&] { Call(inner, &ui); }});
    TW_EVENT event{};

    Call(outer, &event);

    EXPECT_EQ(fakedsm::Triplets(), (std::vector<Triplet>{outer, inner}));
}

TEST(ScriptedManagerLifetime, RecordOutlivesTheLibraryAndLoadsAreCounted) {
    fakedsm::WindowsDirectory windows;
    HMODULE module = LoadLibraryA((windows.Path() + "/TWAIN_32.DLL").c_str());
    ASSERT_NE(module, nullptr);
    auto entry = reinterpret_cast<DSMENTRYPROC>(reinterpret_cast<void (*)()>(GetProcAddress(module, "DSM_Entry")));
    ASSERT_NE(entry, nullptr);
    TW_IDENTITY origin{};
    entry(&origin, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, nullptr);
    FreeLibrary(module);

    EXPECT_EQ(fakedsm::Loads(), 1);
    EXPECT_EQ(fakedsm::Unloads(), 1);
    ASSERT_EQ(fakedsm::Calls().size(), 1u);
    EXPECT_TRUE(fakedsm::Calls()[0].data.empty());
}

TEST(ScriptedManagerLifetime, VariantsExportWhatTheyAreNamedFor) {
    const struct {
        fakedsm::Variant variant;
        bool byName;
        bool byOrdinal;
    } rows[] = {{fakedsm::Variant::Scripted, true, true},
                {fakedsm::Variant::NameOnly, true, false},
                {fakedsm::Variant::NoExports, false, false}};
    for (const auto& row : rows) {
        fakedsm::WindowsDirectory windows(row.variant);
        HMODULE module = LoadLibraryA((windows.Path() + "/TWAIN_32.DLL").c_str());
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(GetProcAddress(module, "DSM_Entry") != nullptr, row.byName);
        EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(1)) != nullptr, row.byOrdinal);
        FreeLibrary(module);
    }
    fakedsm::WindowsDirectory missing(fakedsm::Variant::Missing);
    EXPECT_EQ(LoadLibraryA((missing.Path() + "/TWAIN_32.DLL").c_str()), nullptr);
}

}  // namespace
