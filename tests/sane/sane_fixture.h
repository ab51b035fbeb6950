// A run of the real client (the main window, the transfer loop, the writer) with our source
// manager and the SANE bridge in a Windows directory of its own, SANE's configuration naming
// only the test backend, and the source's dialog driven as a person would drive it.
#pragma once

#include "sane_reference.h"

#include "protocol/twain.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QString>

#include <filesystem>
#include <string>
#include <vector>

// A call to the open source through the manager, as the application makes it.
TW_UINT16 CallSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data);
// The queued notification, handed to the source as the application's hook would hand it.
TW_UINT16 RouteNotificationByHand();

class SaneBridgeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The device the bridge opens and the options it remembers for it.
    void RememberDevice(const std::string& device, const DeviceOptions& options);
    // The main window as the application makes it, then "Acquire...": the source's dialog shows.
    void StartApplicationAndAcquire();
    QDialog* Dialog() const;
    template <typename Widget>
    Widget* Control(const char* name) const;
    QString DialogText(const char* label) const;
    bool ScanEnabled() const;
    void ClickScan();  // the notification waits in the queue
    void PressScan();  // and the application handles it
    void PressClose();
    // Runs the application's loop until the source's notifications have all been handled.
    void Pump();
    void Exit();
    // Shuts the application down and starts the program's state afresh, for the next case.
    void RestartProgram();
    // The SANE configuration names the test backend, or no backend at all.
    void UseBackends(bool test);

    std::vector<std::string> SavedFiles() const;
    std::vector<std::string> TraceLines() const;

    ScratchDirectory scans;
    std::filesystem::path windows;
    std::filesystem::path saneConfig;
    std::size_t liveBlocksAtStart = 0;
};

template <typename Widget>
Widget* SaneBridgeTest::Control(const char* name) const {
    QDialog* dialog = Dialog();
    return dialog == nullptr ? nullptr : dialog->findChild<Widget*>(QString::fromUtf8(name));
}
