// What the person testing chose in the virtual scanner's dialog. Persisted, so that faults
// that strike before the dialog appears can be armed in one session for the next.
#pragma once

#include "twain/twain.h"

#include <QSize>
#include <QString>

enum class PageSize { A4, A5, Letter, Custom };

struct ScanSettings {
    int pages = 1;
    int bitsPerPixel = 24;  // 1, 4, 8, 16, 24 or 32
    PageSize pageSize = PageSize::A4;
    int customWidth = 800;   // pixels, for PageSize::Custom
    int customHeight = 1000;
    int resolution = 100;    // dots per inch
    bool topDown = false;    // rows stored top first (negative biHeight)
    bool fillSizeImage = true;
};

struct FaultSettings {
    bool refuseXferCount = false;  // disarms itself once it has struck
    TW_UINT16 xferCountCondition = TWCC_BADVALUE;
    bool xferCountCheckStatus = false;
    bool refuseEnable = false;  // disarms itself once it has struck
    bool cancelTransfer = false;
    int cancelAtPage = 2;
    bool refuseImageInfo = false;
    int imageInfoAtPage = 1;
    bool refuseDisable = false;
    bool refuseClose = false;
    bool ignoreXferCount = false;
};

struct ScannerSettings {
    ScanSettings scan;
    FaultSettings faults;
};

inline constexpr int kMaxPages = 999;
inline constexpr int kMinResolution = 25;
inline constexpr int kMaxResolution = 600;
inline constexpr int kMaxPixels = 8000;  // per side

// $VIRTUAL_SCANNER_SETTINGS when set, else virtual-scanner.ini in the user's configuration.
QString ScannerSettingsPath();
// Values out of range fall back to their defaults.
ScannerSettings LoadScannerSettings();
void SaveScannerSettings(const ScannerSettings& settings);

bool IsSupportedDepth(int bitsPerPixel);
// The page in pixels at the chosen resolution.
QSize PagePixels(const ScanSettings& scan);
