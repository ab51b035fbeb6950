// An ini file, the Windows way: %REPLAY_SOURCE_SETTINGS% when set, else
// %APPDATA%\Capture Probe\replay-source.ini, read and written with the profile functions.
#include "sources/replay/core/settings_store.h"

#include "sources/common/wide_text.h"

#include "sources/common/environment.h"
#include "platform/windows/win_api.h"

namespace {

// An empty directory means there is none to create; an empty file means there is nowhere to keep
// the setting.
struct SettingsPath {
    std::wstring directory;
    std::wstring file;
};

SettingsPath Path() {
    const std::wstring fromEnvironment = EnvironmentVariable(L"REPLAY_SOURCE_SETTINGS");
    if (!fromEnvironment.empty()) return {{}, fromEnvironment};
    const std::wstring appData = EnvironmentVariable(L"APPDATA");
    // Without either variable both fields stay empty: loading then gives an empty path and saving
    // does nothing.
    if (appData.empty()) return {};
    return {appData + L"\\Capture Probe", appData + L"\\Capture Probe\\replay-source.ini"};
}

}  // namespace

std::string LoadChosenRecording() {
    const SettingsPath path = Path();
    if (path.file.empty()) return {};
    wchar_t text[MAX_PATH + 1];
    // The buffer holds MAX_PATH characters and the terminator; a longer value is cut to fit, and a
    // missing file or key gives the empty default.
    GetPrivateProfileStringW(L"Replay", L"recording", L"", text, MAX_PATH + 1, path.file.c_str());
    return wide_text::PathOf(text);
}

void SaveChosenRecording(const std::string& recording) {
    const SettingsPath path = Path();
    if (path.file.empty()) return;
    // Writing a profile string creates the file but not its directory. The call simply fails when
    // the directory exists, so its result is not looked at.
    if (!path.directory.empty()) CreateDirectoryW(path.directory.c_str(), nullptr);
    WritePrivateProfileStringW(L"Replay", L"recording", wide_text::WidePath(recording).c_str(), path.file.c_str());
}
