// The Windows API subset on Linux, for the system's code and for the source managers and
// sources that run beside it in one process. Built as one shared library so that every
// module sees the same global memory, windows and queue.
#include "standin.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace {

// The numbers are those Windows gives the same conditions, so a caller that compares
// GetLastError() with the Windows values finds a match.
constexpr DWORD ERROR_SUCCESS_CODE = 0;
constexpr DWORD ERROR_INVALID_HANDLE_CODE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY_CODE = 8;
constexpr DWORD ERROR_INVALID_PARAMETER_CODE = 87;
constexpr DWORD ERROR_MOD_NOT_FOUND_CODE = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND_CODE = 127;
constexpr DWORD ERROR_NOT_LOCKED_CODE = 158;

// Each thread sees only its own last error. Successful calls leave the old value in place, apart
// from GlobalUnlock, so it means something only right after a call has reported failure.
thread_local DWORD lastError = ERROR_SUCCESS_CODE;

struct GlobalBlock {
    unsigned char* data;
    // The size the caller asked for, not the size allocated: a request for 0 bytes gets one byte
    // of storage, yet GlobalSize reports 0.
    SIZE_T size;
    unsigned locks;
};

// The registry decides which HGLOBAL values are valid. As a function-local static it is built on
// first use, so a call made while another module is still initialising finds it ready.
std::unordered_set<GlobalBlock*>& liveBlocks() {
    static std::unordered_set<GlobalBlock*> blocks;
    return blocks;
}

// Each flag fails one call: a StandIn_FailNext function arms it, and the call that fails clears
// it.
bool failNextAlloc = false;
bool failNextLock = false;

// Looks the pointer up by value before anything reads through it, so a freed or foreign handle is
// refused without touching its memory. It sets the last error itself, which is why its callers
// simply return.
GlobalBlock* findBlock(HGLOBAL handle) {
    auto* block = static_cast<GlobalBlock*>(handle);
    if (block == nullptr || liveBlocks().count(block) == 0) {
        lastError = ERROR_INVALID_HANDLE_CODE;
        return nullptr;
    }
    return block;
}

// A handle's address is the object itself, never a global block: GlobalLock and GlobalFree
// refuse it, as Windows refuses a GDI handle.
struct GdiObject {
    DWORD type;
};

// Never destroyed: a kind that DeleteObject does not release (a device context, a metafile)
// lives, as on Windows, until the process ends, and must still be reachable then.
std::unordered_set<GdiObject*>& liveGdiObjects() {
    static auto* objects = new std::unordered_set<GdiObject*>;
    return *objects;
}

GdiObject* findGdiObject(HGDIOBJ handle) {
    auto* object = static_cast<GdiObject*>(handle);
    if (object == nullptr || liveGdiObjects().count(object) == 0) {
        lastError = ERROR_INVALID_HANDLE_CODE;
        return nullptr;
    }
    return object;
}

HGDIOBJ makeGdiObject(DWORD type) {
    auto* object = new GdiObject{type};
    liveGdiObjects().insert(object);
    return object;
}

struct Window {
    WNDPROC procedure;
    void* toolkitWidget;
};

// Presence in this map is what makes an HWND valid for IsWindow, PostMessageA and
// DispatchMessageA.
std::unordered_map<HWND, Window>& windows() {
    static std::unordered_map<HWND, Window> all;
    return all;
}

// One queue serves all windows. PostMessageA appends at the back and PeekMessageA searches from
// the front, so messages that pass the same filter come out in posting order.
std::deque<MSG>& queue() {
    static std::deque<MSG> messages;
    return messages;
}

void (*queueWakeup)(void*) = nullptr;
void* queueWakeupContext = nullptr;

// `windows` beside the folder that holds the running program (symbolic links resolved): the
// build tree's build/app/ finds build/windows/, an installed or unpacked bin/ finds the
// windows/ beside it, wherever the tree was moved. Empty when /proc cannot tell.
std::string WindowsDirectoryBesideProgram() {
    std::string program(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", program.data(), program.size());
    // readlink adds no terminator and cuts a long path without an error, so a result that fills
    // the whole buffer counts as truncated and is refused.
    if (length <= 0 || static_cast<std::size_t>(length) >= program.size()) return {};
    program.resize(static_cast<std::size_t>(length));
    // For /opt/app/bin/probe the last slash is at 12 and the one before it at 8, so the first 8
    // characters, /opt/app, are kept and the result is /opt/app/windows. A program directly under
    // the root has its slash at 0 and no folder above it; stopping there also keeps file - 1 from
    // wrapping.
    const std::size_t file = program.rfind('/');
    if (file == std::string::npos || file == 0) return {};
    const std::size_t folder = program.rfind('/', file - 1);
    if (folder == std::string::npos) return {};
    return program.substr(0, folder) + "/windows";
}

// A null window matches messages for every window, and a range of 0 to 0 means no message filter.
// Otherwise both bounds are inclusive.
bool inFilter(const MSG& msg, HWND window, UINT filterMin, UINT filterMax) {
    if (window != nullptr && msg.hwnd != window) return false;
    if (filterMin == 0 && filterMax == 0) return true;
    return msg.message >= filterMin && msg.message <= filterMax;
}

}  // namespace

