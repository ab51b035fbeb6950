// An ini file, the Windows way: %VIRTUAL_SCANNER_SETTINGS% when set, else
// %APPDATA%\Capture Probe\virtual-scanner.ini, read and written with the profile functions.
// The layout is the one Qt writes on Linux, so a file moves between the two.
#include "sources/virtual_scanner/core/settings_store.h"

#include "sources/common/environment.h"
#include "platform/windows/win_api.h"

#include <string>

namespace {

std::wstring Ascii(const char* text) { return std::wstring(text, text + std::char_traits<char>::length(text)); }

class ProfileFile : public SettingsFile {
public:
    ProfileFile() {
        path_ = EnvironmentVariable(L"VIRTUAL_SCANNER_SETTINGS");
        if (!path_.empty()) return;
        const std::wstring appData = EnvironmentVariable(L"APPDATA");
        if (appData.empty()) return;
        directory_ = appData + L"\\Capture Probe";
        path_ = directory_ + L"\\virtual-scanner.ini";
    }

    bool Usable() const { return !path_.empty(); }

    std::optional<std::string> Value(const char* section, const char* key) const override {
        // A value no one would write tells a missing key from an empty one.
        constexpr wchar_t kMissing[] = L"\x01";
        wchar_t text[256];
        GetPrivateProfileStringW(Ascii(section).c_str(), Ascii(key).c_str(), kMissing, text,
                                 static_cast<DWORD>(std::size(text)), path_.c_str());
        if (std::wstring(text) == kMissing) return std::nullopt;
        std::string value;
        for (const wchar_t* c = text; *c != L'\0'; ++c) value += *c < 0x80 ? static_cast<char>(*c) : '?';
        return value;
    }

    void SetValue(const char* section, const char* key, const std::string& value) override {
        if (!directory_.empty()) CreateDirectoryW(directory_.c_str(), nullptr);
        WritePrivateProfileStringW(Ascii(section).c_str(), Ascii(key).c_str(), Ascii(value.c_str()).c_str(),
                                   path_.c_str());
    }

private:
    std::wstring directory_;
    std::wstring path_;
};

}  // namespace

ScannerSettings LoadScannerSettings() {
    const ProfileFile file;
    return file.Usable() ? ReadScannerSettings(file) : ScannerSettings{};
}

void SaveScannerSettings(const ScannerSettings& settings) {
    ProfileFile file;
    if (file.Usable()) WriteScannerSettings(settings, file);
}
