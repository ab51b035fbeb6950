// Where a program finds the TWAIN source manager: TWAIN_32.DLL in the Windows directory, its
// entry at ordinal 1. Window-free, so that the client and a headless program load the very same
// manager by the very same rule.
#pragma once

#include <cstddef>

inline constexpr std::size_t sourceManagerPathSize = 260;
inline constexpr int sourceManagerOrdinal = 1;

// The Windows directory, exactly one separator and the file name, or false when that does not
// fit in the buffer with its terminating zero (nothing is then loaded).
bool BuildSourceManagerPath(char (&path)[sourceManagerPathSize]);