extern "C" {

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
    const char* fromEnvironment = std::getenv("WINDIR");
    // An empty WINDIR counts as unset and falls back to the folder beside the program.
    const std::string directory = (fromEnvironment != nullptr && fromEnvironment[0] != '\0')
                                      ? fromEnvironment
                                      : WindowsDirectoryBesideProgram();
    if (directory.empty()) return 0;
    const auto length = static_cast<UINT>(directory.size());
    // The two results differ by the terminator: success returns the length without it, a short
    // buffer returns the size needed with it. For the 12 characters of /opt/windows, a size of 12
    // writes nothing and returns 13, while a size of 13 copies 13 bytes and returns 12.
    if (buffer == nullptr || size <= length) return length + 1;
    std::memcpy(buffer, directory.c_str(), length + 1);
    return length;
}

HMODULE LoadLibraryA(LPCSTR path) {
    if (path == nullptr || path[0] == '\0') {
        lastError = ERROR_MOD_NOT_FOUND_CODE;
        return nullptr;
    }
    // RTLD_NOW makes a module with unresolved functions fail here rather than at its first call.
    // RTLD_LOCAL keeps its symbols out of the global scope, so several modules can export the same
    // entry point name.
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) lastError = ERROR_MOD_NOT_FOUND_CODE;
    return static_cast<HMODULE>(module);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR nameOrOrdinal) {
    if (module == nullptr || nameOrOrdinal == nullptr) {
        lastError = ERROR_INVALID_HANDLE_CODE;
        return nullptr;
    }
    // An ordinal arrives as a small integer in the pointer and must not be read as a string: the
    // value 1 becomes the symbol WinOrdinal_1.
    std::string symbol = IS_INTRESOURCE(nameOrOrdinal)
                             ? "WinOrdinal_" + std::to_string(reinterpret_cast<std::uintptr_t>(nameOrOrdinal))
                             : std::string(nameOrOrdinal);
    void* address = dlsym(module, symbol.c_str());
    if (address == nullptr) {
        lastError = ERROR_PROC_NOT_FOUND_CODE;
        return nullptr;
    }
    // dlsym also searches the module's dependencies; a DLL exports only what it defines.
    link_map* map = nullptr;
    Dl_info info{};
    // The address counts only if the file dladdr finds it in is the module's own. A lookup of
    // malloc in a module that merely links to the C library gets past dlsym but is refused here.
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || dladdr(address, &info) == 0 ||
        info.dli_fbase == nullptr || map == nullptr ||
        std::strcmp(info.dli_fname, map->l_name) != 0) {
        lastError = ERROR_PROC_NOT_FOUND_CODE;
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(address);
}

// dlclose drops one reference, so each successful LoadLibraryA needs its own FreeLibrary before
// the module can be unloaded.
BOOL FreeLibrary(HMODULE module) {
    if (module == nullptr || dlclose(module) != 0) {
        lastError = ERROR_INVALID_HANDLE_CODE;
        return FALSE;
    }
    return TRUE;
}

// GMEM_ZEROINIT is the one flag that has an effect. The handle returned is the address of the
// bookkeeping block, not of the data, so callers reach the bytes through GlobalLock.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    if (failNextAlloc) {
        failNextAlloc = false;
        lastError = ERROR_NOT_ENOUGH_MEMORY_CODE;
        return nullptr;
    }
    // Always at least one byte, so that a zero-sized block still has an address to lock.
    auto* data = static_cast<unsigned char*>((flags & GMEM_ZEROINIT) != 0 ? std::calloc(bytes ? bytes : 1, 1)
                                                                          : std::malloc(bytes ? bytes : 1));
    if (data == nullptr) {
        lastError = ERROR_NOT_ENOUGH_MEMORY_CODE;
        return nullptr;
    }
    auto* block = new GlobalBlock{data, bytes, 0};
    liveBlocks().insert(block);
    return block;
}

void* GlobalLock(HGLOBAL handle) {
    GlobalBlock* block = findBlock(handle);
    if (block == nullptr) return nullptr;
    // Tested after the handle, so a call with an invalid handle does not use up the armed failure.
    if (failNextLock) {
        failNextLock = false;
        lastError = ERROR_NOT_ENOUGH_MEMORY_CODE;
        return nullptr;
    }
    ++block->locks;
    return block->data;
}

// FALSE has two meanings, and the last error tells them apart. After two locks, the first unlock
// returns TRUE, the second returns FALSE with error 0 because the block is now unlocked, and a
// third returns FALSE with error 158.
BOOL GlobalUnlock(HGLOBAL handle) {
    GlobalBlock* block = findBlock(handle);
    if (block == nullptr) return FALSE;
    if (block->locks == 0) {
        lastError = ERROR_NOT_LOCKED_CODE;
        return FALSE;
    }
    --block->locks;
    lastError = ERROR_SUCCESS_CODE;
    return block->locks != 0 ? TRUE : FALSE;
}

