// Text between our sources' cores and the Windows API (Windows only): messages are UTF-8, paths
// are in the system's code page, as the C library's fopen takes them.
#pragma once

#include <string>

namespace wide_text {

std::wstring Wide(const std::string& utf8);
std::wstring WidePath(const std::string& path);
std::string PathOf(const std::wstring& wide);

}  // namespace wide_text
