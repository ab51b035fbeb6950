#include "tests/twain/twain_fixture.h"

#include "tests/support/modal_boxes.h"

#include <algorithm>
#include <cstring>

namespace twaintest {

std::ostream& operator<<(std::ostream& out, const Box& box) {
    out << "[" << box.caption << "] \"" << box.text << "\" buttons {";
    for (const std::string& button : box.buttons) out << " " << button;
    return out << " }" << (box.icon ? " with icon" : " no icon");
}

std::vector<Box> BoxesShownBy(const std::function<void()>& action) {
    std::vector<Box> boxes;
    for (const auto& shown : CollectModalBoxes(action)) {
        boxes.push_back(Box{shown.caption, shown.text, shown.buttons, shown.hasIcon});
    }
    return boxes;
}

TW_IDENTITY SourceIdentity(TW_UINT32 id, const std::string& productName) {
    TW_IDENTITY identity;
    std::memset(&identity, 0, sizeof identity);
    identity.Id = id;
    identity.Version.MajorNum = 3;
    identity.ProtocolMajor = 2;
    identity.ProtocolMinor = 4;
    identity.SupportedGroups = DG_CONTROL | DG_IMAGE;
    std::strncpy(identity.Manufacturer, "Test Devices", sizeof identity.Manufacturer);
    std::memcpy(identity.ProductName, productName.data(),
                std::min(productName.size(), sizeof identity.ProductName));
    return identity;
}

bool SameBytes(const TW_IDENTITY& a, const TW_IDENTITY& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool AllZero(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    return std::all_of(bytes, bytes + size, [](unsigned char byte) { return byte == 0; });
}

void TwainClientTest::SetUp() {
    Application->Initialize();
    ResetTwainStateForTests();
    fakedsm::Reset();
    liveBlocksAtStart = StandIn_LiveGlobalBlocks();
}

void TwainClientTest::TearDown() {
    ResetTwainStateForTests();
    mainWindow.reset();
    windows.reset();
}

TForm* TwainClientTest::MainWindow() {
    if (!mainWindow) mainWindow = std::make_unique<TForm>(nullptr);
    return mainWindow.get();
}

HWND TwainClientTest::MainWindowHandle() { return MainWindow()->Handle; }

void TwainClientTest::UseWindowsDirectory(fakedsm::Variant variant) {
    windows.reset();
    windows = std::make_unique<fakedsm::WindowsDirectory>(variant);
}

void TwainClientTest::StartManager() {
    if (!windows) UseWindowsDirectory(fakedsm::Variant::Scripted);
    EXPECT_TRUE(BoxesShownBy(LoadSourceManager).empty());
    ASSERT_TRUE(TwainState.dsmLoaded);
    EXPECT_TRUE(BoxesShownBy([this] { OpenSourceManager(MainWindow()); }).empty());
}

void TwainClientTest::AcquireEnabledSource(const TW_IDENTITY& identity) {
    StartManager();
    ASSERT_TRUE(TwainState.dsmOpen);
    fakedsm::AnswerNext(OpenDs, Reply{.identity = identity});
    EXPECT_TRUE(BoxesShownBy([this] { Acquire(MainWindow()); }).empty());
    ASSERT_TRUE(TwainState.sourceEnabled);
}

void TwainClientTest::MarkCalls() { mark = fakedsm::Calls().size(); }

std::vector<fakedsm::Call> TwainClientTest::CallsSinceMark() const { return fakedsm::CallsSince(mark); }

std::vector<Triplet> TwainClientTest::TripletsSinceMark() const { return fakedsm::TripletsSince(mark); }

void TwainClientTest::ExpectNoManagerNorSource() const {
    EXPECT_FALSE(TwainState.dsmLoaded);
    EXPECT_FALSE(TwainState.dsmOpen);
    EXPECT_FALSE(TwainState.sourceOpen);
    EXPECT_FALSE(TwainState.sourceEnabled);
    EXPECT_FALSE(TwainState.transferring);
}

}  // namespace twaintest
