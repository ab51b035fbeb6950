/*
 * Loads a source, opens and enables it under a plain parent window, and feeds it the thread's
 * waiting messages. Open fills the fixture's handles in the order the steps need them, and
 * TearDown releases them. Press queues a keystroke and drains it through the message loop, which
 * returns the notifications the source raised.
 */
#include "win32_source_dialog.h"

#include <cctype>

// Ends when the queue is empty, so messages posted while others are being handled belong to the
// same pass.
std::vector<TW_UINT16> RunApplicationLoop(DSENTRYPROC entry, TW_IDENTITY& application) {
    std::vector<TW_UINT16> notifications;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TW_EVENT event{&msg, MSG_NULL};
        if (entry(&application, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event) == TWRC_DSEVENT) {
            // A source may claim a message without having anything to tell, such as input for its
            // dialog; only real notifications are kept.
            if (event.TWMessage != MSG_NULL) notifications.push_back(event.TWMessage);
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return notifications;
}

namespace {

// Called with the system's calling convention (stdcall on 32-bit Windows), which a lambda's
// function pointer does not have.
BOOL CALLBACK NoteAccessKey(HWND child, LPARAM context) {
    char text[256] = {};
    GetWindowTextA(child, text, sizeof text);
    const std::string caption = text;
    const auto amp = caption.find('&');
    // "&Scan" gives key 's'. A doubled ampersand draws a literal one, and a trailing ampersand has
    // no letter after it.
    if (amp != std::string::npos && amp + 1 < caption.size() && caption[amp + 1] != '&') {
        // tolower is undefined for negative values, hence the cast to unsigned char first.
        const char key = static_cast<char>(std::tolower(static_cast<unsigned char>(caption[amp + 1])));
        (*reinterpret_cast<std::map<char, std::vector<std::string>>*>(context))[key].push_back(caption);
    }
    return TRUE;
}

}  // namespace

std::map<char, std::vector<std::string>> AccessKeyOwners(HWND dialog) {
    std::map<char, std::vector<std::string>> owners;
    // The enumeration finishes before the call returns, so passing the address of a local is fine.
    EnumChildWindows(dialog, NoteAccessKey, reinterpret_cast<LPARAM>(&owners));
    return owners;
}

// A failed ASSERT leaves only this function; members set so far keep their values, and TearDown
// goes by them.
void SourceDialogWin32::Open(const char* modulePath, const char* dialogTitle,
                             const std::function<void()>& beforeEnable) {
    parent = CreateWindowA("STATIC", "application", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr, nullptr,
                           nullptr);
    ASSERT_NE(parent, nullptr);
    module = LoadLibraryA(modulePath);
    ASSERT_NE(module, nullptr) << modulePath;
    entry = reinterpret_cast<DSENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(module, "DS_Entry")));
    ASSERT_NE(entry, nullptr);
    application.Id = 1;
    source.Id = 2;
    ASSERT_EQ(entry(&application, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source), TWRC_SUCCESS);
    if (beforeEnable) beforeEnable();
    TW_USERINTERFACE ui{1, 0, parent};
    ASSERT_EQ(entry(&application, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    dialog = FindWindowA("#32770", dialogTitle);
    ASSERT_NE(dialog, nullptr);
}

// The source is called before its library is freed, because entry points into that library.
void SourceDialogWin32::TearDown() {
    if (entry != nullptr) {
        TW_USERINTERFACE ui{};
        entry(&application, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        entry(&application, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source);
    }
    if (module != nullptr) FreeLibrary(module);
    if (parent != nullptr) DestroyWindow(parent);
}

std::vector<TW_UINT16> SourceDialogWin32::Press(HWND target, WPARAM key) {
    // Posted rather than sent, so that the keys pass through the queue and the source is offered
    // them first.
    PostMessageA(target, WM_KEYDOWN, key, 1);
    PostMessageA(target, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
    return RunLoop();
}
