#include "sane_settings.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

namespace {

// QSettings keeps what it is given in a cache of QtCore's that outlives this library: a string
// whose characters live in the library (a QStringLiteral) would dangle once it is unloaded.
QString Owned(const QString& text) { return QString(text.constData(), text.size()); }
QString Owned(const char* latin1) { return QString::fromLatin1(latin1); }

// Device names hold colons and slashes ("net:host:pixma:..."), which settings keys must not;
// they are escaped with '_' rather than '%', which QSettings would escape once more.
QString DeviceGroup(const QString& device) {
    return Owned("device-") + QString::fromLatin1(device.toUtf8().toPercentEncoding({}, {}, '_'));
}

}  // namespace

QString SaneBridgeSettingsPath() {
    const QString fromEnvironment = qEnvironmentVariable("SANE_BRIDGE_SETTINGS");
    if (!fromEnvironment.isEmpty()) return fromEnvironment;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(config).filePath(Owned("Capture Probe/sane-bridge.ini"));
}

QString LoadLastDevice() {
    QSettings file(SaneBridgeSettingsPath(), QSettings::IniFormat);
    return file.value(Owned("device")).toString();
}

void SaveLastDevice(const QString& device) {
    QSettings file(SaneBridgeSettingsPath(), QSettings::IniFormat);
    file.setValue(Owned("device"), Owned(device));
    file.sync();
}

sane_options::Values LoadDeviceOptions(const QString& device) {
    QSettings file(SaneBridgeSettingsPath(), QSettings::IniFormat);
    file.beginGroup(DeviceGroup(device));
    sane_options::Values values;
    for (const QString& key : file.childKeys()) values.insert(key, file.value(key).toString());
    return values;
}

void SaveDeviceOptions(const QString& device, const sane_options::Values& values) {
    QSettings file(SaneBridgeSettingsPath(), QSettings::IniFormat);
    file.beginGroup(DeviceGroup(device));
    file.remove(QString());
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) file.setValue(Owned(it.key()), Owned(it.value()));
    file.endGroup();
    file.sync();
}
