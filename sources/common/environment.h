// The process's environment on Windows, in the system's own characters; "" for a variable that
// is not set.
#pragma once

#include <string>

std::wstring EnvironmentVariable(const wchar_t* name);
