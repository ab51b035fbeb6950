#include "platform/windows/standin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string fixture(const char* name) { return std::string(FIXTURE_DIR) + "/lib" + name + ".so"; }

struct ScopedWindir {
    explicit ScopedWindir(const char* value) {
        if (const char* old = std::getenv("WINDIR")) saved = old, hadOld = true;
        if (value) setenv("WINDIR", value, 1); else unsetenv("WINDIR");
    }
    ~ScopedWindir() { if (hadOld) setenv("WINDIR", saved.c_str(), 1); else unsetenv("WINDIR"); }
    std::string saved;
    bool hadOld = false;
};

TEST(WindowsDirectory, ComesFromWindirWhenSetElseLiesBesideTheProgramsFolder) {
    struct Case { const char* windir; std::string expected; };
    const Case cases[] = {{"/opt/windows", "/opt/windows"},
                          {"", WINDOWS_DIRECTORY_BESIDE_PROGRAM},
                          {nullptr, WINDOWS_DIRECTORY_BESIDE_PROGRAM}};
    for (const Case& c : cases) {
        ScopedWindir windir(c.windir);
        char buffer[MAX_PATH] = {};
        EXPECT_EQ(GetWindowsDirectoryA(buffer, MAX_PATH), c.expected.size());
        EXPECT_EQ(buffer, c.expected);
    }
}

TEST(WindowsDirectory, TooSmallBufferIsLeftAloneAndTheNeededSizeReturned) {
    ScopedWindir windir("/a/b/c");
    char buffer[6];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(GetWindowsDirectoryA(buffer, sizeof buffer), 7u);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "xxxxxx");
    EXPECT_EQ(GetWindowsDirectoryA(buffer, 0), 7u);
}

TEST(Libraries, ProcedureLookupByNameAndByOrdinal) {
    struct Case { const char* library; LPCSTR lookup; int expected; };  // expected 0: not found
    const Case cases[] = {
        {"exports_both", "Answer", 42},
        {"exports_both", MAKEINTRESOURCEA(1), 42},
        {"exports_both", MAKEINTRESOURCEA(2), 2},
        {"exports_both", MAKEINTRESOURCEA(3), 0},
        {"exports_name_only", "Answer", 42},
        {"exports_name_only", MAKEINTRESOURCEA(1), 0},
        {"exports_ordinal_only", MAKEINTRESOURCEA(1), 7},
        {"exports_ordinal_only", "Answer", 0},
        {"exports_both", "malloc", 0},  // a dependency's symbol is not the module's export
    };
    for (const Case& c : cases) {
        HMODULE module = LoadLibraryA(fixture(c.library).c_str());
        ASSERT_NE(module, nullptr) << c.library;
        FARPROC procedure = GetProcAddress(module, c.lookup);
        if (c.expected == 0) {
            EXPECT_EQ(procedure, nullptr) << c.library;
        } else {
            ASSERT_NE(procedure, nullptr) << c.library;
            EXPECT_EQ(reinterpret_cast<int (*)()>(reinterpret_cast<void*>(procedure))(), c.expected);
        }
        EXPECT_TRUE(FreeLibrary(module));
    }
}

TEST(Libraries, MissingLibraryGivesNoHandle) {
    EXPECT_EQ(LoadLibraryA("/nonexistent/TWAIN_32.DLL"), nullptr);
    EXPECT_EQ(LoadLibraryA(""), nullptr);
    EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST(GlobalMemory, HandlesLocksSizeAndLiveCount) {
    const std::size_t before = StandIn_LiveGlobalBlocks();
    HGLOBAL block = GlobalAlloc(GHND, 6);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), before + 1);
    EXPECT_EQ(GlobalSize(block), 6u);

    auto* first = static_cast<unsigned char*>(GlobalLock(block));
    ASSERT_NE(first, nullptr);
    EXPECT_NE(static_cast<void*>(first), block) << "a handle is not a pointer";
    for (int i = 0; i < 6; ++i) EXPECT_EQ(first[i], 0) << "GHND zero-fills";
    void* second = GlobalLock(block);
    EXPECT_EQ(second, first);
    EXPECT_TRUE(GlobalUnlock(block)) << "one lock remains";
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_FALSE(GlobalUnlock(block)) << "not locked any more";

    EXPECT_EQ(GlobalFree(block), nullptr);
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), before);
    EXPECT_EQ(GlobalLock(block), nullptr) << "a freed handle locks nothing";
    EXPECT_EQ(GlobalSize(block), 0u);
    EXPECT_EQ(GlobalFree(block), block) << "a second free fails";
}

