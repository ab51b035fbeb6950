// The capability window on the Windows API: a dialog built at run time (the program carries no
// resource script), with the same controls and access keys as on Qt.
#pragma once

#include "app/capability_window/capability_model.h"

#include "platform/windows/win_api.h"

// Control identifiers, for tests that find the controls.
enum CapabilityControl : int {
    IDC_CAPS_LIST_LABEL = 100,
    IDC_CAPS_LIST,
    IDC_CAPS_LEGEND,
    IDC_CAPS_VALUE_LABEL,
    IDC_CAPS_VALUE,
    IDC_CAPS_SET,
    IDC_CAPS_RESET,
    IDC_CAPS_RESETALL,
    IDC_CAPS_STATUS,
    IDC_CAPS_ACQUIRE,
};

class CapabilityDialog {
public:
    // Modeless, owned by owner, shown with the list focused. RunCapabilityWindow makes it modal.
    CapabilityDialog(HWND owner, CapabilityModel& model);
    ~CapabilityDialog();
    CapabilityDialog(const CapabilityDialog&) = delete;
    CapabilityDialog& operator=(const CapabilityDialog&) = delete;

    HWND Window() const { return window_; }
    bool Ended() const { return ended_; }
    CapabilityWindowEnd End() const { return end_; }
    // Tab, Return, Escape and access keys for a message its loop retrieved.
    bool Handle(MSG& msg);

private:
    static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void CreateControls();
    void ShowRows();
    void RowChosen();
    std::size_t ChosenRow() const;
    std::string ValueText() const;
    void Finish(CapabilityWindowEnd end);

    CapabilityModel& model_;
    HWND window_ = nullptr;
    bool ended_ = false;
    bool filling_ = false;
    CapabilityWindowEnd end_ = CapabilityWindowEnd::Close;
};
