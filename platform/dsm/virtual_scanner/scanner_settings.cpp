/*
 * Loads and saves the virtual scanner's settings as an INI file with a "scan" and a "faults"
 * group, and turns a page size into pixels. Numbers are checked on loading, and one that is
 * missing or out of range is replaced by its default, so a hand-edited file cannot bring in values
 * beyond the limits. The tables of page names and fault flags serve both directions, which keeps
 * the keys read and written the same.
 */
#include "scanner_settings.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

#include <cmath>

namespace {

struct PageSizeName {
    PageSize size;
    const char* name;
};

// A page size without a row here would be saved as "A4" and could not be read back.
constexpr PageSizeName kPageSizeNames[] = {
    {PageSize::A4, "A4"}, {PageSize::A5, "A5"}, {PageSize::Letter, "Letter"}, {PageSize::Custom, "Custom"}};

QString PageSizeKey(PageSize size) {
    for (const auto& [known, name] : kPageSizeNames) {
        if (known == size) return QString::fromLatin1(name);
    }
    return QStringLiteral("A4");
}

PageSize PageSizeFromKey(const QString& key, PageSize fallback) {
    for (const auto& [known, name] : kPageSizeNames) {
        // Case is ignored, so "letter" in an edited file still selects Letter.
        if (key.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) return known;
    }
    return fallback;
}

// The faults that are simply on or off, by their key in the settings file.
struct FaultFlag {
    const char* key;
    bool FaultSettings::*member;
};

// A new on/off fault needs only a row here to be both loaded and saved. Faults that carry a number
// are handled one by one, since they need their own range.
constexpr FaultFlag kFaultFlags[] = {{"refuseXferCount", &FaultSettings::refuseXferCount},
                                     {"xferCountCheckStatus", &FaultSettings::xferCountCheckStatus},
                                     {"refuseEnable", &FaultSettings::refuseEnable},
                                     {"cancelTransfer", &FaultSettings::cancelTransfer},
                                     {"refuseImageInfo", &FaultSettings::refuseImageInfo},
                                     {"refuseDisable", &FaultSettings::refuseDisable},
                                     {"refuseClose", &FaultSettings::refuseClose},
                                     {"ignoreXferCount", &FaultSettings::ignoreXferCount}};

// A value outside the range is not moved to the nearest limit but dropped for the fallback:
// pages=0 gives the default page count, not 1.
int Bounded(const QSettings& file, const char* key, int fallback, int lowest, int highest) {
    bool ok = false;
    const int value = file.value(QLatin1String(key), fallback).toInt(&ok);
    return ok && value >= lowest && value <= highest ? value : fallback;
}

bool Flag(const QSettings& file, const char* key, bool fallback) {
    return file.value(QLatin1String(key), fallback).toBool();
}

ScanSettings LoadScan(QSettings& file) {
    const ScanSettings defaults;
    ScanSettings scan;
    file.beginGroup(QStringLiteral("scan"));
    scan.pages = Bounded(file, "pages", defaults.pages, 1, kMaxPages);
    scan.bitsPerPixel = Bounded(file, "pixelType", defaults.bitsPerPixel, 1, 32);
    // The range check above still lets through depths such as 12, which lie between the supported
    // ones.
    if (!IsSupportedDepth(scan.bitsPerPixel)) scan.bitsPerPixel = defaults.bitsPerPixel;
    // A missing key reads as an empty string, which matches no name and so yields the default.
    scan.pageSize = PageSizeFromKey(file.value(QStringLiteral("pageSize")).toString(), defaults.pageSize);
    scan.customWidth = Bounded(file, "width", defaults.customWidth, 1, kMaxPixels);
    scan.customHeight = Bounded(file, "height", defaults.customHeight, 1, kMaxPixels);
    scan.resolution = Bounded(file, "resolution", defaults.resolution, kMinResolution, kMaxResolution);
    scan.topDown = Flag(file, "topDown", defaults.topDown);
    scan.fillSizeImage = Flag(file, "fillSizeImage", defaults.fillSizeImage);
    file.endGroup();
    return scan;
}

FaultSettings LoadFaults(QSettings& file) {
    const FaultSettings defaults;
    FaultSettings faults;
    file.beginGroup(QStringLiteral("faults"));
    for (const auto& [key, member] : kFaultFlags) faults.*member = Flag(file, key, defaults.*member);
    // The bounds make the narrowing cast lossless and keep out TWCC_SUCCESS, which would be no
    // reason for a refusal.
    faults.xferCountCondition = static_cast<TW_UINT16>(
        Bounded(file, "xferCountCondition", defaults.xferCountCondition, TWCC_BUMMER, TWCC_CHECKDEVICEONLINE));
    faults.cancelAtPage = Bounded(file, "cancelAtPage", defaults.cancelAtPage, 1, kMaxPages);
    faults.imageInfoAtPage = Bounded(file, "imageInfoAtPage", defaults.imageInfoAtPage, 1, kMaxPages);
    file.endGroup();
    return faults;
}

// Rounds to the nearest pixel instead of cutting off: the height of A4 at 300 dpi is 297 / 25.4 *
// 300 = 3507.87, which becomes 3508, and the width of 2480.3 becomes 2480.
int InchesToPixels(double inches, int resolution) { return static_cast<int>(std::lround(inches * resolution)); }

}  // namespace

