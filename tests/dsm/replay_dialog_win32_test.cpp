// The Replay Source's Windows dialog, driven as an application drives it: the source loaded
// from its .ds with a recording, opened, negotiated and enabled with its dialog, every message
// handed to it through MSG_PROCESSEVENT.
#include "win32_source_dialog.h"

#include "sources/replay/win32/dialog_ids.h"
#include "platform/windows/win_api.h"
#include "session/session.h"
#include "tests/session/sample_session.h"
#include "protocol/twain.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Writes a recording and points CPE_REPLAY at it before the base class loads the source. When a
// test body starts, the refused transfer count and the two capability questions have been played
// and the dialog is up, so the replay stands at row 9 of its call list.
class ReplayDialogWin32 : public SourceDialogWin32 {
protected:
    void SetUp() override {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        recording = std::string(temp) + "cpe-replay-dialog-test.cpes";
        settings = std::string(temp) + "cpe-replay-dialog-test.ini";
        WriteRecording();
        SetEnvironmentVariableA("CPE_REPLAY", recording.c_str());
        SetEnvironmentVariableA("CPE_REPLAY_POSITION", nullptr);
        SetEnvironmentVariableA("REPLAY_SOURCE_SETTINGS", settings.c_str());
        // The negotiation is handed over as a callback because it has to fall between opening and
        // enabling. A fatal failure inside Open would otherwise end just that helper; the macro
        // ends SetUp too, and gtest then skips the test body.
        ASSERT_NO_FATAL_FAILURE(Open(REPLAY_MODULE, "Replay Source", [this] { Negotiate(); }));
    }

