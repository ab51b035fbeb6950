// An ini file through QSettings: $REPLAY_SOURCE_SETTINGS when set, else replay-source.ini in
// the user's configuration.
#include "sources/replay/core/settings_store.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

namespace {

// The group and key match the Replay section and recording entry that the Win32 store uses.
const QString kRecordingKey = QStringLiteral("Replay/recording");

// A variable that is set but empty counts as unset, so the path then falls back to the user's
// configuration directory.
QString SettingsPath() {
    const QString fromEnvironment = qEnvironmentVariable("REPLAY_SOURCE_SETTINGS");
    if (!fromEnvironment.isEmpty()) return fromEnvironment;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(config).filePath(QStringLiteral("Capture Probe/replay-source.ini"));
}

}  // namespace

// With nothing saved, the value is an invalid QVariant whose string is empty, so the caller gets
// an empty path.
std::string LoadChosenRecording() {
    return QSettings(SettingsPath(), QSettings::IniFormat).value(kRecordingKey).toString().toStdString();
}

void SaveChosenRecording(const std::string& path) {
    QSettings settings(SettingsPath(), QSettings::IniFormat);
    settings.setValue(kRecordingKey, QString::fromStdString(path));
    // Writes the value out now, before the function returns.
    settings.sync();
}
