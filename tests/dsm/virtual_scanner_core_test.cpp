// The scanner's core without any shell's toolkit: the chart's pixels, the settings it reads,
// and the two ways it notifies the application.
#include "sources/virtual_scanner/core/glyphs.h"
#include "sources/virtual_scanner/core/scanner_settings.h"
#include "sources/virtual_scanner/core/test_chart.h"
#include "sources/virtual_scanner/core/virtual_scanner.h"
#include "platform/windows/win_api.h"
#ifndef _WIN32
#include "platform/windows/standin.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace {

// A window of the platform's own for the scanner to post to.
HWND MakeWindow() {
#ifdef _WIN32
    return CreateWindowA("STATIC", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
#else
    return StandIn_CreateWindow(nullptr, nullptr);
#endif
}

void DestroyTestWindow(HWND window) {
#ifdef _WIN32
    DestroyWindow(window);
#else
    StandIn_DestroyWindow(window);
#endif
}

constexpr unsigned kNotification = WM_USER + 7;

bool NotificationQueued(HWND window) {
    MSG msg;
    return PeekMessageA(&msg, window, kNotification, kNotification, PM_NOREMOVE) != FALSE;
}

constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kWhite = 0xffffff;

// The pixel at the centre of dot (c, r) of a line of glyphs drawn at `scale` from (left, top).
std::uint32_t DotPixel(const RgbImage& page, int left, int top, int scale, int index, int c, int r) {
    return page.At(left + (index * glyphs::kAdvance + c) * scale + scale / 2, top + r * scale + scale / 2);
}

// Every dot of `text`, centred in `box` (or from its left edge), black exactly where its glyph has ink.
void ExpectLine(const RgbImage& page, const std::string& text, const ChartLayout::Box& box, bool centred) {
    const int scale = GlyphScale(text, box);
    const int width = glyphs::LineWidth(text) * scale;
    const int left = centred ? box.left + (box.width - width) / 2 : box.left;
    const int top = box.top + (box.height - glyphs::kHeight * scale) / 2;
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (int r = 0; r < glyphs::kHeight; ++r) {
            for (int c = 0; c < glyphs::kWidth; ++c) {
                const bool ink = (glyphs::Row(text[i], r) >> (glyphs::kWidth - 1 - c) & 1) != 0;
                EXPECT_EQ(DotPixel(page, left, top, scale, static_cast<int>(i), c, r), ink ? kBlack : kWhite)
                    << "'" << text[i] << "' of \"" << text << "\", dot " << c << "," << r;
            }
        }
    }
}

TEST(TestChart, EveryPartIsWhereTheLayoutSaysAndDrawnFromTheGlyphs) {
    const PixelSize size{827, 1169};  // A4 at 100 dpi: large enough for every glyph to show whole
    const PageLabel label{3, 3, 24, 100};
    const RgbImage page = RenderTestPage(size, label);
    ASSERT_EQ(page.width, 827);
    ASSERT_EQ(page.height, 1169);
    const ChartLayout layout = LayOutChart(size);

    for (const auto& [x, y] : {std::pair{0, 0}, {826, 0}, {0, 1168}, {826, 1168}, {400, 0}, {0, 600}}) {
        EXPECT_EQ(page.At(x, y), kBlack) << "frame at " << x << "," << y;
    }
    EXPECT_EQ(page.At(layout.margin / 2, 600), kWhite) << "margin";

    const auto& bars = layout.bars;
    for (int i = 0; i < 8; ++i) {
        const int x = bars.left + bars.width * (2 * i + 1) / 16;
        EXPECT_EQ(page.At(x, bars.top + bars.height / 2), kColourBars[i]) << "bar " << i;
    }
    EXPECT_EQ(page.At(bars.left + 5, bars.top), kBlack) << "bars are outlined";

    const auto& ramp = layout.ramp;
    const int rampY = ramp.top + ramp.height / 2;
    EXPECT_EQ(page.At(ramp.left + 1, rampY), 0x000000u + (255 / (ramp.width - 1)) * 0x010101u);
    EXPECT_EQ(page.At(ramp.left + ramp.width - 2, rampY), 0xfefefeu);
    EXPECT_EQ(page.At(ramp.left + (ramp.width - 1) / 2, rampY), 0x7f7f7fu);

    ExpectLine(page, "TOP", layout.top, false);
    ExpectLine(page, "3", layout.number, true);
    const std::string caption = ChartCaption(size, label);
    EXPECT_EQ(caption, "VIRTUAL SCANNER - PAGE 3 OF 3 - 24-BIT, 827 X 1169 PIXELS, 100 DPI");
    ExpectLine(page, caption, layout.caption, true);
}

