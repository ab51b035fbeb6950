// Where the scanner keeps its settings between sessions; each platform's shell implements it
// in the platform's own way, over the same ini layout (ReadScannerSettings).
#pragma once

#include "scanner_settings.h"

ScannerSettings LoadScannerSettings();
void SaveScannerSettings(const ScannerSettings& settings);