SIZE_T GlobalSize(HGLOBAL handle) {
    GlobalBlock* block = findBlock(handle);
    return block == nullptr ? 0 : block->size;
}

// Success is null and failure is the handle itself, the reverse of the other calls that return a
// handle.
HGLOBAL GlobalFree(HGLOBAL handle) {
    GlobalBlock* block = findBlock(handle);
    if (block == nullptr) return handle;
    liveBlocks().erase(block);
    std::free(block->data);
    delete block;
    return nullptr;
}

// The pixel pointer is ignored and the dimensions are checked but not kept: the object records
// only that it is a bitmap.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void*) {
    if (width < 1 || height < 1 || planes != 1 || bitsPerPixel < 1 || bitsPerPixel > 32) {
        lastError = ERROR_INVALID_PARAMETER_CODE;
        return nullptr;
    }
    return makeGdiObject(OBJ_BITMAP);
}

DWORD GetObjectType(HGDIOBJ handle) {
    const GdiObject* object = findGdiObject(handle);
    return object == nullptr ? 0 : object->type;
}

BOOL DeleteObject(HGDIOBJ handle) {
    GdiObject* object = findGdiObject(handle);
    if (object == nullptr) return FALSE;
    // Only these kinds can be deleted. Any other stays registered and keeps counting in
    // StandIn_LiveGdiObjects.
    switch (object->type) {
    case OBJ_PEN:
    case OBJ_BRUSH:
    case OBJ_PAL:
    case OBJ_FONT:
    case OBJ_BITMAP:
    case OBJ_REGION:
    case OBJ_EXTPEN: break;
    default: lastError = ERROR_INVALID_HANDLE_CODE; return FALSE;
    }
    liveGdiObjects().erase(object);
    delete object;
    return TRUE;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (windows().count(window) == 0) {
        lastError = ERROR_INVALID_HANDLE_CODE;
        return FALSE;
    }
    MSG msg{};
    msg.hwnd = window;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = static_cast<DWORD>(std::time(nullptr));
    queue().push_back(msg);
    // Called after the message is queued, so a callback that peeks at once finds it.
    if (queueWakeup != nullptr) queueWakeup(queueWakeupContext);
    return TRUE;
}

// Never waits. It takes the first match and leaves skipped messages where they are: with 5, 9, 7
// queued and a filter of 7 to 9, it returns 9 and, with PM_REMOVE, leaves 5, 7.
BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT remove) {
    auto& messages = queue();
    for (auto it = messages.begin(); it != messages.end(); ++it) {
        if (!inFilter(*it, window, filterMin, filterMax)) continue;
        if (msg != nullptr) *msg = *it;
        if ((remove & PM_REMOVE) != 0) messages.erase(it);
        return TRUE;
    }
    return FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

// Runs the window procedure directly on the caller's thread. The map entry is not used after the
// call, so a procedure may destroy its own window.
LRESULT DispatchMessageA(const MSG* msg) {
    if (msg == nullptr) return 0;
    auto found = windows().find(msg->hwnd);
    if (found == windows().end() || found->second.procedure == nullptr) return 0;
    return found->second.procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL IsWindow(HWND window) { return windows().count(window) != 0 ? TRUE : FALSE; }

DWORD GetLastError() { return lastError; }

HWND StandIn_CreateWindow(WNDPROC procedure, void* toolkitWidget) {
    // The handle is an address no one dereferences; a fresh heap byte keeps it unique.
    auto* handle = reinterpret_cast<HWND>(new char);
    windows()[handle] = Window{procedure, toolkitWidget};
    return handle;
}

void StandIn_DestroyWindow(HWND window) {
    if (windows().erase(window) == 0) return;
    delete reinterpret_cast<char*>(window);
    // Messages still queued for the window go with it. The freed address may be handed out again
    // as a new window's handle, which would otherwise receive them.
    auto& messages = queue();
    for (auto it = messages.begin(); it != messages.end();) {
        it = it->hwnd == window ? messages.erase(it) : it + 1;
    }
}

void* StandIn_ToolkitWidget(HWND window) {
    auto found = windows().find(window);
    return found == windows().end() ? nullptr : found->second.toolkitWidget;
}

// Holds a single callback: a new one replaces the old, and null turns waking off.
void StandIn_SetQueueWakeup(void (*wakeup)(void*), void* context) {
    queueWakeup = wakeup;
    queueWakeupContext = context;
}

std::size_t StandIn_QueuedMessages() { return queue().size(); }

// Can also make the kinds DeleteObject refuses, which no call here removes again.
HGDIOBJ StandIn_CreateGdiObject(DWORD type) {
    if (type < OBJ_PEN || type > OBJ_COLORSPACE) {
        lastError = ERROR_INVALID_PARAMETER_CODE;
        return nullptr;
    }
    return makeGdiObject(type);
}

std::size_t StandIn_LiveGdiObjects() { return liveGdiObjects().size(); }

std::size_t StandIn_LiveGlobalBlocks() { return liveBlocks().size(); }
void StandIn_FailNextGlobalAlloc() { failNextAlloc = true; }
void StandIn_FailNextGlobalLock() { failNextLock = true; }
}
