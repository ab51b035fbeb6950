/*
 * Builds a private installation for each test and drives the client and the source's dialog in it.
 * SetUp clears the program's global state, writes SANE's configuration, copies the manager and the
 * bridge into a Windows directory and points the environment there, all before a test starts the
 * application. Controls are found by object name in the dialog titled "SANE Bridge", and most
 * actions end in Pump, so that what they queued is handled before the test looks. TearDown closes
 * the application first and only then resets the state.
 */
#include "sane_fixture.h"

#include "app/main_form.h"
#include "imaging/testing.h"
#include "platform/vcl/qt/vcl_qt.h"
#include "platform/windows/standin.h"
#include "twain/testing.h"
#include "twain/twain_client.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QSettings>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace {

void ResetProgram() {
    vcl_qt::ResetApplication();
    ResetTwainStateForTests();
    ResetImagingStateForTests();
}

}  // namespace

TW_UINT16 CallSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
    return TwainState.dsmEntry(&TwainState.appIdentity, &TwainState.openSource, dg, dat, msg, data);
}

TW_UINT16 RouteNotificationByHand() {
    MSG msg{};
    // Removed from the queue, so the application's own loop cannot handle the same notification
    // again.
    EXPECT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    TW_EVENT event{};
    event.pEvent = &msg;
    CallSource(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
    return event.TWMessage;
}

void SaneBridgeTest::SetUp() {
    // Kept loaded after sane_exit, so that the leak checker can name what the backend keeps
    // (tests/lsan.supp) instead of an unloaded module.
    static void* const pinned = dlopen(SANE_TEST_BACKEND, RTLD_LAZY | RTLD_NODELETE);
    (void)pinned;
    ResetProgram();
    // Under the build tree, one per test (CTest runs them side by side): only the test backend.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    name += '.';
    name += ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterised tests have slashes in both names, which would make nested directories:
    // "TestDevice/SavedPicture" becomes "TestDevice_SavedPicture".
    std::replace(name.begin(), name.end(), '/', '_');
    saneConfig = fs::path(SANE_TEST_ROOT) / "sane-config" / name;
    fs::create_directories(saneConfig);
    UseBackends(true);
    setenv("SANE_CONFIG_DIR", saneConfig.c_str(), 1);

    windows = scans.Path() / "windows";
    fs::create_directories(windows / "twain_32");
    fs::copy_file(MANAGER_MODULE, windows / "TWAIN_32.DLL");
    fs::copy_file(BRIDGE_MODULE, windows / "twain_32" / "sane_bridge.ds");
    setenv("WINDIR", windows.c_str(), 1);
    setenv("SANE_BRIDGE_SETTINGS", (scans.Path() / "sane-bridge.ini").c_str(), 1);
    setenv("TWAINDSM_LOG", (scans.Path() / "twain.log").c_str(), 1);
    // A log mode inherited from the surroundings could change the trace that the tests read.
    unsetenv("TWAINDSM_LOGMODE");
    // Taken last, so that blocks already live before the test are not held against it.
    liveBlocksAtStart = StandIn_LiveGlobalBlocks();
}

void SaneBridgeTest::TearDown() {
    // A test that failed early may have no window or no loaded manager, and then there is nothing
    // to close.
    if (Form1 != nullptr && TwainState.dsmLoaded) Exit();
    ResetProgram();
    // With an error code, a directory that cannot be removed does not throw out of TearDown.
    std::error_code ignored;
    fs::remove_all(saneConfig, ignored);
}

void SaneBridgeTest::RestartProgram() {
    if (Form1 != nullptr && TwainState.dsmLoaded) Exit();
    ResetProgram();
}

// Replaces the whole file, and the temporary stream closes it at the end of the statement, before
// SANE can read it.
void SaneBridgeTest::UseBackends(bool test) { std::ofstream(saneConfig / "dll.conf") << (test ? "test\n" : "\n"); }

void SaneBridgeTest::RememberDevice(const std::string& device, const DeviceOptions& options) {
    QSettings file(QString::fromLocal8Bit(std::getenv("SANE_BRIDGE_SETTINGS")), QSettings::IniFormat);
    file.setValue(QStringLiteral("device"), QString::fromStdString(device));
    // With '_' as the escape sign, "test:0" gives the group "device-test_3A0". A slash in a device
    // name is escaped too, as QSettings would take it for a nested group. The bridge has to build
    // the same name to find the options.
    file.beginGroup(QStringLiteral("device-") + QString::fromLatin1(QByteArray::fromStdString(device).toPercentEncoding({}, {}, '_')));
    for (const auto& [name, value] : options) file.setValue(QString::fromStdString(name), QString::fromStdString(value));
    file.endGroup();
    // Puts the values on disk before the bridge reads them through settings of its own.
    file.sync();
}

void SaneBridgeTest::StartApplicationAndAcquire() {
    Application->CreateForm(Form1);
    ASSERT_TRUE(TwainState.dsmOpen);
    Form1->menuFileAcquire->Click();
    ASSERT_TRUE(TwainState.sourceEnabled);
    ASSERT_NE(Dialog(), nullptr);
}

QDialog* SaneBridgeTest::Dialog() const {
    // The bridge creates the dialog, so the client holds no pointer to it, and all widgets of the
    // shared QApplication are searched.
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog != nullptr && dialog->windowTitle() == QLatin1String("SANE Bridge")) return dialog;
    }
    return nullptr;
}

QString SaneBridgeTest::DialogText(const char* label) const {
    auto* text = Control<QLabel>(label);
    return text == nullptr ? QString() : text->text();
}

bool SaneBridgeTest::ScanEnabled() const {
    auto* scan = Control<QAbstractButton>("scan");
    return scan != nullptr && scan->isEnabled();
}

void SaneBridgeTest::ClickScan() {
    auto* scan = Control<QAbstractButton>("scan");
    ASSERT_NE(scan, nullptr);
    ASSERT_TRUE(scan->isEnabled()) << DialogText("problem").toStdString();
    scan->click();
}

void SaneBridgeTest::PressScan() {
    ClickScan();
    Pump();
}

void SaneBridgeTest::PressClose() {
    auto* close = Control<QAbstractButton>("close");
    ASSERT_NE(close, nullptr);
    close->click();
    Pump();
}

// Handling a message can raise Qt events that queue further messages, so both are run in turn. It
// returns in the fourth round at the earliest, even with an empty queue, and gives up after 20, so
// a source that keeps queueing cannot hang the test.
void SaneBridgeTest::Pump() {
    for (int round = 0; round < 20; ++round) {
        Application->ProcessMessages();
        if (StandIn_QueuedMessages() == 0) QCoreApplication::processEvents();
        if (StandIn_QueuedMessages() == 0 && round > 2) return;
    }
}

void SaneBridgeTest::Exit() {
    Form1->Close();
    Pump();
}

std::vector<std::string> SaneBridgeTest::SavedFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(scans.Path())) {
        const std::string name = entry.path().filename().string();
        // The Windows directory, the settings and the trace lie in the same directory and are
        // passed over.
        if (name.rfind("scan_", 0) == 0) files.push_back(name);
    }
    // Directory order is unspecified; the zero-padded numbers make sorting by name the order of
    // scanning.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> SaneBridgeTest::TraceLines() const {
    std::vector<std::string> lines;
    std::ifstream in(scans.Path() / "twain.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
