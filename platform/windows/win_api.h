// The Windows API subset the system calls. Include this from .cpp files only: on Windows it
// is <windows.h> itself, with its macros.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#else

#include "win_types.h"

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef std::intptr_t (*FARPROC)();
typedef HANDLE HGDIOBJ;
typedef HGDIOBJ HBITMAP;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr UINT MAX_PATH = 260;

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_SYSKEYDOWN = 0x0104;
constexpr UINT WM_SYSKEYUP = 0x0105;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr WPARAM VK_ESCAPE = 0x1B;

constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x0002;
constexpr UINT MB_YESNOCANCEL = 0x0003;
constexpr UINT MB_YESNO = 0x0004;
constexpr UINT MB_RETRYCANCEL = 0x0005;
constexpr UINT MB_ICONHAND = 0x0010;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x0020;
constexpr UINT MB_ICONEXCLAMATION = 0x0030;
constexpr UINT MB_ICONASTERISK = 0x0040;
constexpr UINT MB_TYPEMASK = 0x000F;
constexpr UINT MB_ICONMASK = 0x00F0;
constexpr UINT MB_DEFMASK = 0x0F00;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// GetObjectType's answers.
constexpr DWORD OBJ_PEN = 1;
constexpr DWORD OBJ_BRUSH = 2;
constexpr DWORD OBJ_DC = 3;
constexpr DWORD OBJ_METADC = 4;
constexpr DWORD OBJ_PAL = 5;
constexpr DWORD OBJ_FONT = 6;
constexpr DWORD OBJ_BITMAP = 7;
constexpr DWORD OBJ_REGION = 8;
constexpr DWORD OBJ_METAFILE = 9;
constexpr DWORD OBJ_MEMDC = 10;
constexpr DWORD OBJ_EXTPEN = 11;
constexpr DWORD OBJ_ENHMETADC = 12;
constexpr DWORD OBJ_ENHMETAFILE = 13;
constexpr DWORD OBJ_COLORSPACE = 14;

#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<std::uintptr_t>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<std::uintptr_t>(p) >> 16) == 0)

extern "C" {

// The Windows directory: $WINDIR when set and non-empty, else `windows` beside the folder of
// the running program (../windows from it, symbolic links resolved). Returns the length copied
// (without the zero); when the buffer is too small, the size needed (with the zero) and the
// buffer is left untouched; 0 when the program's own path cannot be read.
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);

// Shared objects stand in for DLLs. GetProcAddress takes a name or an ordinal made with
// MAKEINTRESOURCEA; ordinal N is the dynamic symbol WinOrdinal_N (see win_export.h). Only the
// module's own symbols count, never those of libraries it depends on.
HMODULE LoadLibraryA(LPCSTR path);
FARPROC GetProcAddress(HMODULE module, LPCSTR nameOrOrdinal);
BOOL FreeLibrary(HMODULE module);

// Global memory: handles, not pointers. GlobalLock returns the block's data and counts locks;
// GlobalUnlock returns nonzero while locks remain; GlobalFree returns NULL on success and the
// handle when it is not a live block.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
void* GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
SIZE_T GlobalSize(HGLOBAL block);
HGLOBAL GlobalFree(HGLOBAL block);

// GDI objects. The stand-in draws nothing: an object is its kind, so that a handle a source
// hands over by mistake can be made, told apart and released as on Windows. GetObjectType
// answers the kind (OBJ_*), or 0 for a handle that is no live GDI object; DeleteObject releases
// a pen, brush, palette, font, bitmap, region or extended pen, and refuses the other kinds
// (they have calls of their own) and handles that are no GDI object. CreateBitmap makes a
// bitmap of any size from 1x1 up, and keeps no pixels; standin.h makes the other kinds.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
DWORD GetObjectType(HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);

// The calling thread's message queue. PostMessageA needs a window made by the platform
// (IsWindow); the message is queued for the application's loop and never delivered at once.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT remove);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
BOOL IsWindow(HWND window);
DWORD GetLastError();
}

#define WINAPI
#define PostMessage PostMessageA
#define PeekMessage PeekMessageA
#define DispatchMessage DispatchMessageA
#define LoadLibrary LoadLibraryA
#define GetWindowsDirectory GetWindowsDirectoryA

#endif
