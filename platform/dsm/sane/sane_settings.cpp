/*
 * Keeps the last device and each device's option values in one INI file. Every load and save opens
 * that file afresh through the same path function, so no settings object is shared between calls.
 * The device name sits at the top level, while options sit in a group per device.
 */
#include "sane_settings.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

namespace {

// Device names hold colons and slashes ("net:host:pixma:..."), which settings keys must not.
QString DeviceGroup(const QString& device) {
    // "net:host" becomes "device-net%3Ahost"; the encoded bytes are plain ASCII, so Latin-1 loses
    // nothing.
    return QStringLiteral("device-") + QString::fromLatin1(device.toUtf8().toPercentEncoding());
}

}  // namespace

QString SaneBridgeSettingsPath() {
    const QString fromEnvironment = qEnvironmentVariable("SANE_BRIDGE_SETTINGS");
    // A non-empty variable replaces the whole path, file name included.
    if (!fromEnvironment.isEmpty()) return fromEnvironment;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(config).filePath(QStringLiteral("Capture Probe/sane-bridge.ini"));
}

QString LoadLastDevice() {
    QSettings file(SaneBridgeSettingsPath(), QSettings::IniFormat);
    return file.value(QStringLiteral("device")).toString();
}

void SaveLastDevice(const QString& device) {
    QSettings file(SaneBridgeSettingsPath(), QSettings::IniFormat);
    file.setValue(QStringLiteral("device"), device);
    file.sync();
}

sane_options::Values LoadDeviceOptions(const QString& device) {
    QSettings file(SaneBridgeSettingsPath(), QSettings::IniFormat);
    file.beginGroup(DeviceGroup(device));
    sane_options::Values values;
    // Values come back as strings, whatever type the option has.
    for (const QString& key : file.childKeys()) values.insert(key, file.value(key).toString());
    return values;
}

void SaveDeviceOptions(const QString& device, const sane_options::Values& values) {
    QSettings file(SaneBridgeSettingsPath(), QSettings::IniFormat);
    file.beginGroup(DeviceGroup(device));
    // An empty key removes everything in the current group; without this, options missing from the
    // new values would linger and be loaded again.
    file.remove(QString());
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) file.setValue(it.key(), it.value());
    file.endGroup();
    file.sync();
}
