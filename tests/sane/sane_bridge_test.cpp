/*
 * Runs the client, the source manager and the SANE bridge end to end against SANE's test device,
 * and checks the saved bitmaps, the TWAIN answers and the dialog's words. A test writes the
 * device's remembered options first, because they have to be in place when the source opens; it
 * then starts the application, presses Scan and compares the outcome with a reference reading of
 * the same options or with a table. Where the client's own loop would hide an answer, the
 * notification is taken from the queue and the calls are made by hand. Tests that loop over cases
 * restart the program between them.
 */
#include "sane_fixture.h"

#include "app/main_form.h"
#include "imaging/imaging_state.h"
#include "imaging/transfer.h"
#include "platform/windows/standin.h"
#include "tests/support/modal_boxes.h"
#include "twain/twain_client.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLabel>
#include <QWidget>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <ostream>

namespace {

// The image information test expects this 50 back as both resolutions, so the two have to change
// together.
const DeviceOptions kSmallPage = {{"resolution", "50"}};

// The base options come first and RememberDevice writes them in order, so an entry in the argument
// with the same name would win over the base one.
DeviceOptions With(DeviceOptions options) {
    DeviceOptions all = kSmallPage;
    all.insert(all.end(), options.begin(), options.end());
    return all;
}

// Googletest accepts only letters, digits and underscores in the name of a parameterised test:
// "Gray8Solid black" becomes "Gray8Solid_black", and "-1" becomes "_1".
std::string CaseName(std::string text) {
    for (char& c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return text;
}

// Must be called while the source is open and not yet enabled, as the Feeder test does. The
// container stays this function's own and is freed here whatever the source answers.
void SetTransferCount(TW_INT16 count) {
    HGLOBAL container = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
    auto* one = static_cast<TW_ONEVALUE*>(GlobalLock(container));
    one->ItemType = TWTY_INT16;
    // The sign is extended, so -1 is stored as 0xFFFFFFFF and its low 16 bits still read as -1.
    one->Item = static_cast<TW_UINT32>(static_cast<TW_INT32>(count));
    GlobalUnlock(container);
    TW_CAPABILITY capability{};
    capability.Cap = CAP_XFERCOUNT;
    capability.ConType = TWON_ONEVALUE;
    capability.hContainer = container;
    // An expectation rather than an assertion, since an assertion would return before GlobalFree
    // and upset the count of live blocks.
    EXPECT_EQ(CallSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability), TWRC_SUCCESS);
    GlobalFree(container);
}

// Little-endian: the loop starts at the highest byte, so 36 04 00 00 gives 0x436, which is 1078.
// The cast to unsigned char keeps bytes from 0x80 up from smearing their sign over the value. Four
// bytes must exist from the given offset on.
std::uint32_t ReadU32(const std::vector<char>& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<char> FileBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------------------------------------
// Every picture the test device makes, saved by the client, equals what libsane delivers.

struct PictureCase {
    // Becomes the test's name, so it must be unique; its "OddWidth" prefix also switches on a
    // check in the test.
    std::string name;
    DeviceOptions options;
};

// Gray at three depths and Color at two, each with four pictures, make 20 cases. The others vary
// how the data arrives: one pass per colour, a hand scanner without a known length, lost pixels at
// the line's end, short or non-blocking reads, and odd widths.
std::vector<PictureCase> PictureCases() {
    std::vector<PictureCase> cases;
    const char* pictures[] = {"Solid black", "Solid white", "Color pattern", "Grid"};
    for (const char* mode : {"Gray", "Color"}) {
        for (const char* depth : {"1", "8", "16"}) {
            if (std::string(mode) == "Color" && std::string(depth) == "1") continue;  // refused: see below
            for (const char* picture : pictures) {
                cases.push_back({CaseName(std::string(mode) + depth + picture),
                                 With({{"mode", mode}, {"depth", depth}, {"test-picture", picture}})});
            }
        }
    }
    for (const char* order : {"RGB", "GBR", "BRG", "BGR"}) {
        cases.push_back({std::string("ThreePass") + order,
                         With({{"mode", "Color"}, {"three-pass", "1"}, {"three-pass-order", order},
                               {"test-picture", "Color pattern"}})});
    }
    cases.push_back({"ThreePass16Bit", With({{"mode", "Color"}, {"depth", "16"}, {"three-pass", "1"},
                                             {"three-pass-order", "BRG"}, {"test-picture", "Color pattern"}})});
    cases.push_back({"HandScannerGray", With({{"mode", "Gray"}, {"hand-scanner", "1"}, {"test-picture", "Grid"}})});
    cases.push_back({"HandScannerColor", With({{"mode", "Color"}, {"hand-scanner", "1"}, {"test-picture", "Color pattern"}})});
    cases.push_back({"HandScannerLineart", With({{"mode", "Gray"}, {"depth", "1"}, {"hand-scanner", "1"}, {"test-picture", "Grid"}})});
    cases.push_back({"PixelsPerLineLoss", With({{"mode", "Color"}, {"ppl-loss", "5"}, {"test-picture", "Color pattern"}})});
    // Seven bytes are two 24-bit pixels and one byte more, so a read can end inside a pixel and
    // the bridge has to carry the rest over to the next one.
    cases.push_back({"ReadLimit", With({{"mode", "Color"}, {"read-limit", "1"}, {"read-limit-size", "7"},
                                        {"test-picture", "Color pattern"}})});
    cases.push_back({"NonBlocking", With({{"mode", "Color"}, {"non-blocking", "1"}, {"select-fd", "1"},
                                          {"test-picture", "Color pattern"}})});
    // From 3 to 14 mm at 50 dpi is about 21.7 pixels; the test itself asserts that the device
    // makes an odd width of it.
    cases.push_back({"OddWidthScanArea", With({{"mode", "Gray"}, {"tl-x", "3"}, {"br-x", "14"},
                                               {"test-picture", "Color pattern"}})});
    cases.push_back({"OddWidthLineart", With({{"mode", "Gray"}, {"depth", "1"}, {"tl-x", "3"}, {"br-x", "14"},
                                              {"test-picture", "Grid"}})});
    return cases;
}

// Googletest finds this by the argument's type and prints the name in place of the raw bytes of
// the structure.
void PrintTo(const PictureCase& c, std::ostream* out) { *out << c.name; }

class SavedPicture : public SaneBridgeTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(SavedPicture, EqualsTheSamplesLibsaneDelivers) {
    // The reference is read before the application starts, with the very options the bridge will
    // then find remembered.
    const ReferenceScan reference = ReadReference(GetParam().options);
    ASSERT_EQ(reference.status, SANE_STATUS_GOOD);
    const QImage expected = reference.Picture();
    ASSERT_FALSE(expected.isNull());
    // With an even width these cases would no longer test what they are for, so a change in how
    // the device rounds the scan area fails here instead of passing unnoticed.
    if (GetParam().name.rfind("OddWidth", 0) == 0) {
        ASSERT_EQ(expected.width() % 2, 1);
    }

    RememberDevice("test:0", GetParam().options);
    StartApplicationAndAcquire();
    PressScan();
    // Exactly one file must exist before its pixels are looked at; if there is none, the dialog's
    // status line goes into the message to tell why.
    ASSERT_EQ(SavedFiles(), std::vector<std::string>{"scan_000001.bmp"}) << DialogText("status").toStdString();
    EXPECT_EQ(scanFiles.at(1), "scan_000001.bmp");

    const QImage saved = QImage(QStringLiteral("scan_000001.bmp")).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(saved.size(), expected.size());
    int differences = 0;
    for (int y = 0; y < saved.height(); ++y) {
        for (int x = 0; x < saved.width(); ++x) {
            // The counter moves only on a mismatch, because the comparison stands first. It counts
            // them all, but only the first three are described, so a wholly wrong picture does not
            // flood the log.
            if (saved.pixel(x, y) != expected.pixel(x, y) && ++differences <= 3) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": saved " << std::hex << saved.pixel(x, y)
                              << ", delivered " << expected.pixel(x, y);
            }
        }
    }
    EXPECT_EQ(differences, 0);

    // The header's image size is the padded rows, and the file holds exactly that.
    const std::vector<char> file = FileBytes("scan_000001.bmp");
    // Offset 28 holds the 16-bit count of bits per pixel, and the mask drops the compression field
    // that follows it. Offset 34 is the image size and offset 10 the start of the pixels.
    const std::uint32_t bits = ReadU32(file, 28) & 0xffff;
    // Rows are padded to four bytes: 21 pixels at 24 bits are 504 bits, and (504 + 31) / 32 * 4
    // gives 64 bytes for 63 bytes of samples.
    const std::uint32_t stride = (static_cast<std::uint32_t>(saved.width()) * bits + 31) / 32 * 4;
    EXPECT_EQ(ReadU32(file, 34), stride * static_cast<std::uint32_t>(saved.height()));
    EXPECT_EQ(file.size(), ReadU32(file, 10) + stride * static_cast<std::uint32_t>(saved.height()));
    // Samples of 16 bits are saved as 8, and colour as 24 bits at either depth. The first frame of
    // a three-pass scan carries a single colour but is not SANE_FRAME_GRAY, so it also expects 24.
    EXPECT_EQ(bits, reference.frames[0].format == SANE_FRAME_GRAY ? (reference.frames[0].depth == 1 ? 1u : 8u) : 24u);

    // Checked while the source is still open, so a picture handle that only closing would release
    // counts as a leak.
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), liveBlocksAtStart);
    PressClose();
    EXPECT_FALSE(TwainState.sourceOpen);
}

