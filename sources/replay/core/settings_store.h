// Where the shell keeps the choice of recording between runs; each platform has its own.
#pragma once

#include <string>

// The recording chosen last in the dialog; "" when none was.
std::string LoadChosenRecording();
void SaveChosenRecording(const std::string& path);
