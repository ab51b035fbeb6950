// What the TWAIN client's tests share: a fresh client state and Windows directory per test, the
// main window whose Handle the client passes on, and the boxes an operation shows.
#pragma once

#include "platform/vcl/vcl.h"
#include "platform/windows/standin.h"
#include "tests/fakedsm/fake_dsm.h"
#include "twain/testing.h"
#include "twain/twain_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace twaintest {

using fakedsm::Reply;
using fakedsm::Triplet;

using namespace fakedsm::triplets;

// A modal box as the user saw it.
struct Box {
    std::string caption;
    std::string text;
    std::vector<std::string> buttons;
    bool icon = false;
    bool operator==(const Box&) const = default;
};

inline Box ErrorBox(const std::string& text) { return Box{"Error", text, {"OK"}, false}; }
inline Box SuccessBox(const std::string& text) { return Box{"Success!", text, {"OK"}, false}; }

std::ostream& operator<<(std::ostream& out, const Box& box);

// Runs action, dismissing and returning every modal box it shows.
std::vector<Box> BoxesShownBy(const std::function<void()>& action);

// A source identity as a manager fills it in.
TW_IDENTITY SourceIdentity(TW_UINT32 id, const std::string& productName);
bool SameBytes(const TW_IDENTITY& a, const TW_IDENTITY& b);
bool AllZero(const void* data, std::size_t size);

class TwainClientTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    TForm* MainWindow();
    HWND MainWindowHandle();

    // This test's Windows directory, holding the chosen TWAIN_32.DLL.
    void UseWindowsDirectory(fakedsm::Variant variant);

    // Loads and opens the scripted manager as the main window's constructor does.
    void StartManager();
    // StartManager, then Acquire up to the source's enabled state, with the manager's default
    // source answering the open with identity.
    void AcquireEnabledSource(const TW_IDENTITY& identity);
    // The calls received from this point on (see CallsSinceMark).
    void MarkCalls();
    std::vector<fakedsm::Call> CallsSinceMark() const;
    std::vector<Triplet> TripletsSinceMark() const;

    // Every flag but xferCountSet, which only the next open of a source clears, is false.
    void ExpectNoManagerNorSource() const;

    std::size_t liveBlocksAtStart = 0;

private:
    std::unique_ptr<fakedsm::WindowsDirectory> windows;
    std::unique_ptr<TForm> mainWindow;
    std::size_t mark = 0;
};

}  // namespace twaintest