INSTANTIATE_TEST_SUITE_P(TestDevice, SavedPicture, ::testing::ValuesIn(PictureCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Every status sane_read can end a page with reaches the client as an answer it can act on.

struct StatusCase {
    // Serves both as the value of the device's read-return-value option and as the test's name.
    const char* status;
    TW_UINT16 returnCode;
    TW_UINT16 condition;
    // The name as the client's message box and the manager's trace spell it.
    const char* conditionName;
};

// Cancelling is the one row that is not a failure, so its condition stays TWCC_SUCCESS.
// SANE_STATUS_EOF, which normally just ends a frame, is expected here as a failed operation and
// not as an empty page.
const StatusCase kStatusCases[] = {
    {"SANE_STATUS_UNSUPPORTED", TWRC_FAILURE, TWCC_BADVALUE, "TWCC_BADVALUE"},
    {"SANE_STATUS_CANCELLED", TWRC_CANCEL, TWCC_SUCCESS, "TWCC_SUCCESS"},
    {"SANE_STATUS_DEVICE_BUSY", TWRC_FAILURE, TWCC_CHECKDEVICEONLINE, "TWCC_CHECKDEVICEONLINE"},
    {"SANE_STATUS_INVAL", TWRC_FAILURE, TWCC_BADVALUE, "TWCC_BADVALUE"},
    {"SANE_STATUS_EOF", TWRC_FAILURE, TWCC_OPERATIONERROR, "TWCC_OPERATIONERROR"},
    {"SANE_STATUS_JAMMED", TWRC_FAILURE, TWCC_PAPERJAM, "TWCC_PAPERJAM"},
    {"SANE_STATUS_NO_DOCS", TWRC_FAILURE, 29, "TWCC_NOMEDIA"},
    {"SANE_STATUS_COVER_OPEN", TWRC_FAILURE, 24, "TWCC_INTERLOCK"},
    {"SANE_STATUS_IO_ERROR", TWRC_FAILURE, TWCC_OPERATIONERROR, "TWCC_OPERATIONERROR"},
    {"SANE_STATUS_NO_MEM", TWRC_FAILURE, TWCC_LOWMEMORY, "TWCC_LOWMEMORY"},
    {"SANE_STATUS_ACCESS_DENIED", TWRC_FAILURE, TWCC_DENIED, "TWCC_DENIED"},
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.status; }

class ReadStatus : public SaneBridgeTest, public ::testing::WithParamInterface<StatusCase> {};

// The same failing page is scanned twice: once through the client's own transfer loop, to see what
// the user is told, and once by hand, to see the codes. The first round must leave Scan enabled,
// or the second cannot start.
TEST_P(ReadStatus, IsAnsweredDroppedAndSaidInTheDialog) {
    const StatusCase& expected = GetParam();
    // Small enough for the device's pipe, so that its reader thread is done before the cancel
    // (see SaneSource::Settle).
    RememberDevice("test:0", With({{"mode", "Color"}, {"br-x", "20"}, {"br-y", "20"}, {"read-return-value", expected.status}}));
    StartApplicationAndAcquire();

    // Through the client: the number is spent, nothing is saved, nothing is left allocated, and
    // a refusal is named with the code the source gives when asked why; a cancel is the user's.
    const std::vector<SeenBox> boxes = CollectModalBoxes([&] { PressScan(); });
    if (expected.returnCode == TWRC_CANCEL) {
        EXPECT_TRUE(boxes.empty());
    } else {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].text.find("scan_000001.bmp: the source refused the native transfer"), std::string::npos)
            << boxes[0].text;
        EXPECT_NE(boxes[0].text.find(std::string("(") + expected.conditionName + ")"), std::string::npos)
            << boxes[0].text;
    }
    EXPECT_TRUE(SavedFiles().empty());
    EXPECT_EQ(scanCount, 1);
    for (const auto& [number, file] : scanFiles) EXPECT_EQ(file, "") << "image " << number;
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), liveBlocksAtStart);
    EXPECT_TRUE(DialogText("status").startsWith(QStringLiteral("Page 1 was not delivered"))) << DialogText("status").toStdString();
    EXPECT_TRUE(ScanEnabled());

    // By hand, as a client that asks why: the answer, then the condition code in the trace.
    ClickScan();
    ASSERT_EQ(RouteNotificationByHand(), MSG_XFERREADY);
    TW_IMAGEINFO info{};
    // Must succeed even here: the forced status belongs to reading the page, so it may only show
    // up at the transfer below.
    ASSERT_EQ(CallSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    HGLOBAL dib = nullptr;
    EXPECT_EQ(CallSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), expected.returnCode);
    EXPECT_EQ(dib, nullptr);
    // Asked directly after the failed transfer, because the condition code belongs to the last
    // call that failed.
    TW_STATUS status{};
    ASSERT_EQ(CallSource(DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
    EXPECT_EQ(status.ConditionCode, expected.condition);
    // Read before the pending transfers are reset, while DAT_STATUS is still the last call in the
    // trace.
    const std::vector<std::string> trace = TraceLines();
    ASSERT_FALSE(trace.empty());
    EXPECT_NE(trace.back().find("DAT_STATUS"), std::string::npos) << trace.back();
    // The leading tab ties the match to the start of a field in the trace line.
    EXPECT_NE(trace.back().find(std::string("\t") + expected.conditionName), std::string::npos) << trace.back();
    // The client's loop did not handle this page, so the test has to drop it before it counts the
    // live blocks.
    ResetPendingTransfers();
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), liveBlocksAtStart);
}

