// A data source for benchmarks: no dialog, no device. Enabled, it signals that images are
// ready and hands over A4 pages at 300 dpi in 24 bits, as many as $CPE_BENCH_PAGES says (50
// when unset), whatever transfer count it was given. Each page's block is made and filled just
// before it is handed over, as a driver would; the time that takes is the source's, not the
// client's, and PreparedPages_Report tells it. When the program exports
// PreparedPages_BetweenPages, the source calls it before making each page and counts its time
// as its own: a benchmark runs the same job by other means there, page by page beside the
// client's. When $CPE_BENCH_PAGE_FILE names a file of exactly one such DIB, every page holds
// its bytes instead of the source's own pattern (a test chart, noise).
#include "platform/windows/win_api.h"
#include "protocol/twain.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr std::int32_t pageWidth = 2480;
constexpr std::int32_t pageHeight = 3508;
constexpr std::size_t rowBytes = (std::size_t{pageWidth} * 24 + 31) / 32 * 4;
constexpr std::size_t dibBytes = 40 + rowBytes * pageHeight;
constexpr UINT readyNotification = 0x0400 + 0x1B0;  // WM_USER + 0x1B0

using Clock = std::chrono::steady_clock;

int state = 0;  // 0 closed, 4 open, 5 enabled, 6 ready, 7 transferring
TW_UINT16 condition = TWCC_SUCCESS;
int pending = 0;
void (*betweenPages)() = nullptr;
std::string pageFile;  // the bytes of $CPE_BENCH_PAGE_FILE, read when the source is enabled
std::int64_t preparingNs = 0;
std::int64_t lastEndNs = 0;
std::int64_t peakAtLastEnd = 0;

// The process's peak resident set in bytes (VmHWM), or 0 where /proc does not tell it.
std::int64_t PeakResident() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

TW_UINT16 Fail(TW_UINT16 code) {
    condition = code;
    return TWRC_FAILURE;
}

void PutU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

HGLOBAL PreparedPage() {
    const Clock::time_point start = Clock::now();
    if (betweenPages != nullptr) betweenPages();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, dibBytes);
    if (block == nullptr) return nullptr;
    auto* dib = static_cast<std::uint8_t*>(GlobalLock(block));
    std::memset(dib, 0, 40);
    PutU32(dib, 40);
    PutU32(dib + 4, pageWidth);
    PutU32(dib + 8, pageHeight);
    dib[12] = 1;
    dib[14] = 24;
    if (pageFile.size() == dibBytes) {
        std::memcpy(dib, pageFile.data(), dibBytes);
    } else {
        for (std::size_t i = 40; i < dibBytes; ++i) dib[i] = static_cast<std::uint8_t>(i * 31);
    }
    GlobalUnlock(block);
    preparingNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return block;
}

TW_UINT16 Identity(TW_UINT16 msg, TW_MEMREF data) {
    auto* identity = static_cast<TW_IDENTITY*>(data);
    switch (msg) {
    case MSG_GET: {
        const TW_UINT32 id = identity->Id;
        std::memset(identity, 0, sizeof *identity);
        identity->Id = id;
        identity->Version.MajorNum = 1;
        identity->Version.Language = TWLG_ENGLISH_USA;
        identity->Version.Country = TWCY_USA;
        std::strcpy(identity->Version.Info, "1.0");
        identity->ProtocolMajor = TWON_PROTOCOLMAJOR;
        identity->ProtocolMinor = TWON_PROTOCOLMINOR;
        identity->SupportedGroups = DG_CONTROL | DG_IMAGE;
        std::strcpy(identity->Manufacturer, "Capture Probe");
        std::strcpy(identity->ProductFamily, "Benchmarks");
        std::strcpy(identity->ProductName, "Prepared pages");
        return TWRC_SUCCESS;
    }
    case MSG_OPENDS:
        if (state != 0) return Fail(TWCC_SEQERROR);
        state = 4;
        return TWRC_SUCCESS;
    case MSG_CLOSEDS:
        if (state != 4) return Fail(TWCC_SEQERROR);
        state = 0;
        return TWRC_SUCCESS;
    default: return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 Capability(TW_UINT16 msg, TW_MEMREF data) {
    auto* capability = static_cast<TW_CAPABILITY*>(data);
    if (capability->Cap != CAP_XFERCOUNT) return Fail(TWCC_CAPUNSUPPORTED);
    if (msg == MSG_SET) return state == 4 ? TWRC_SUCCESS : Fail(TWCC_SEQERROR);
    if (msg != MSG_GET) return Fail(TWCC_CAPBADOPERATION);
    capability->ConType = TWON_ONEVALUE;
    capability->hContainer = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
    auto* value = static_cast<TW_ONEVALUE*>(GlobalLock(capability->hContainer));
    value->ItemType = TWTY_INT16;
    value->Item = 0xFFFF;  // -1: as many as there are
    GlobalUnlock(capability->hContainer);
    return TWRC_SUCCESS;
}

TW_UINT16 UserInterface(TW_UINT16 msg, TW_MEMREF data) {
    auto* ui = static_cast<TW_USERINTERFACE*>(data);
    if (msg == MSG_ENABLEDS) {
        if (state != 4) return Fail(TWCC_SEQERROR);
        const char* pages = std::getenv("CPE_BENCH_PAGES");
        pending = pages != nullptr && std::atoi(pages) > 0 ? std::atoi(pages) : 50;
        preparingNs = 0;
        lastEndNs = 0;
        betweenPages = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "PreparedPages_BetweenPages"));
        pageFile.clear();
        if (const char* file = std::getenv("CPE_BENCH_PAGE_FILE"); file != nullptr && file[0] != '\0') {
            std::ifstream in(file, std::ios::binary);
            pageFile.assign(std::istreambuf_iterator<char>(in), {});
        }
        state = 5;
        PostMessageA(static_cast<HWND>(ui->hParent), readyNotification, MSG_XFERREADY, 0);
        return TWRC_SUCCESS;
    }
    if (msg == MSG_DISABLEDS) {
        if (state != 5) return Fail(TWCC_SEQERROR);
        state = 4;
        return TWRC_SUCCESS;
    }
    return Fail(TWCC_BADPROTOCOL);
}

