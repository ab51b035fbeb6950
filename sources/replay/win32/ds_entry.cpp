// replay.ds on Windows: the replay's core in a Win32 shell, with a dialog from the DLL's own
// resources, the chosen recording in an ini file under the user's application data, and its
// notifications posted as they were recorded. Its one export is DS_Entry.
#include "replay_dialog.h"
#include "sources/common/wide_text.h"

#include "sources/common/environment.h"
#include "sources/replay/core/replay_source.h"
#include "sources/replay/core/settings_store.h"
#include "platform/windows/win_api.h"
#include "platform/windows/win_export.h"

#include <cstdio>
#include <memory>

namespace {

HINSTANCE thisModule = nullptr;

// A real object of each kind GetObjectType names, the smallest there is; null for no kind.
HGDIOBJ GdiObjectOfKind(DWORD kind) {
    switch (kind) {
    case OBJ_PEN: return CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
    case OBJ_BRUSH: return CreateSolidBrush(RGB(0, 0, 0));
    case OBJ_DC: return CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    case OBJ_METADC: return CreateMetaFileW(nullptr);
    case OBJ_PAL: {
        LOGPALETTE palette{0x300, 1, {{0, 0, 0, 0}}};
        return CreatePalette(&palette);
    }
    case OBJ_FONT: {
        LOGFONTW font{};
        font.lfHeight = 12;
        return CreateFontIndirectW(&font);
    }
    case OBJ_BITMAP: return CreateBitmap(1, 1, 1, 1, nullptr);
    case OBJ_REGION: return CreateRectRgn(0, 0, 1, 1);
    case OBJ_METAFILE: return CloseMetaFile(CreateMetaFileW(nullptr));
    case OBJ_MEMDC: return CreateCompatibleDC(nullptr);
    case OBJ_EXTPEN: {
        LOGBRUSH brush{BS_SOLID, RGB(0, 0, 0), 0};
        return ExtCreatePen(PS_GEOMETRIC | PS_SOLID, 1, &brush, 0, nullptr);
    }
    case OBJ_ENHMETADC: return CreateEnhMetaFileW(nullptr, nullptr, nullptr, nullptr);
    case OBJ_ENHMETAFILE: return CloseEnhMetaFile(CreateEnhMetaFileW(nullptr, nullptr, nullptr, nullptr));
    case OBJ_COLORSPACE: {
        LOGCOLORSPACEW space{};
        space.lcsSignature = 0x50534F43;  // LCS_SIGNATURE, "PSOC": the header's is a multi-character constant
        space.lcsVersion = 0x400;
        space.lcsSize = sizeof space;
        space.lcsCSType = 0x73524742;  // LCS_sRGB, "sRGB"
        space.lcsIntent = LCS_GM_IMAGES;
        return CreateColorSpaceW(&space);
    }
    default: return nullptr;
    }
}

class Win32Shell : public ReplayShell {
public:
    std::string RecordingPath() override {
        const std::string fromEnvironment = wide_text::PathOf(EnvironmentVariable(L"CPE_REPLAY"));
        return fromEnvironment.empty() ? LoadChosenRecording() : fromEnvironment;
    }
    void RememberRecording(const std::string& path) override { SaveChosenRecording(path); }

    // The process's environment outlives the library, which the manager unloads on closing.
    std::string KeptPosition() override { return wide_text::PathOf(EnvironmentVariable(L"CPE_REPLAY_POSITION")); }
    void KeepPosition(const std::string& position) override {
        SetEnvironmentVariableW(L"CPE_REPLAY_POSITION", wide_text::WidePath(position).c_str());
    }

    // A registered message's number is this Windows session's own; another session's would
    // be someone else's here.
    unsigned NotificationMessage(unsigned recorded) override {
        if (recorded != 0 && recorded < 0xC000) return recorded;
        static const UINT message = RegisterWindowMessageW(L"Capture Probe Replay Source Notification");
        return message;
    }

    TW_HANDLE UnlockableHandle(std::uint32_t objectType) override {
        if (HGDIOBJ object = GdiObjectOfKind(objectType)) return object;
        // A movable block of no size is discarded from the start: no GlobalLock takes it.
        return GlobalAlloc(GMEM_MOVEABLE, 0);
    }

    bool CanShowDialog() override { return thisModule != nullptr; }

    bool ShowDialog(HWND parent, DialogActions actions) override {
        dialog_ = std::make_unique<ReplayDialog>(thisModule, parent, std::move(actions));
        if (!dialog_->Created()) dialog_.reset();
        return dialog_ != nullptr;
    }

    void CloseDialog() override { dialog_.reset(); }

    void ShowRecording(const RecordingView& view) override {
        if (dialog_) dialog_->ShowRecording(view);
    }
    void ShowCurrent(int row) override {
        if (dialog_) dialog_->ShowCurrent(row);
    }
    void ShowDivergence(const std::string& utf8) override {
        if (dialog_) dialog_->ShowDivergence(utf8);
    }
    void SetStatus(const std::string& utf8) override {
        if (dialog_) dialog_->SetStatus(utf8);
    }
    void SetPlayEnabled(bool enabled) override {
        if (dialog_) dialog_->SetPlayEnabled(enabled);
    }

    bool DialogMessage(const MSG& msg) override {
        MSG copy = msg;
        return dialog_ && dialog_->Handle(copy);
    }

    void Report(const std::string& line) override {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }

private:
    std::unique_ptr<ReplayDialog> dialog_;
};

ReplaySource& TheReplay() {
    static Win32Shell shell;
    static ReplaySource replay(shell);
    return replay;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) thisModule = module;
    return TRUE;
}

WIN_EXPORT TW_UINT16 TWAIN_CALL DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                         TW_MEMREF data) {
    return TheReplay().Entry(origin, dg, dat, msg, data);
}