INSTANTIATE_TEST_SUITE_P(TestDevice, ReadStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return CaseName(info.param.status); });

// ---------------------------------------------------------------------------------------------
// The feeder: pages pending until it is empty, within the application's CAP_XFERCOUNT.

struct FeederCase {
    // In TWAIN, -1 means that the application takes as many pages as there are.
    TW_INT16 transferCount;
    int files;
};

void PrintTo(const FeederCase& c, std::ostream* out) { *out << "CAP_XFERCOUNT " << c.transferCount; }

class Feeder : public SaneBridgeTest, public ::testing::WithParamInterface<FeederCase> {};

TEST_P(Feeder, DeliversPagesUntilEmptyWithinTheTransferCount) {
    RememberDevice("test:0", With({{"source", "Automatic Document Feeder"}, {"test-picture", "Grid"}}));
    // The steps behind "Acquire..." are taken singly here, because CAP_XFERCOUNT has to be set
    // after the source is opened and before it is enabled.
    Application->CreateForm(Form1);
    OpenSource();
    ASSERT_TRUE(TwainState.sourceOpen);
    SetTransferCount(GetParam().transferCount);
    EnableSource(Form1);
    ASSERT_TRUE(TwainState.sourceEnabled);

    PressScan();
    EXPECT_EQ(SavedFiles().size(), static_cast<std::size_t>(GetParam().files)) << DialogText("status").toStdString();
    // A page that fails spends a number too, as ReadStatus shows, so equality here also means that
    // no page was tried beyond the last one.
    EXPECT_EQ(scanCount, GetParam().files);
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), liveBlocksAtStart);
    EXPECT_TRUE(DialogText("status").contains(QStringLiteral("took %1 pages").arg(GetParam().files)))
        << DialogText("status").toStdString();
}

