// The Replay Source's own modeless dialog on Windows, from the DLL's dialog resource: which
// recording plays, the recorded source, the calls with the current one marked, the first
// departure from the recording, and Play, Step and Close.
#pragma once

#include "sources/replay/core/replay_source.h"

#include "platform/windows/win_api.h"

#include <string>
#include <vector>

class ReplayDialog {
public:
    using Actions = ReplayShell::DialogActions;

    // Owned by `parent`, shown and focused on Play.
    ReplayDialog(HINSTANCE module, HWND parent, Actions actions);
    ~ReplayDialog();
    ReplayDialog(const ReplayDialog&) = delete;
    ReplayDialog& operator=(const ReplayDialog&) = delete;

    bool Created() const { return window_ != nullptr; }
    void ShowRecording(const RecordingView& view);
    void ShowCurrent(int row);
    void ShowDivergence(const std::string& utf8);
    void SetStatus(const std::string& utf8);
    void SetPlayEnabled(bool enabled);
    // Tab, Enter, Escape and access keys, for a dialog whose messages come through someone
    // else's loop.
    bool Handle(MSG& msg);

private:
    static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnCommand(int id, int code);
    void Choose();
    void SetRow(int row, bool current);
    void FocusOn(int id);

    Actions actions_;
    HWND window_ = nullptr;
    std::vector<std::wstring> rows_;
    int current_ = -1;
};