TEST(TestChart, ACaptionTooWideForOneLineIsBrokenAfterThePageCount) {
    const PixelSize size{320, 240};
    const RgbImage page = RenderTestPage(size, PageLabel{2, 3, 8, 100});
    const ChartLayout layout = LayOutChart(size);
    const auto lines = CaptionLines(ChartCaption(size, PageLabel{2, 3, 8, 100}), layout.caption.width);
    ASSERT_EQ(lines, (std::vector<std::string>{"VIRTUAL SCANNER - PAGE 2 OF 3", "8-BIT, 320 X 240 PIXELS, 100 DPI"}));
    const auto boxes = CaptionBoxes(layout.caption, 2);
    ExpectLine(page, lines[0], boxes[0], true);
    ExpectLine(page, lines[1], boxes[1], true);
}

TEST(TestChart, ACaptionSaysThePageCountOnlyWhenTheScanHasOne) {
    EXPECT_EQ(ChartCaption({40, 30}, PageLabel{7, 0, 1, 50}), "VIRTUAL SCANNER - PAGE 7 - 1-BIT, 40 X 30 PIXELS, 50 DPI");
    EXPECT_EQ(CaptionLines(ChartCaption({40, 30}, PageLabel{7, 0, 1, 50}), 40),
              (std::vector<std::string>{"VIRTUAL SCANNER - PAGE 7", "1-BIT, 40 X 30 PIXELS, 50 DPI"}));
}

TEST(TestChart, TinyAndImpossiblePages) {
    // Text wider than a tiny page is clipped to its box and leaves the frame alone.
    const RgbImage tiny = RenderTestPage({7, 5}, PageLabel{123, 999, 1, 25});
    ASSERT_EQ(tiny.pixels.size(), 35u);
    for (int x = 0; x < 7; ++x) EXPECT_EQ(tiny.At(x, 0), kBlack);
    EXPECT_TRUE(RenderTestPage({0, 10}, PageLabel{1, 1, 24, 100}).IsNull());
    EXPECT_TRUE(RenderTestPage({10, -1}, PageLabel{1, 1, 24, 100}).IsNull());
}