    void TearDown() override {
        // gtest runs TearDown even when SetUp failed, so the entry point may still be null.
        // Otherwise the reset drops pages that a test left pending, and it comes before the base
        // TearDown because TWAIN does not let a source be disabled while transfers are pending.
        if (entry != nullptr) {
            TW_PENDINGXFERS pending{};
            entry(&application, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
        }
        SourceDialogWin32::TearDown();
        DeleteFileA(recording.c_str());
        DeleteFileA(settings.c_str());
    }

    // The sample session, asking for ICAP_XRESOLUTION with no container.
    void WriteRecording() {
        std::vector<session::Call> calls = sessiontest::SampleCalls();
        // Index 6 is the seventh call, the ICAP_XRESOLUTION question that Negotiate asks with
        // TWON_DONTCARE16 and a null container. The recorded form has to match it, or the question
        // itself would count as a departure.
        calls[6].sent = session::Capability{ICAP_XRESOLUTION, TWON_DONTCARE16, {}};
        callCount = calls.size();
        session::Writer writer(recording);
        writer.WriteHeader(sessiontest::SampleHeader());
        for (const session::Call& call : calls) writer.WriteCall(call);
        writer.WriteEnd(0);
        ASSERT_FALSE(writer.Failed()) << writer.Error();
    }

    // Repeats the recorded negotiation: the transfer count of 1 is refused, as it was when
    // recorded, then the two questions are answered. The application owns the containers on both
    // paths, so each is freed here whatever the return code.
    void Negotiate() {
        TW_CAPABILITY capability{CAP_XFERCOUNT, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
        auto* one = static_cast<TW_ONEVALUE*>(GlobalLock(capability.hContainer));
        one->ItemType = TWTY_INT16;
        one->Item = 1;
        GlobalUnlock(capability.hContainer);
        EXPECT_EQ(entry(&application, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability), TWRC_FAILURE);
        GlobalFree(capability.hContainer);
        for (TW_UINT16 cap : {CAP_XFERCOUNT, ICAP_XRESOLUTION}) {
            capability = TW_CAPABILITY{cap, TWON_DONTCARE16, nullptr};
            EXPECT_EQ(entry(&application, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &capability), TWRC_SUCCESS);
            GlobalFree(capability.hContainer);
        }
    }

    // Gives what GetObjectType said of the page's handle.
    DWORD TakeOnePage() {
        // Makes the three calls of one recorded page (image info, native transfer, end of
        // transfer), so each use moves the replay on by three rows.
        TW_IMAGEINFO info{};
        EXPECT_EQ(entry(&application, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
        TW_HANDLE handle = nullptr;
        EXPECT_EQ(entry(&application, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_XFERDONE);
        // GetObjectType gives 0 for a handle that is not a GDI object. That answer decides how to
        // release the page: DeleteObject for a GDI handle, GlobalFree for a block of global
        // memory.
        const DWORD kind = GetObjectType(handle);
        if (kind != 0) {
            DeleteObject(handle);
        } else {
            GlobalFree(handle);
        }
        TW_PENDINGXFERS pending{};
        EXPECT_EQ(entry(&application, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
        return kind;
    }

    // The row must exist. LB_GETTEXTLEN leaves out the terminator while LB_GETTEXT writes it, and
    // it lands on the null that std::string keeps just past its last character.
    std::string CallsRow(int row) {
        HWND calls = GetDlgItem(dialog, IDC_CALLS);
        std::string text(static_cast<std::size_t>(SendMessageA(calls, LB_GETTEXTLEN, row, 0)), '\0');
        SendMessageA(calls, LB_GETTEXT, row, reinterpret_cast<LPARAM>(text.data()));
        return text;
    }

    std::string recording;
    std::string settings;
    std::size_t callCount = 0;
};

TEST_F(ReplayDialogWin32, EveryControlHasItsOwnAccessKeyAsOnLinux) {
    const std::map<char, std::vector<std::string>> owners = AccessKeyOwners(dialog);
    // The map hands its keys out in ascending order, so the joined string can be compared with one
    // sorted literal, whatever order the controls were created in.
    std::string keys;
    for (const auto& [key, captions] : owners) {
        keys += key;
        EXPECT_EQ(captions.size(), 1u) << "'" << key << "' is the access key of " << captions.size() << " controls";
    }
    EXPECT_EQ(keys, "chlprt");
    EXPECT_EQ(GetWindow(dialog, GW_OWNER), parent) << "owned by the application's window";
}

TEST_F(ReplayDialogWin32, ListsTheCallsStepsAndPlaysThroughTheApplicationsLoop) {
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_CALLS, LB_GETCOUNT, 0, 0), static_cast<LRESULT>(callCount));
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_CALLS, LB_GETCURSEL, 0, 0), 9) << "the transfer-ready notification";
    EXPECT_EQ(CallsRow(9).rfind("> ", 0), 0u) << CallsRow(9);
    char source[256] = {};
    GetDlgItemTextA(dialog, IDC_SOURCE, source, sizeof source);
    EXPECT_NE(std::string(source).find("Example Devices"), std::string::npos) << source;
    EXPECT_TRUE(RunLoop().empty()) << "nothing is posted before Play or Step";

    SendMessageA(GetDlgItem(dialog, IDC_STEP), BM_CLICK, 0, 0);
    ASSERT_EQ(RunLoop(), std::vector<TW_UINT16>{MSG_XFERREADY});
    EXPECT_EQ(TakeOnePage(), 0u) << "a DIB in global memory";
    EXPECT_EQ(TakeOnePage(), static_cast<DWORD>(OBJ_BITMAP)) << "a bitmap handle, as the recording says";
    EXPECT_TRUE(RunLoop().empty()) << "Step posted one notification only";
    // Step moved the replay from row 9 to row 10, and two pages of three calls each bring it to
    // 16, the recorded close request, which waits for the next Play or Step.
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_CALLS, LB_GETCURSEL, 0, 0), 16);

    // Return presses the default button, Play.
    EXPECT_EQ(Press(GetFocus(), VK_RETURN), std::vector<TW_UINT16>{MSG_CLOSEDSREQ});
}

// Chosen with no recording, the source takes the transfer count and is enabled with its dialog,
// which asks for a recording with Choose... focused and the default button.
class ReplayDialogWin32WithoutRecording : public SourceDialogWin32 {
protected:
    void SetUp() override {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        settings = std::string(temp) + "cpe-replay-dialog-none.ini";
        // A settings file left by an earlier run could carry state into this one, so the source
        // starts without it.
        DeleteFileA(settings.c_str());
        SetEnvironmentVariableA("CPE_REPLAY", nullptr);
        SetEnvironmentVariableA("CPE_REPLAY_POSITION", nullptr);
        SetEnvironmentVariableA("REPLAY_SOURCE_SETTINGS", settings.c_str());
        ASSERT_NO_FATAL_FAILURE(Open(REPLAY_MODULE, "Replay Source", [this] {
            TW_CAPABILITY capability{CAP_XFERCOUNT, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
            auto* one = static_cast<TW_ONEVALUE*>(GlobalLock(capability.hContainer));
            one->ItemType = TWTY_INT16;
            one->Item = 1;
            GlobalUnlock(capability.hContainer);
            EXPECT_EQ(entry(&application, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability), TWRC_SUCCESS);
            GlobalFree(capability.hContainer);
        }));
    }

    std::string settings;
};

TEST_F(ReplayDialogWin32WithoutRecording, AsksForARecordingWithChooseFocused) {
    char status[256] = {};
    GetDlgItemTextA(dialog, IDC_STATUS, status, sizeof status);
    EXPECT_STREQ(status, "No recording chosen: choose one to play");
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDC_CHOOSE));
    // DM_GETDEFID returns the identifier in the low word and the DC_HASDEFID flag in the high
    // word, hence LOWORD.
    EXPECT_EQ(LOWORD(SendMessageA(dialog, DM_GETDEFID, 0, 0)), IDC_CHOOSE);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_PLAY)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_STEP)));
    EXPECT_TRUE(RunLoop().empty()) << "nothing to post";
}

}  // namespace
