#include "win32_source_dialog.h"

#include <cctype>

std::vector<TW_UINT16> RunApplicationLoop(DSENTRYPROC entry, TW_IDENTITY& application) {
    std::vector<TW_UINT16> notifications;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TW_EVENT event{&msg, MSG_NULL};
        if (entry(&application, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event) == TWRC_DSEVENT) {
            if (event.TWMessage != MSG_NULL) notifications.push_back(event.TWMessage);
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return notifications;
}

std::map<char, std::vector<std::string>> AccessKeyOwners(HWND dialog) {
    std::map<char, std::vector<std::string>> owners;
    EnumChildWindows(
        dialog,
        [](HWND child, LPARAM context) -> BOOL {
            char text[256] = {};
            GetWindowTextA(child, text, sizeof text);
            const std::string caption = text;
            const auto amp = caption.find('&');
            if (amp != std::string::npos && amp + 1 < caption.size() && caption[amp + 1] != '&') {
                const char key = static_cast<char>(std::tolower(static_cast<unsigned char>(caption[amp + 1])));
                (*reinterpret_cast<std::map<char, std::vector<std::string>>*>(context))[key].push_back(caption);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&owners));
    return owners;
}