class MemorySettings : public SettingsFile {
public:
    std::optional<std::string> Value(const char* section, const char* key) const override {
        const auto found = values.find(std::string(section) + "/" + key);
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    void SetValue(const char* section, const char* key, const std::string& value) override {
        values[std::string(section) + "/" + key] = value;
    }
    std::map<std::string, std::string> values;
};

TEST(ScannerSettingsFile, UnreadableValuesFallBackToDefaults) {
    MemorySettings file;
    file.values = {{"scan/pages", "0"},           {"scan/pixelType", "7"},     {"scan/resolution", "100abc"},
                   {"scan/width", "8001"},        {"scan/height", " 77 "},     {"scan/pageSize", "letter"},
                   {"scan/topDown", "yes"},       {"scan/fillSizeImage", "0"}, {"faults/refuseClose", "TRUE"},
                   {"faults/cancelAtPage", "-3"}, {"faults/xferCountCondition", "99999999999"}};
    const ScannerSettings read = ReadScannerSettings(file);
    const ScannerSettings defaults;
    EXPECT_EQ(read.scan.pages, defaults.scan.pages);
    EXPECT_EQ(read.scan.bitsPerPixel, defaults.scan.bitsPerPixel);
    EXPECT_EQ(read.scan.resolution, defaults.scan.resolution);
    EXPECT_EQ(read.scan.customWidth, defaults.scan.customWidth);
    EXPECT_EQ(read.scan.customHeight, 77);
    EXPECT_EQ(read.scan.pageSize, PageSize::Letter);
    EXPECT_EQ(read.scan.topDown, defaults.scan.topDown);
    EXPECT_FALSE(read.scan.fillSizeImage);
    EXPECT_TRUE(read.faults.refuseClose);
    EXPECT_EQ(read.faults.cancelAtPage, defaults.faults.cancelAtPage);
    EXPECT_EQ(read.faults.xferCountCondition, defaults.faults.xferCountCondition);
}

TEST(ScannerSettingsFile, WhatIsWrittenReadsBackTheSame) {
    ScannerSettings settings;
    settings.scan = {7, 4, PageSize::Custom, 321, 123, 300, true, false};
    settings.faults.xferCountCondition = TWCC_PAPERJAM;
    settings.faults.cancelAtPage = 5;
    settings.faults.imageInfoAtPage = 6;
    for (const auto& flag : kFaultFlags) settings.faults.*flag.member = true;
    MemorySettings file;
    WriteScannerSettings(settings, file);
    EXPECT_EQ(file.values["scan/topDown"], "true") << "flags as Qt writes them, so files move between platforms";
    const ScannerSettings read = ReadScannerSettings(file);
    EXPECT_EQ(read.scan.pages, 7);
    EXPECT_EQ(read.scan.bitsPerPixel, 4);
    EXPECT_EQ(read.scan.pageSize, PageSize::Custom);
    EXPECT_EQ(PagePixels(read.scan), (PixelSize{321, 123}));
    EXPECT_EQ(read.scan.resolution, 300);
    EXPECT_TRUE(read.scan.topDown);
    EXPECT_FALSE(read.scan.fillSizeImage);
    EXPECT_EQ(read.faults.xferCountCondition, TWCC_PAPERJAM);
    EXPECT_EQ(read.faults.cancelAtPage, 5);
    EXPECT_EQ(read.faults.imageInfoAtPage, 6);
    for (const auto& flag : kFaultFlags) EXPECT_TRUE(read.faults.*flag.member) << flag.key;
}

// A shell without a dialog whose settings live in memory.
class HeadlessShell : public ScannerShell {
public:
    ScannerSettings LoadSettings() override { return settings; }
    void SaveSettings(const ScannerSettings& saved) override { settings = saved; }
    unsigned NotificationMessage() override { return kNotification; }
    bool CanShowDialog() override { return true; }
    bool ShowDialog(HWND, const ScannerSettings&, DialogActions) override { return dialogCanBeMade; }
    void CloseDialog() override {}
    void ShowSettings(const ScannerSettings&) override {}
    void SetStatus(const std::string&) override {}
    void SetScanEnabled(bool) override {}
    bool DialogMessage(const MSG&) override { return false; }

    ScannerSettings settings;
    bool dialogCanBeMade = true;
};

// What the scanner sent back through the manager's entry.
struct ManagerCall {
    TW_UINT32 origin, destination, dg;
    TW_UINT16 dat, msg;
};
std::vector<ManagerCall> managerCalls;
TW_UINT16 managerAnswer = TWRC_SUCCESS;

TW_UINT16 TWAIN_CALL RecordingManager(pTW_IDENTITY origin, pTW_IDENTITY destination, TW_UINT32 dg, TW_UINT16 dat,
                                      TW_UINT16 msg, TW_MEMREF) {
    managerCalls.push_back({origin->Id, destination->Id, dg, dat, msg});
    return managerAnswer;
}

class ScannerCore : public testing::Test {
protected:
    void SetUp() override {
        managerCalls.clear();
        managerAnswer = TWRC_SUCCESS;
        shell.settings.scan = {1, 8, PageSize::Custom, 16, 8, 100, false, true};
        window = MakeWindow();
        application.Id = 1;
        source.Id = 2;
        ASSERT_EQ(scanner.Entry(&application, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source), TWRC_SUCCESS);
    }

    void TearDown() override {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
        DestroyTestWindow(window);
    }

    TW_UINT16 HandOverEntry() {
        TW_ENTRYPOINT entry{sizeof(TW_ENTRYPOINT), RecordingManager, nullptr, nullptr, nullptr, nullptr};
        return scanner.Entry(&application, DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &entry);
    }

    TW_UINT16 EnableWithoutDialog() { return Enable(false); }