TW_UINT16 Event(TW_MEMREF data) {
    auto* event = static_cast<TW_EVENT*>(data);
    const auto* message = static_cast<const MSG*>(event->pEvent);
    event->TWMessage = MSG_NULL;
    if (message == nullptr || message->message != readyNotification) return TWRC_NOTDSEVENT;
    if (state == 5 && pending > 0) {
        state = 6;
        event->TWMessage = MSG_XFERREADY;
    }
    return TWRC_DSEVENT;
}

TW_UINT16 PendingTransfers(TW_UINT16 msg, TW_MEMREF data) {
    auto* transfers = static_cast<TW_PENDINGXFERS*>(data);
    if (msg == MSG_ENDXFER) {
        if (state != 6 && state != 7) return Fail(TWCC_SEQERROR);
        if (state == 7 || pending > 0) --pending;
    } else if (msg == MSG_RESET) {
        if (state != 6) return Fail(TWCC_SEQERROR);
        pending = 0;
    } else {
        return Fail(TWCC_BADPROTOCOL);
    }
    transfers->Count = static_cast<TW_UINT16>(pending);
    state = pending > 0 ? 6 : 5;
    if (pending == 0) {
        lastEndNs = Clock::now().time_since_epoch().count();
        peakAtLastEnd = PeakResident();
    }
    return TWRC_SUCCESS;
}

TW_UINT16 ImageInfo(TW_MEMREF data) {
    if (state != 6) return Fail(TWCC_SEQERROR);
    auto* info = static_cast<TW_IMAGEINFO*>(data);
    std::memset(info, 0, sizeof *info);
    info->XResolution.Whole = 300;
    info->YResolution.Whole = 300;
    info->ImageWidth = pageWidth;
    info->ImageLength = pageHeight;
    info->SamplesPerPixel = 3;
    info->BitsPerSample[0] = info->BitsPerSample[1] = info->BitsPerSample[2] = 8;
    info->BitsPerPixel = 24;
    info->PixelType = TWPT_RGB;
    return TWRC_SUCCESS;
}

TW_UINT16 NativeTransfer(TW_MEMREF data) {
    if (state != 6) return Fail(TWCC_SEQERROR);
    HGLOBAL page = PreparedPage();
    if (page == nullptr) return Fail(TWCC_LOWMEMORY);
    *static_cast<TW_HANDLE*>(data) = page;
    state = 7;
    return TWRC_XFERDONE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) TW_UINT16 DS_Entry(pTW_IDENTITY, TW_UINT32 dg, TW_UINT16 dat,
                                                                      TW_UINT16 msg, TW_MEMREF data) {
    if (data == nullptr) return Fail(TWCC_BADVALUE);
    if (dg == DG_CONTROL) {
        switch (dat) {
        case DAT_IDENTITY: return Identity(msg, data);
        case DAT_STATUS: {
            auto* status = static_cast<TW_STATUS*>(data);
            status->ConditionCode = condition;
            status->Reserved = 0;
            condition = TWCC_SUCCESS;
            return TWRC_SUCCESS;
        }
        case DAT_CAPABILITY: return Capability(msg, data);
        case DAT_USERINTERFACE: return UserInterface(msg, data);
        case DAT_EVENT: return Event(data);
        case DAT_PENDINGXFERS: return PendingTransfers(msg, data);
        default: break;
        }
    } else if (dg == DG_IMAGE && msg == MSG_GET) {
        if (dat == DAT_IMAGEINFO) return ImageInfo(data);
        if (dat == DAT_IMAGENATIVEXFER) return NativeTransfer(data);
    }
    return Fail(TWCC_BADPROTOCOL);
}

// For the benchmark: the time spent making pages since the source was last enabled, the steady
// clock's reading (in its own ticks) when the last pending transfer ended, and the process's
// peak resident set then.
extern "C" __attribute__((visibility("default"))) void PreparedPages_Report(std::int64_t* preparingNanoseconds,
                                                                             std::int64_t* lastEndTicks,
                                                                             std::int64_t* peakResidentBytes) {
    *preparingNanoseconds = preparingNs;
    *lastEndTicks = lastEndNs;
    *peakResidentBytes = peakAtLastEnd;
}
