#include "default_source.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

namespace {

// QSettings keeps the keys and paths it is given in a cache of QtCore's that outlives this
// library: none of them may point into the library's own data, as a QStringLiteral would.
QString Owned(const char* text) { return QString::fromLatin1(text); }

QString SettingsPath() {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(config).filePath(Owned("Capture Probe/source-manager.ini"));
}

QString DefaultKey() { return Owned("DefaultSource"); }

}  // namespace

std::string LoadKeptDefaultSource() {
    const QSettings file(SettingsPath(), QSettings::IniFormat);
    if (file.status() != QSettings::NoError) return {};
    return file.value(DefaultKey()).toString().toStdString();
}

bool KeepDefaultSource(const std::string& relativePath) {
    QSettings file(SettingsPath(), QSettings::IniFormat);
    file.setValue(DefaultKey(), QString::fromStdString(relativePath));
    file.sync();
    return file.status() == QSettings::NoError;
}

std::string KeptDefaultSourceFile() { return SettingsPath().toStdString(); }