TEST(GlobalMemory, InjectedFailuresHitOnlyTheNextCall) {
    const std::size_t before = StandIn_LiveGlobalBlocks();
    StandIn_FailNextGlobalAlloc();
    EXPECT_EQ(GlobalAlloc(GHND, 10), nullptr);
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), before);
    HGLOBAL block = GlobalAlloc(GHND, 10);
    ASSERT_NE(block, nullptr);

    StandIn_FailNextGlobalLock();
    EXPECT_EQ(GlobalLock(block), nullptr);
    EXPECT_FALSE(GlobalUnlock(block)) << "the failed lock counted nothing";
    EXPECT_NE(GlobalLock(block), nullptr);
    GlobalUnlock(block);
    GlobalFree(block);
    EXPECT_EQ(StandIn_LiveGlobalBlocks(), before);
}

// A source may hand over a GDI object where a DIB in global memory belongs: the stand-in must
// let such a handle be made, told apart from global memory and released as Windows does.
TEST(GdiObjects, AreTheirKindNeverGlobalMemoryAndDeleteObjectReleasesOnlyItsKinds) {
    const std::size_t before = StandIn_LiveGdiObjects();
    HBITMAP bitmap = CreateBitmap(101, 77, 1, 24, nullptr);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(GetObjectType(bitmap), OBJ_BITMAP);
    EXPECT_EQ(GlobalLock(bitmap), nullptr) << "a bitmap handle is no global block";
    EXPECT_EQ(GlobalFree(bitmap), bitmap);
    EXPECT_EQ(CreateBitmap(0, 5, 1, 1, nullptr), nullptr);
    EXPECT_EQ(CreateBitmap(5, 5, 2, 1, nullptr), nullptr);

    struct Case { DWORD type; bool deletedByDeleteObject; };
    const Case cases[] = {{OBJ_PEN, true},          {OBJ_BRUSH, true},        {OBJ_DC, false},
                          {OBJ_METADC, false},      {OBJ_PAL, true},          {OBJ_FONT, true},
                          {OBJ_BITMAP, true},       {OBJ_REGION, true},       {OBJ_METAFILE, false},
                          {OBJ_MEMDC, false},       {OBJ_EXTPEN, true},       {OBJ_ENHMETADC, false},
                          {OBJ_ENHMETAFILE, false}, {OBJ_COLORSPACE, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        HGDIOBJ object = StandIn_CreateGdiObject(c.type);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(GetObjectType(object), c.type);
        EXPECT_EQ(DeleteObject(object), c.deletedByDeleteObject ? TRUE : FALSE);
        EXPECT_EQ(GetObjectType(object), c.deletedByDeleteObject ? 0u : c.type);
    }
    EXPECT_EQ(StandIn_CreateGdiObject(0), nullptr);
    EXPECT_EQ(StandIn_CreateGdiObject(OBJ_COLORSPACE + 1), nullptr);

    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_EQ(GetObjectType(bitmap), 0u) << "a deleted object is no object";
    EXPECT_FALSE(DeleteObject(bitmap));
    EXPECT_EQ(StandIn_LiveGdiObjects(), before + 7) << "the kinds DeleteObject leaves stay alive";

    HGLOBAL block = GlobalAlloc(GHND, 4);
    EXPECT_EQ(GetObjectType(block), 0u) << "global memory is no GDI object";
    EXPECT_FALSE(DeleteObject(block));
    EXPECT_EQ(GlobalFree(block), nullptr) << "and DeleteObject left it alone";
}

LRESULT recordingProcedure(HWND, UINT message, WPARAM wParam, LPARAM) {
    return static_cast<LRESULT>(message + wParam);
}

TEST(Messages, PostedMessagesQueueInOrderAndDispatchToTheirWindow) {
    HWND window = StandIn_CreateWindow(recordingProcedure, nullptr);
    int wakeups = 0;
    StandIn_SetQueueWakeup([](void* count) { ++*static_cast<int*>(count); }, &wakeups);

    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(PostMessageA(window, WM_USER + 1, 10, 0));
    EXPECT_TRUE(PostMessageA(window, WM_USER + 2, 20, 0));
    EXPECT_FALSE(PostMessageA(nullptr, WM_USER, 0, 0)) << "no such window";
    EXPECT_EQ(wakeups, 2);

    MSG msg{};
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_EQ(DispatchMessageA(&msg), static_cast<LRESULT>(WM_USER + 1 + 10));
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 2);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));

    PostMessageA(window, WM_USER + 3, 0, 0);
    StandIn_DestroyWindow(window);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(StandIn_QueuedMessages(), 0u) << "a destroyed window's messages go with it";
    StandIn_SetQueueWakeup(nullptr, nullptr);
}

}  // namespace
