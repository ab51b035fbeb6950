// The virtual scanner's Windows dialog, driven as an application drives it: the source loaded
// from its .ds, opened and enabled with its dialog, every message handed to it through
// MSG_PROCESSEVENT.
#include "win32_source_dialog.h"

#include "sources/virtual_scanner/win32/dialog_ids.h"
#include "platform/windows/win_api.h"
#include "twain/twain.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

class ScannerDialogWin32 : public testing::Test {
protected:
    void SetUp() override {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        settings = std::string(temp) + "cpe-scanner-dialog-test.ini";
        DeleteFileA(settings.c_str());
        SetEnvironmentVariableA("VIRTUAL_SCANNER_SETTINGS", settings.c_str());

        parent = CreateWindowA("STATIC", "application", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                               nullptr, nullptr);
        ASSERT_NE(parent, nullptr);
        module = LoadLibraryA(SCANNER_MODULE);
        ASSERT_NE(module, nullptr) << SCANNER_MODULE;
        entry = reinterpret_cast<DSENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(module, "DS_Entry")));
        ASSERT_NE(entry, nullptr);
        application.Id = 1;
        source.Id = 2;
        ASSERT_EQ(entry(&application, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source), TWRC_SUCCESS);
        TW_USERINTERFACE ui{1, 0, parent};
        ASSERT_EQ(entry(&application, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
        dialog = FindWindowA("#32770", "Virtual Scanner");
        ASSERT_NE(dialog, nullptr);
    }

    void TearDown() override {
        if (entry != nullptr) {
            TW_USERINTERFACE ui{};
            entry(&application, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
            entry(&application, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source);
        }
        if (module != nullptr) FreeLibrary(module);
        if (parent != nullptr) DestroyWindow(parent);
        DeleteFileA(settings.c_str());
    }

    std::vector<TW_UINT16> RunLoop() { return RunApplicationLoop(entry, application); }

    // A key pressed while `target` has the focus, as the application's loop would receive it.
    std::vector<TW_UINT16> Press(HWND target, WPARAM key) {
        PostMessageA(target, WM_KEYDOWN, key, 1);
        PostMessageA(target, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
        return RunLoop();
    }

    std::string settings;
    HWND parent = nullptr;
    HWND dialog = nullptr;
    HMODULE module = nullptr;
    DSENTRYPROC entry = nullptr;
    TW_IDENTITY application{};
    TW_IDENTITY source{};
};

TEST_F(ScannerDialogWin32, OpensOnThePageCountWithItsTextSelected) {
    HWND pages = GetDlgItem(dialog, IDC_PAGES);
    EXPECT_EQ(GetFocus(), pages);
    DWORD start = 0;
    DWORD end = 0;
    SendMessageA(pages, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, static_cast<DWORD>(GetWindowTextLengthA(pages)));
    EXPECT_EQ(GetWindow(dialog, GW_OWNER), parent) << "owned by the application's window";
}

TEST_F(ScannerDialogWin32, TabWalksTheControlsTopToBottomThenScanAndClose) {
    // Width and height only show a named size's pixels: disabled, so Tab passes them by.
    const std::vector<int> expected{IDC_PAGES,           IDC_PIXELTYPE,       IDC_PAGESIZE,
                                    IDC_RESOLUTION,      IDC_TOPDOWN,         IDC_FILLSIZEIMAGE,
                                    IDC_REFUSEXFERCOUNT, IDC_XFERCOUNTCONDITION, IDC_XFERCOUNTCHECKSTATUS,
                                    IDC_REFUSEENABLE,    IDC_CANCELTRANSFER,  IDC_CANCELATPAGE,
                                    IDC_REFUSEIMAGEINFO, IDC_IMAGEINFOATPAGE, IDC_REFUSEDISABLE,
                                    IDC_REFUSECLOSE,     IDC_IGNOREXFERCOUNT, IDC_SCAN,
                                    IDC_CLOSE,           IDC_PAGES};
    std::vector<int> walked{GetDlgCtrlID(GetFocus())};
    for (std::size_t i = 1; i < expected.size(); ++i) {
        Press(GetFocus(), VK_TAB);
        walked.push_back(GetDlgCtrlID(GetFocus()));
    }
    EXPECT_EQ(walked, expected);
}

// Called with the system's calling convention (stdcall on 32-bit Windows), which a lambda's
// function pointer does not have.
BOOL CALLBACK NoteAccessKey(HWND child, LPARAM context) {
    char text[256] = {};
    GetWindowTextA(child, text, sizeof text);
    const std::string caption = text;
    const auto amp = caption.find('&');
    if (amp != std::string::npos && amp + 1 < caption.size() && caption[amp + 1] != '&') {
        const char key = static_cast<char>(std::tolower(static_cast<unsigned char>(caption[amp + 1])));
        (*reinterpret_cast<std::map<char, std::vector<std::string>>*>(context))[key].push_back(caption);
    }
    return TRUE;
}

TEST_F(ScannerDialogWin32, EveryControlHasItsOwnAccessKeyAsOnLinux) {
    const std::map<char, std::vector<std::string>> owners = AccessKeyOwners(dialog);
    std::string keys;
    for (const auto& [key, captions] : owners) {
        keys += key;
        EXPECT_EQ(captions.size(), 1u) << "'" << key << "' is the access key of " << captions.size() << " controls";
    }
    EXPECT_EQ(keys, "cdefghiklnprstuwyz");
}

TEST_F(ScannerDialogWin32, KeysTypedInTheDialogReachItThroughTheApplicationsLoop) {
    HWND pages = GetDlgItem(dialog, IDC_PAGES);
    SetFocus(pages);
    EXPECT_TRUE(RunLoop().empty());
    // Return presses the default button, Scan.
    const std::vector<TW_UINT16> afterReturn = Press(pages, VK_RETURN);
    ASSERT_EQ(afterReturn, std::vector<TW_UINT16>{MSG_XFERREADY});
    TW_PENDINGXFERS pending{};
    ASSERT_EQ(entry(&application, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);
    // Escape asks the application to close the source, as Close does; the dialog stays.
    EXPECT_EQ(Press(GetFocus(), VK_ESCAPE), std::vector<TW_UINT16>{MSG_CLOSEDSREQ});
    EXPECT_TRUE(IsWindow(dialog));
}

}  // namespace
