// The virtual scanner's own modeless dialog on Windows, from the DLL's dialog resource: what
// to scan, which faults to commit, and the Scan and Close buttons.
#pragma once

#include "sources/virtual_scanner/core/virtual_scanner.h"

#include "platform/windows/win_api.h"

#include <string>

class ScannerDialog {
public:
    using Actions = ScannerShell::DialogActions;

    // Owned by `parent`, shown and focused on its page count.
    ScannerDialog(HINSTANCE module, HWND parent, const ScannerSettings& settings, Actions actions);
    ~ScannerDialog();
    ScannerDialog(const ScannerDialog&) = delete;
    ScannerDialog& operator=(const ScannerDialog&) = delete;

    bool Created() const { return window_ != nullptr; }
    void ShowSettings(const ScannerSettings& settings);
    void SetStatus(const std::string& utf8);
    void SetScanEnabled(bool enabled);
    // Tab, Enter, Escape and access keys, for a dialog whose messages come through someone
    // else's loop.
    bool Handle(MSG& msg);

private:
    static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void FillChoices();
    void OnCommand(int id, int code);
    ScannerSettings CurrentSettings() const;
    void ShowPagePixels();
    void SettingsEdited();
    int Number(int id, int fallback, int lowest, int highest) const;
    void SetNumber(int id, int value);
    bool Checked(int id) const;
    int SelectedData(int id) const;
    void SelectData(int id, int value);

    Actions actions_;
    HWND window_ = nullptr;
    bool showing_ = false;
    ScannerSettings shown_;  // what the controls said last; a field being typed keeps its last good value
};
