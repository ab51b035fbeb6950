/*
 * Runs a real source manager module inside a throwaway directory tree and speaks to it through its
 * single entry point. SetUp builds the tree and points the environment at it, so sources and
 * settings have to be put there before the manager or source that reads them is used. From there a
 * test goes through OpenManager, OpenDefaultSource, Enable, RouteNotification, Transfer and
 * EndTransfer, all sharing one application identity and one source identity. ReceivedDib takes
 * over a transferred handle and turns its bytes into fields and a picture.
 */
#include "manager_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Little-endian: 28 00 00 00 reads as 40. The top byte is widened to unsigned before the shift,
// since 0x80 or more shifted by 24 does not fit a signed int.
std::uint32_t ReadU32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t ReadU16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

void ManagerFixture::SetUp() {
    std::string pattern = (fs::temp_directory_path() / "dsm_test_XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so root is taken from pattern after
    // the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directories(root / "twain_32");
    fs::copy_file(MANAGER_MODULE, root / "TWAIN_32.DLL");
    setenv("WINDIR", root.c_str(), 1);
    setenv("VIRTUAL_SCANNER_SETTINGS", (root / "virtual-scanner.ini").c_str(), 1);
    // Where the manager keeps its default source: this test's own, empty at first.
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // Logging settings from the developer's own shell must not reach the manager under test.
    unsetenv("TWAINDSM_LOG");
    unsetenv("TWAINDSM_LOGMODE");
    window = StandIn_CreateWindow(nullptr, &parentWidget);

    std::strcpy(application.ProductName, "Test Application");
    std::strcpy(application.Manufacturer, "Capture Probe");
    application.ProtocolMajor = 2;
    application.ProtocolMinor = 1;
    application.SupportedGroups = DG_CONTROL | DG_IMAGE;
}

void ManagerFixture::TearDown() {
    // The module is released before its file and the window it was given go away. The removal
    // takes an error_code, so a leftover file does not throw out of the teardown.
    UnloadManager();
    StandIn_DestroyWindow(window);
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

void ManagerFixture::InstallSource(const char* module, const std::string& asName) {
    const fs::path target = root / "twain_32" / asName;
    // asName may contain subdirectories, which are created here. Installing twice under one name
    // throws, as copy_file does not overwrite.
    fs::create_directories(target.parent_path());
    fs::copy_file(module, target);
}

void ManagerFixture::WriteScannerSettings(const std::string& ini) {
    std::ofstream(root / "virtual-scanner.ini") << ini;
}

std::string ManagerFixture::ScannerSettingsText() const {
    std::ifstream in(root / "virtual-scanner.ini");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void ManagerFixture::LoadManager() {
    manager = LoadLibraryA((root / "TWAIN_32.DLL").c_str());
    ASSERT_NE(manager, nullptr);
    // The entry point is looked up by ordinal 1, not by name.
    entry = reinterpret_cast<DSMENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(manager, MAKEINTRESOURCEA(1))));
    ASSERT_NE(entry, nullptr);
}

void ManagerFixture::UnloadManager() {
    // Safe to repeat: TearDown calls this even when a test has already unloaded. The cleared entry
    // makes the next OpenManager load the module again.
    if (manager != nullptr) FreeLibrary(manager);
    manager = nullptr;
    entry = nullptr;
}

// A null destination addresses the manager itself. The manager must be loaded, as entry is called
// unchecked.
TW_UINT16 ManagerFixture::Call(pTW_IDENTITY destination, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
    return entry(&application, destination, dg, dat, msg, data);
}

TW_UINT16 ManagerFixture::SetTransferCount(TW_INT16 count, TW_UINT16 itemType) {
    TW_CAPABILITY capability{CAP_XFERCOUNT, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
    auto* one = static_cast<TW_ONEVALUE*>(GlobalLock(capability.hContainer));
    one->ItemType = itemType;
    // Widened through a signed 32-bit value to keep the sign: -1 is stored as 0xFFFFFFFF, not
    // 0x0000FFFF.
    one->Item = static_cast<TW_UINT32>(static_cast<TW_INT32>(count));
    GlobalUnlock(capability.hContainer);
    const TW_UINT16 rc = ToSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability);
    // The container stays the caller's, so it is freed whether or not the source accepted the
    // value.
    GlobalFree(capability.hContainer);
    return rc;
}

TW_UINT16 ManagerFixture::EndTransfer(TW_UINT16& count) {
    TW_PENDINGXFERS pending{};
    const TW_UINT16 rc = ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    count = pending.Count;
    return rc;
}

TW_UINT16 ManagerFixture::Transfer(HGLOBAL& handle) {
    // Cleared first, so a handle from an earlier page cannot pass for this one. A handle received
    // here is the test's to free, which ReceivedDib::Take does.
    handle = nullptr;
    return ToSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
}

TW_UINT16 ManagerFixture::ManagerCondition() {
    TW_STATUS status{};
    EXPECT_EQ(Call(nullptr, DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
    return status.ConditionCode;
}

TW_UINT16 ManagerFixture::SourceCondition() {
    TW_STATUS status{};
    EXPECT_EQ(ToSource(DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
    return status.ConditionCode;
}

void ManagerFixture::OpenManager() {
    if (entry == nullptr) LoadManager();
    HWND parent = window;
    ASSERT_EQ(Call(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &parent), TWRC_SUCCESS);
    ASSERT_NE(application.Id, 0u);
}

void ManagerFixture::OpenDefaultSource() {
    // An identity without a product name asks the manager for its default source; a name left from
    // an earlier open would ask for that one.
    source = TW_IDENTITY{};
    ASSERT_EQ(Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source), TWRC_SUCCESS);
}

TW_UINT16 ManagerFixture::Enable(bool showUI) {
    TW_USERINTERFACE ui{};
    ui.ShowUI = showUI ? 1 : 0;
    ui.hParent = window;
    return ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
}

TW_UINT16 ManagerFixture::RouteNotification() {
    MSG msg{};
    // PeekMessage does not wait, so the notification must already be in the queue. The result is
    // what the source made of it, such as MSG_XFERREADY.
    EXPECT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    TW_EVENT event{};
    event.pEvent = &msg;
    EXPECT_EQ(ToSource(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_DSEVENT);
    return event.TWMessage;
}

ReceivedDib ReceivedDib::Take(HGLOBAL handle) {
    ReceivedDib dib;
    const auto* data = static_cast<const unsigned char*>(GlobalLock(handle));
    if (data == nullptr) return dib;
    // The bytes are copied so that the handle can be freed at once; the caller must not use it
    // again. Data shorter than the 40-byte header is kept, but its fields are not read.
    dib.bytes.assign(data, data + GlobalSize(handle));
    GlobalUnlock(handle);
    GlobalFree(handle);
    if (dib.bytes.size() < 40) return dib;
    dib.width = static_cast<std::int32_t>(ReadU32(&dib.bytes[4]));
    dib.height = static_cast<std::int32_t>(ReadU32(&dib.bytes[8]));
    dib.bitCount = ReadU16(&dib.bytes[14]);
    dib.sizeImage = ReadU32(&dib.bytes[20]);
    dib.clrUsed = ReadU32(&dib.bytes[32]);
    return dib;
}

std::size_t ReceivedDib::TableBytes() const {
    if (bitCount > 8) return 0;
    // Four bytes per colour, and zero colours used means the full table: 8 bits give 4 * 256 =
    // 1024 bytes, 1 bit gives 8.
    return 4 * (clrUsed != 0 ? clrUsed : 1u << bitCount);
}

QImage ReceivedDib::Decode() const {
    // A DIB in memory lacks the 14-byte file header a BMP reader expects, so one is put in front:
    // the mark, the file size, a reserved zero and the offset of the pixels. For 8 bits with a
    // full table that offset is 14 + 40 + 1024 = 1078.
    QByteArray file("BM");
    auto appendU32 = [&](std::uint32_t value) {
        for (int i = 0; i < 4; ++i) file.append(static_cast<char>(value >> (8 * i)));
    };
    appendU32(static_cast<std::uint32_t>(14 + bytes.size()));
    appendU32(0);
    appendU32(static_cast<std::uint32_t>(14 + 40 + TableBytes()));
    file.append(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    return QImage::fromData(file, "BMP");
}
