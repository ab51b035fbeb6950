// The default source as the manager keeps it between runs: the source last chosen in the
// selection dialog, by its path under the twain_32 folder, in source-manager.ini in the user's
// configuration ("Capture Probe", beside our sources' settings).
#pragma once

#include <string>

// The path kept, relative to twain_32 with '/' between folders; empty when nothing is kept or
// the file cannot be read.
std::string LoadKeptDefaultSource();

// Keeps the path; false when the file cannot be written (the caller says so).
bool KeepDefaultSource(const std::string& relativePath);

// Where the default is kept, for what the manager tells the person.
std::string KeptDefaultSourceFile();
