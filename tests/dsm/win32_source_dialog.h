// Driving a source's Windows dialog as an application does: its loop, which offers every
// message to the source first, and the access keys of the dialog's controls.
#pragma once

#include "platform/windows/win_api.h"
#include "protocol/twain.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// One pass of the application's loop: every waiting message offered to the source through
// MSG_PROCESSEVENT, the others translated and dispatched. Gives the notifications it claimed.
std::vector<TW_UINT16> RunApplicationLoop(DSENTRYPROC entry, TW_IDENTITY& application);

// Each access key (lower case) with the captions of the controls that have it.
std::map<char, std::vector<std::string>> AccessKeyOwners(HWND dialog);

// A source loaded from its .ds under an application window of its own, opened and enabled with
// its dialog, as an application does; disabled, closed and unloaded after each test.
class SourceDialogWin32 : public testing::Test {
protected:
    // beforeEnable runs once the source is open: what the application negotiates.
    void Open(const char* modulePath, const char* dialogTitle, const std::function<void()>& beforeEnable = {});
    void TearDown() override;

    std::vector<TW_UINT16> RunLoop() { return RunApplicationLoop(entry, application); }
    // A key pressed while `target` has the focus, as the application's loop would receive it.
    std::vector<TW_UINT16> Press(HWND target, WPARAM key);

    HWND parent = nullptr;
    HWND dialog = nullptr;
    HMODULE module = nullptr;
    DSENTRYPROC entry = nullptr;
    TW_IDENTITY application{};
    TW_IDENTITY source{};
};
