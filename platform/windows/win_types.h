// The Windows handle and message types that shared headers may name. On Windows these are
// declared exactly as <windows.h> declares them, so both can meet in one translation unit
// without dragging <windows.h> (and its macros) into every header.
#pragma once

#include <cstdint>

#ifdef _WIN32

struct HWND__;
struct HINSTANCE__;
struct tagMSG;
typedef HWND__* HWND;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef void* HGLOBAL;
typedef tagMSG MSG;

#else

struct HWND__;
typedef HWND__* HWND;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef void* HANDLE;
typedef HANDLE HGLOBAL;
typedef int BOOL;
typedef unsigned int UINT;
typedef std::uint32_t DWORD;
typedef std::uint16_t WORD;
typedef std::uintptr_t WPARAM;
typedef std::intptr_t LPARAM;
typedef std::intptr_t LRESULT;
typedef std::uintptr_t SIZE_T;
typedef char* LPSTR;
typedef const char* LPCSTR;

struct POINT {
    long x;
    long y;
};

struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef tagMSG MSG;

#endif