QString ScannerSettingsPath() {
    const QString fromEnvironment = qEnvironmentVariable("VIRTUAL_SCANNER_SETTINGS");
    // A path in the environment variable replaces the usual location entirely and is used as it
    // stands; an empty variable counts as unset.
    if (!fromEnvironment.isEmpty()) return fromEnvironment;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(config).filePath(QStringLiteral("Capture Probe/virtual-scanner.ini"));
}

bool IsSupportedDepth(int bitsPerPixel) {
    switch (bitsPerPixel) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32: return true;
    default: return false;
    }
}

QSize PagePixels(const ScanSettings& scan) {
    const int dpi = scan.resolution;
    switch (scan.pageSize) {
    case PageSize::A4: return {InchesToPixels(210 / 25.4, dpi), InchesToPixels(297 / 25.4, dpi)};
    case PageSize::A5: return {InchesToPixels(148 / 25.4, dpi), InchesToPixels(210 / 25.4, dpi)};
    case PageSize::Letter: return {InchesToPixels(8.5, dpi), InchesToPixels(11, dpi)};
    case PageSize::Custom: break;
    }
    // Custom sizes are stored in pixels already, so the resolution does not affect them.
    return {scan.customWidth, scan.customHeight};
}

ScannerSettings LoadScannerSettings() {
    QSettings file(ScannerSettingsPath(), QSettings::IniFormat);
    // Each loader closes the group it opened; otherwise the keys of the second would be looked up
    // inside the first.
    return ScannerSettings{LoadScan(file), LoadFaults(file)};
}

void SaveScannerSettings(const ScannerSettings& settings) {
    QSettings file(ScannerSettingsPath(), QSettings::IniFormat);
    const ScanSettings& scan = settings.scan;
    file.beginGroup(QStringLiteral("scan"));
    file.setValue(QStringLiteral("pages"), scan.pages);
    file.setValue(QStringLiteral("pixelType"), scan.bitsPerPixel);
    file.setValue(QStringLiteral("pageSize"), PageSizeKey(scan.pageSize));
    file.setValue(QStringLiteral("width"), scan.customWidth);
    file.setValue(QStringLiteral("height"), scan.customHeight);
    file.setValue(QStringLiteral("resolution"), scan.resolution);
    file.setValue(QStringLiteral("topDown"), scan.topDown);
    file.setValue(QStringLiteral("fillSizeImage"), scan.fillSizeImage);
    file.endGroup();

    const FaultSettings& faults = settings.faults;
    file.beginGroup(QStringLiteral("faults"));
    for (const auto& [key, member] : kFaultFlags) file.setValue(QLatin1String(key), faults.*member);
    file.setValue(QStringLiteral("xferCountCondition"), faults.xferCountCondition);
    file.setValue(QStringLiteral("cancelAtPage"), faults.cancelAtPage);
    file.setValue(QStringLiteral("imageInfoAtPage"), faults.imageInfoAtPage);
    file.endGroup();
    // Writes the changes out now, so that another reader of the file sees them once this function
    // returns.
    file.sync();
}
