// What the SANE bridge remembers between runs: the device last used and, per device, the
// values of its options.
#pragma once

#include "sane_options.h"

#include <QString>

// $SANE_BRIDGE_SETTINGS when set, else sane-bridge.ini in the user's configuration.
QString SaneBridgeSettingsPath();

QString LoadLastDevice();
void SaveLastDevice(const QString& device);
sane_options::Values LoadDeviceOptions(const QString& device);
void SaveDeviceOptions(const QString& device, const sane_options::Values& values);