// The device's feeder holds ten pages: -1 runs until it is empty, 4 stops with pages left, and 10
// reaches the count and the end of the stack together.
INSTANTIATE_TEST_SUITE_P(TestDevice, Feeder,
                         ::testing::Values(FeederCase{-1, 10}, FeederCase{4, 4}, FeederCase{10, 10}),
                         [](const auto& info) {
                             // Gives "Count_1", "Count4" and "Count10", since a minus sign is not
                             // allowed in the name.
                             return "Count" + CaseName(std::to_string(info.param.transferCount));
                         });

TEST_F(SaneBridgeTest, EmptyFeederFailsTheNextPageWithNoMedia) {
    RememberDevice("test:0", With({{"source", "Automatic Document Feeder"}}));
    StartApplicationAndAcquire();  // the client asks for one page per scan
    for (int page = 1; page <= 10; ++page) PressScan();
    EXPECT_EQ(SavedFiles().size(), 10u);

    // The eleventh page is taken by hand to see which call fails. An empty feeder already stops
    // the scan from starting, so DAT_IMAGEINFO is refused, whereas a bad read only shows at the
    // transfer.
    ClickScan();
    ASSERT_EQ(RouteNotificationByHand(), MSG_XFERREADY);
    TW_IMAGEINFO info{};
    EXPECT_EQ(CallSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_FAILURE);
    TW_STATUS status{};
    CallSource(DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    EXPECT_EQ(status.ConditionCode, 29);  // TWCC_NOMEDIA
    ResetPendingTransfers();
    EXPECT_TRUE(DialogText("status").contains(QStringLiteral("out of documents"))) << DialogText("status").toStdString();
    EXPECT_EQ(SavedFiles().size(), 10u);
}

// ---------------------------------------------------------------------------------------------
// What the client is told about a page before it takes it.

TEST_F(SaneBridgeTest, ImageInformationDescribesWhatSaneAnnounces) {
    struct Case {
        DeviceOptions options;
        TW_INT16 pixelType;
        TW_INT16 bitsPerPixel;
        TW_INT16 samples;
        // False for the hand scanner, which does not know its length beforehand; TWAIN then has -1
        // as the image length.
        bool lengthKnown;
    };
    // The figures describe the bitmap that will be delivered, not the samples SANE sends: 16-bit
    // gray is announced as 8 bits, and three passes of one colour each as a single 24-bit picture.
    const Case cases[] = {
        {With({{"mode", "Gray"}, {"depth", "1"}}), TWPT_BW, 1, 1, true},
        {With({{"mode", "Gray"}, {"depth", "16"}}), TWPT_GRAY, 8, 1, true},
        {With({{"mode", "Color"}, {"three-pass", "1"}}), TWPT_RGB, 24, 3, true},
        {With({{"mode", "Color"}, {"hand-scanner", "1"}}), TWPT_RGB, 24, 3, false},
    };
    for (const Case& c : cases) {
        const ReferenceScan reference = ReadReference(c.options);
        ASSERT_FALSE(reference.frames.empty());
        RememberDevice("test:0", c.options);
        StartApplicationAndAcquire();
        ClickScan();
        ASSERT_EQ(RouteNotificationByHand(), MSG_XFERREADY);
        TW_IMAGEINFO info{};
        ASSERT_EQ(CallSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
        // The unary plus hands over a plain value, as EXPECT_EQ would otherwise bind a reference
        // to the structure's field.
        EXPECT_EQ(+info.ImageWidth, reference.frames[0].pixels_per_line);
        EXPECT_EQ(+info.ImageLength, c.lengthKnown ? reference.frames[0].lines : -1);
        EXPECT_EQ(info.XResolution.Whole, 50);
        EXPECT_EQ(info.YResolution.Whole, 50);
        EXPECT_EQ(info.PixelType, c.pixelType);
        EXPECT_EQ(info.BitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(info.SamplesPerPixel, c.samples);
        // The page was announced but not transferred, so it is dropped before the application is
        // shut down for the next case.
        ResetPendingTransfers();
        RestartProgram();
    }
}

// ---------------------------------------------------------------------------------------------
// Listing sources stays fast: SANE starts only when the bridge is opened.

// What libsane writes on stderr while the action runs, its dll backend telling of every call.
std::string SaneDebugOutputOf(const std::function<void()>& action) {
    setenv("SANE_DEBUG_DLL", "4", 1);
    // Flushed on both sides of the action, so that earlier text stays out of the capture and late
    // text does not miss it.
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    const int saved = dup(2);
    // Replacing the descriptor rather than the stream also catches what modules loaded during the
    // action write.
    dup2(fileno(capture), 2);
    action();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    unsetenv("SANE_DEBUG_DLL");
    std::string text;
    // The duplicated descriptor shares its position with this stream, so after the writing it
    // stands at the end of the file.
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
    std::fclose(capture);
    return text;
}

TEST_F(SaneBridgeTest, ListingSourcesStartsNoSaneOpeningDoes) {
    RememberDevice("test:0", kSmallPage);
    Application->CreateForm(Form1);
    const std::string listing = SaneDebugOutputOf([] {
        // Asked of the manager itself, with no destination source. The assertion inside the lambda
        // returns only from the lambda, so stderr is put back even when it fails.
        TW_IDENTITY identity{};
        ASSERT_EQ(TwainState.dsmEntry(&TwainState.appIdentity, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &identity),
                  TWRC_SUCCESS);
        EXPECT_STREQ(identity.ProductName, "SANE Bridge");
    });
    EXPECT_EQ(listing.find("sane_init"), std::string::npos) << listing;

    // The counterpart to the check above: it proves that the capture does see sane_init once SANE
    // starts, so its absence from the listing means something.
    const std::string opening = SaneDebugOutputOf([] { OpenSource(); });
    ASSERT_TRUE(TwainState.sourceOpen);
    EXPECT_NE(opening.find("sane_init"), std::string::npos) << opening;
    const std::string closing = SaneDebugOutputOf([] { CloseSource(); });
    EXPECT_NE(closing.find("sane_exit"), std::string::npos) << closing;
}

// ---------------------------------------------------------------------------------------------
// The dialog.

TEST_F(SaneBridgeTest, ColourAtOneBitIsRefusedInWordsBeforeScanning) {
    RememberDevice("test:0", With({{"mode", "Color"}, {"depth", "1"}}));
    StartApplicationAndAcquire();
    EXPECT_FALSE(ScanEnabled());
    EXPECT_TRUE(DialogText("problem").contains(QStringLiteral("1 bit"))) << DialogText("problem").toStdString();

    // Choosing a depth a bitmap can hold makes Scan available again.
    auto* depth = Control<QComboBox>("option:depth");
    ASSERT_NE(depth, nullptr);
    depth->setCurrentIndex(depth->findData(QStringLiteral("8")));
    // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the test
    // emits it to stand for the click.
    emit depth->activated(depth->currentIndex());
    Pump();
    EXPECT_TRUE(ScanEnabled());
    EXPECT_TRUE(DialogText("problem").isEmpty());
}

TEST_F(SaneBridgeTest, WithoutAUsableDeviceTheDialogSaysWhyAndScanStaysOff) {
    struct Case {
        bool anyBackend;
        const char* device;
        const char* says;
    };
    // In the first case there is no backend and nothing is remembered; in the second the backend
    // is there, but the remembered name is none of its devices.
    const Case cases[] = {{false, "", "No scanner was found"}, {true, "test:9", "could not be opened"}};
    for (const Case& c : cases) {
        UseBackends(c.anyBackend);
        if (*c.device != '\0') RememberDevice(c.device, {});
        StartApplicationAndAcquire();
        EXPECT_FALSE(ScanEnabled());
        ASSERT_NE(Control<QWidget>("noDevice"), nullptr);
        // Collects every visible label that says it, so the same words shown a second time
        // elsewhere in the dialog fail the comparison.
        QStringList saying;
        for (const QLabel* label : Dialog()->findChildren<QLabel*>()) {
            if (label->isVisible() && label->text().contains(QLatin1String(c.says))) saying << label->objectName();
        }
        EXPECT_EQ(saying, QStringList{"problem"}) << "said once, on the problem line";
        PressClose();
        EXPECT_FALSE(TwainState.sourceOpen);
        RestartProgram();
    }
}

TEST_F(SaneBridgeTest, OptionsFollowTheDeviceAndAreRememberedPerDevice) {
    RememberDevice("test:0", With({{"mode", "Gray"}}));
    StartApplicationAndAcquire();
    auto* threePass = Control<QWidget>("option:three-pass");
    ASSERT_NE(threePass, nullptr);
    EXPECT_FALSE(threePass->isEnabled());

    // Colour switches the three-pass simulation on in the device (SANE_INFO_RELOAD_OPTIONS).
    auto* mode = Control<QComboBox>("option:mode");
    mode->setCurrentText(QStringLiteral("Color"));
    emit mode->activated(mode->currentIndex());
    Pump();
    // Looked up again, since reloading the options may have replaced the widget that the old
    // pointer names.
    threePass = Control<QWidget>("option:three-pass");
    ASSERT_NE(threePass, nullptr);
    EXPECT_TRUE(threePass->isEnabled());
    auto* resolution = Control<QDoubleSpinBox>("option:resolution");
    ASSERT_NE(resolution, nullptr);
    // A spin box emits valueChanged from setValue itself, so no signal has to be emitted by hand
    // here.
    resolution->setValue(75);
    Pump();
    PressClose();
    RestartProgram();

    // Another device keeps its own settings; the first one's come back with it.
    RememberDevice("test:1", {});
    // Remembered last, so test:0 is the device that opens. The empty list writes no option and
    // leaves the Color and 75 stored by the first run as they are.
    RememberDevice("test:0", {});
    StartApplicationAndAcquire();
    EXPECT_EQ(Control<QComboBox>("option:mode")->currentText(), QStringLiteral("Color"));
    EXPECT_DOUBLE_EQ(Control<QDoubleSpinBox>("option:resolution")->value(), 75.0);
    auto* devices = Control<QComboBox>("device");
    ASSERT_EQ(devices->count(), 2);
    devices->setCurrentIndex(devices->findData(QStringLiteral("test:1")));
    emit devices->activated(devices->currentIndex());
    Pump();
    // Nothing was stored for test:1, so its own default shows; settings shared between the devices
    // would show Color here.
    EXPECT_EQ(Control<QComboBox>("option:mode")->currentText(), QStringLiteral("Gray"));
}

}  // namespace
