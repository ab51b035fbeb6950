// An ini file through QSettings: $VIRTUAL_SCANNER_SETTINGS when set, else
// virtual-scanner.ini in the user's configuration.
#include "sources/virtual_scanner/core/settings_store.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

namespace {

// A variable that is set but empty counts as unset and gives the default path. A path from the
// environment is used as it stands.
QString ScannerSettingsPath() {
    const QString fromEnvironment = qEnvironmentVariable("VIRTUAL_SCANNER_SETTINGS");
    if (!fromEnvironment.isEmpty()) return fromEnvironment;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(config).filePath(QStringLiteral("Capture Probe/virtual-scanner.ini"));
}

class QtSettingsFile : public SettingsFile {
public:
    QtSettingsFile() : file_(ScannerSettingsPath(), QSettings::IniFormat) {}

    // QSettings answers an absent key with an invalid QVariant, which becomes nullopt here. A key
    // that is present with empty text still comes back as an empty string, so the two cases stay
    // apart.
    std::optional<std::string> Value(const char* section, const char* key) const override {
        const QVariant value = file_.value(Key(section, key));
        if (!value.isValid()) return std::nullopt;
        return value.toString().toStdString();
    }

    void SetValue(const char* section, const char* key, const std::string& value) override {
        file_.setValue(Key(section, key), QString::fromStdString(value));
    }

    void Sync() { file_.sync(); }

private:
    // QSettings splits group from key at the slash: section "a" and key "b" give "a/b", stored as
    // b under [a].
    static QString Key(const char* section, const char* key) {
        return QLatin1String(section) + QLatin1Char('/') + QLatin1String(key);
    }

    QSettings file_;
};

}  // namespace

ScannerSettings LoadScannerSettings() { return ReadScannerSettings(QtSettingsFile()); }

void SaveScannerSettings(const ScannerSettings& settings) {
    QtSettingsFile file;
    WriteScannerSettings(settings, file);
    // setValue changes only what QSettings holds in memory; this writes it to the ini file before
    // the save returns.
    file.Sync();
}
