// A per-test Windows directory with our TWAIN_32.DLL and chosen sources, the manager loaded
// from it as an application loads it, and a stand-in window as the application's parent.
#pragma once

#include "platform/windows/standin.h"
#include "protocol/twain.h"

#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

class ManagerFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void InstallSource(const char* module, const std::string& asName);
    void WriteScannerSettings(const std::string& ini);
    std::string ScannerSettingsText() const;
    void LoadManager();
    void UnloadManager();

    TW_UINT16 Call(pTW_IDENTITY destination, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data);
    TW_UINT16 ToSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
        return Call(&source, dg, dat, msg, data);
    }
    // CAP_XFERCOUNT set in a one-value container, as an application sets it.
    TW_UINT16 SetTransferCount(TW_INT16 count, TW_UINT16 itemType = TWTY_INT16);
    // MSG_ENDXFER; count is the source's answer.
    TW_UINT16 EndTransfer(TW_UINT16& count);
    // A native transfer; handle is what the source handed over, or null.
    TW_UINT16 Transfer(HGLOBAL& handle);
    TW_UINT16 ManagerCondition();
    TW_UINT16 SourceCondition();

    void OpenManager();
    void OpenDefaultSource();
    TW_UINT16 Enable(bool showUI);
    // Takes the one queued notification and routes it; returns TWMessage.
    TW_UINT16 RouteNotification();

    std::filesystem::path root;
    QWidget parentWidget;
    HWND window = nullptr;
    HMODULE manager = nullptr;
    DSMENTRYPROC entry = nullptr;
    TW_IDENTITY application{};
    TW_IDENTITY source{};
};

// A packed DIB handed over by native transfer, read and decoded.
struct ReceivedDib {
    std::vector<unsigned char> bytes;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t bitCount = 0;
    std::uint32_t sizeImage = 0;
    std::uint32_t clrUsed = 0;

    static ReceivedDib Take(HGLOBAL handle);  // frees the handle
    std::size_t TableBytes() const;
    QImage Decode() const;  // through a BMP file header, as a client would save it
};
