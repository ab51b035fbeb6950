/*
 * Reads an environment variable in two calls, one for its size and one for its text.
 */
#include "sources/common/environment.h"

#include "platform/windows/win_api.h"

std::wstring EnvironmentVariable(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    // A variable that grew between the two calls reads as empty.
    value.resize(length < size ? length : 0);
    return value;
}