    TW_UINT16 Enable(bool showUI) {
        TW_USERINTERFACE ui{showUI, 0, window};
        return scanner.Entry(&application, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    }

    TW_UINT16 ImageInfo() {
        TW_IMAGEINFO info{};
        return scanner.Entry(&application, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
    }

    TW_UINT16 Condition() {
        TW_STATUS status{};
        scanner.Entry(&application, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
        return status.ConditionCode;
    }

    // The next notification posted to the window, handed back as the application's loop does:
    // what the source says it was, or nullopt when none is waiting.
    std::optional<TW_UINT16> RouteNotification() {
        MSG msg{};
        if (!PeekMessageA(&msg, window, kNotification, kNotification, PM_REMOVE)) return std::nullopt;
        TW_EVENT event{&msg, MSG_NULL};
        EXPECT_EQ(scanner.Entry(&application, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_DSEVENT);
        return event.TWMessage;
    }

    // The transfer's block as bytes, freed as the application would.
    std::vector<unsigned char> TransferPage() {
        HGLOBAL dib = nullptr;
        EXPECT_EQ(scanner.Entry(&application, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
        if (dib == nullptr) return {};
        const auto* data = static_cast<const unsigned char*>(GlobalLock(dib));
        std::vector<unsigned char> bytes(data, data + GlobalSize(dib));
        GlobalUnlock(dib);
        GlobalFree(dib);
        return bytes;
    }

    TW_UINT16 Pending(TW_UINT16 msg, TW_UINT16& count) {
        TW_PENDINGXFERS pending{};
        const TW_UINT16 rc = scanner.Entry(&application, DG_CONTROL, DAT_PENDINGXFERS, msg, &pending);
        count = pending.Count;
        return rc;
    }

    TW_UINT16 Disable() {
        TW_USERINTERFACE ui{};
        return scanner.Entry(&application, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    }

    HeadlessShell shell;
    VirtualScanner scanner{shell};
    HWND window = nullptr;
    TW_IDENTITY application{};
    TW_IDENTITY source{};
};

TEST_F(ScannerCore, WithoutTheManagersEntryItPostsToTheApplicationsWindow) {
    ASSERT_EQ(EnableWithoutDialog(), TWRC_SUCCESS);
    EXPECT_EQ(ImageInfo(), TWRC_FAILURE) << "not ready before the application saw the notification";
    MSG msg{};
    ASSERT_TRUE(PeekMessageA(&msg, window, kNotification, kNotification, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(msg.message, kNotification);
    EXPECT_EQ(msg.wParam, MSG_XFERREADY);
    EXPECT_EQ(msg.lParam, 2);
    TW_EVENT event{&msg, MSG_NULL};
    EXPECT_EQ(scanner.Entry(&application, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_DSEVENT);
    EXPECT_EQ(event.TWMessage, MSG_XFERREADY);
    EXPECT_EQ(ImageInfo(), TWRC_SUCCESS);
    EXPECT_TRUE(managerCalls.empty());
}

TEST_F(ScannerCore, WithTheManagersEntryItNotifiesThroughDatNullAndIsReadyAtOnce) {
    ASSERT_EQ(HandOverEntry(), TWRC_SUCCESS);
    ASSERT_EQ(EnableWithoutDialog(), TWRC_SUCCESS);
    ASSERT_EQ(managerCalls.size(), 1u);
    EXPECT_EQ(managerCalls[0].origin, 2u);
    EXPECT_EQ(managerCalls[0].destination, 1u);
    EXPECT_EQ(managerCalls[0].dg, DG_CONTROL);
    EXPECT_EQ(managerCalls[0].dat, DAT_NULL);
    EXPECT_EQ(managerCalls[0].msg, MSG_XFERREADY);
    EXPECT_FALSE(NotificationQueued(window));
    EXPECT_EQ(ImageInfo(), TWRC_SUCCESS);

    HGLOBAL dib = nullptr;
    ASSERT_EQ(scanner.Entry(&application, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
    GlobalFree(dib);
    TW_PENDINGXFERS pending{};
    ASSERT_EQ(scanner.Entry(&application, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    ASSERT_EQ(managerCalls.size(), 2u);
    EXPECT_EQ(managerCalls[1].msg, MSG_CLOSEDSREQ) << "without its dialog it asks to be closed when done";
}

TEST_F(ScannerCore, AManagerThatRefusesDatNullGetsThePostedMessageInstead) {
    managerAnswer = TWRC_FAILURE;
    ASSERT_EQ(HandOverEntry(), TWRC_SUCCESS);
    ASSERT_EQ(EnableWithoutDialog(), TWRC_SUCCESS);
    EXPECT_EQ(managerCalls.size(), 1u);
    EXPECT_TRUE(NotificationQueued(window));
    EXPECT_EQ(ImageInfo(), TWRC_FAILURE);
}

TEST_F(ScannerCore, EntryPointsThatCannotBeUsedAreRefused) {
    TW_ENTRYPOINT shortRecord{sizeof(TW_UINT32), RecordingManager, nullptr, nullptr, nullptr, nullptr};
    TW_STATUS status{};
    const auto conditionAfter = [&](TW_UINT16 msg, TW_MEMREF data) {
        EXPECT_EQ(scanner.Entry(&application, DG_CONTROL, DAT_ENTRYPOINT, msg, data), TWRC_FAILURE);
        scanner.Entry(&application, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
        return status.ConditionCode;
    };
    EXPECT_EQ(conditionAfter(MSG_SET, nullptr), TWCC_BADVALUE);
    EXPECT_EQ(conditionAfter(MSG_SET, &shortRecord), TWCC_BADVALUE);
    EXPECT_EQ(conditionAfter(MSG_GET, &shortRecord), TWCC_BADPROTOCOL);
    ASSERT_EQ(EnableWithoutDialog(), TWRC_SUCCESS);
    EXPECT_TRUE(managerCalls.empty());
    EXPECT_TRUE(NotificationQueued(window));
}

TEST_F(ScannerCore, ADialogThatCannotBeMadeFailsTheEnableAndLeavesTheSourceOpen) {
    shell.dialogCanBeMade = false;
    EXPECT_EQ(Enable(true), TWRC_FAILURE);
    TW_STATUS status{};
    scanner.Entry(&application, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    EXPECT_EQ(status.ConditionCode, TWCC_BUMMER);
    EXPECT_FALSE(NotificationQueued(window));
    EXPECT_EQ(EnableWithoutDialog(), TWRC_SUCCESS) << "still open, not enabled";
}

std::uint32_t U32At(const std::vector<unsigned char>& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

TEST_F(ScannerCore, EndlessPendingNeverReachesZeroAndEveryPageIsNumberedUntilTheApplicationResets) {
    shell.settings.scan = {2, 8, PageSize::Custom, 90, 60, 100, false, true};
    shell.settings.faults.endlessPending = true;
    TW_CAPABILITY one{CAP_XFERCOUNT, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
    *static_cast<TW_ONEVALUE*>(GlobalLock(one.hContainer)) = TW_ONEVALUE{TWTY_INT16, 1};
    GlobalUnlock(one.hContainer);
    ASSERT_EQ(scanner.Entry(&application, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &one), TWRC_SUCCESS)
        << "accepted, and then ignored";
    GlobalFree(one.hContainer);
    ASSERT_EQ(EnableWithoutDialog(), TWRC_SUCCESS);
    ASSERT_EQ(RouteNotification(), MSG_XFERREADY);

    std::vector<std::vector<unsigned char>> pages;
    TW_UINT16 count = 0;
    for (int page = 1; page <= 4; ++page) {
        ASSERT_EQ(ImageInfo(), TWRC_SUCCESS) << "page " << page;
        pages.push_back(TransferPage());
        ASSERT_EQ(Pending(MSG_ENDXFER, count), TWRC_SUCCESS);
        EXPECT_EQ(count, 0xffff) << "-1 after page " << page << ", beyond the count and the page setting";
        ASSERT_EQ(Pending(MSG_GET, count), TWRC_SUCCESS);
        EXPECT_EQ(count, 0xffff);
    }
    for (std::size_t i = 1; i < pages.size(); ++i) EXPECT_NE(pages[i], pages[i - 1]) << "pages " << i << " and " << i + 1;
    EXPECT_EQ(RouteNotification(), std::nullopt) << "one notification for the whole scan";

    ASSERT_EQ(Pending(MSG_RESET, count), TWRC_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ImageInfo(), TWRC_FAILURE) << "the reset ends it";
    EXPECT_EQ(RouteNotification(), MSG_CLOSEDSREQ);
    EXPECT_EQ(Disable(), TWRC_SUCCESS);
}

TEST_F(ScannerCore, AnOmittedColourTableLeavesTheHeaderAsItIsAndTheBlockThatMuchShorter) {
    for (int bits : {1, 4, 8, 24}) {
        SCOPED_TRACE(testing::Message() << bits << "-bit");
        std::vector<unsigned char> dibs[2];
        for (bool omit : {false, true}) {
            shell.settings.scan = {1, bits, PageSize::Custom, 33, 9, 100, false, true};
            shell.settings.faults.omitColourTable = omit;
            ASSERT_EQ(EnableWithoutDialog(), TWRC_SUCCESS);
            ASSERT_EQ(RouteNotification(), MSG_XFERREADY);
            dibs[omit] = TransferPage();
            TW_UINT16 count = 0;
            ASSERT_EQ(Pending(MSG_ENDXFER, count), TWRC_SUCCESS);
            RouteNotification();
            ASSERT_EQ(Disable(), TWRC_SUCCESS);
        }
        const std::vector<unsigned char>& full = dibs[0];
        const std::vector<unsigned char>& shortened = dibs[1];
        const std::size_t table = bits <= 8 ? 4u << bits : 0;
        ASSERT_EQ(shortened.size(), full.size() - table);
        EXPECT_TRUE(std::equal(shortened.begin(), shortened.begin() + 40, full.begin()))
            << "the same header: biClrUsed 0 still promises the full table";
        EXPECT_EQ(U32At(shortened, 32), 0u) << "biClrUsed";
        EXPECT_TRUE(std::equal(shortened.begin() + 40, shortened.end(), full.begin() + 40 + table))
            << "the rows follow the header at once";
    }
}

TEST_F(ScannerCore, AStrayTransferReadyFollowsTheLastPageAndLeavesTheSourceInStateFive) {
    shell.settings.faults.strayTransferReady = true;
    ASSERT_EQ(EnableWithoutDialog(), TWRC_SUCCESS);
    ASSERT_EQ(RouteNotification(), MSG_XFERREADY);
    ASSERT_EQ(ImageInfo(), TWRC_SUCCESS);
    TransferPage();
    TW_UINT16 count = 99;
    ASSERT_EQ(Pending(MSG_ENDXFER, count), TWRC_SUCCESS);
    ASSERT_EQ(count, 0);

    EXPECT_EQ(RouteNotification(), MSG_XFERREADY) << "once more, with nothing pending";
    HGLOBAL dib = nullptr;
    const auto outOfSequence = [&](TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        EXPECT_EQ(scanner.Entry(&application, dg, dat, msg, data), TWRC_FAILURE);
        return Condition();
    };
    TW_IMAGEINFO info{};
    TW_PENDINGXFERS pending{};
    EXPECT_EQ(outOfSequence(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWCC_SEQERROR);
    EXPECT_EQ(outOfSequence(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWCC_SEQERROR);
    EXPECT_EQ(dib, nullptr);
    EXPECT_EQ(outOfSequence(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWCC_SEQERROR);
    EXPECT_EQ(outOfSequence(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWCC_SEQERROR);
    EXPECT_EQ(RouteNotification(), MSG_CLOSEDSREQ) << "then, without its dialog, it asks to be closed";
    EXPECT_EQ(RouteNotification(), std::nullopt) << "and posts nothing more";
    EXPECT_EQ(Disable(), TWRC_SUCCESS) << "still in state 5";

    // A scan the application drops is not followed by one.
    shell.settings.scan.pages = 2;
    ASSERT_EQ(EnableWithoutDialog(), TWRC_SUCCESS);
    ASSERT_EQ(RouteNotification(), MSG_XFERREADY);
    ASSERT_EQ(Pending(MSG_RESET, count), TWRC_SUCCESS);
    EXPECT_EQ(RouteNotification(), MSG_CLOSEDSREQ);
    EXPECT_EQ(RouteNotification(), std::nullopt);
}

TEST_F(ScannerCore, AStrayTransferReadyThroughTheManagersEntryLeavesTheSourceInStateFive) {
    shell.settings.faults.strayTransferReady = true;
    ASSERT_EQ(HandOverEntry(), TWRC_SUCCESS);
    ASSERT_EQ(EnableWithoutDialog(), TWRC_SUCCESS);
    TransferPage();
    TW_UINT16 count = 99;
    ASSERT_EQ(Pending(MSG_ENDXFER, count), TWRC_SUCCESS);
    ASSERT_EQ(count, 0);
    ASSERT_EQ(managerCalls.size(), 3u);
    EXPECT_EQ(managerCalls[1].msg, MSG_XFERREADY);
    EXPECT_EQ(managerCalls[2].msg, MSG_CLOSEDSREQ);
    EXPECT_EQ(ImageInfo(), TWRC_FAILURE);
    EXPECT_EQ(Condition(), TWCC_SEQERROR);
    EXPECT_EQ(Disable(), TWRC_SUCCESS);
}

}  // namespace
