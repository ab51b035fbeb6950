// Scans with the Linux build of the virtual scanner, without its dialog, and saves each page
// with the client's own BMP writer: the files that a run on another platform must match byte
// for byte. Settings come from $VIRTUAL_SCANNER_SETTINGS, as they do for the scanner.
//
// usage: scan_reference SCANNER.ds FIRST_IMAGE_NUMBER   (files land in the current directory)
#include "imaging/bmp_writer.h"
#include "platform/windows/standin.h"
#include "protocol/twain.h"

#include <cstdio>
#include <cstdlib>

namespace {

int Fail(const char* what, TW_UINT16 rc) {
    std::fprintf(stderr, "scan_reference: %s failed (return code %u)\n", what, rc);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: scan_reference SCANNER.ds FIRST_IMAGE_NUMBER\n");
        return 2;
    }
    HMODULE module = LoadLibraryA(argv[1]);
    if (module == nullptr) return Fail("loading the scanner", 0);
    auto entry = reinterpret_cast<DSENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(module, "DS_Entry")));
    if (entry == nullptr) return Fail("finding DS_Entry", 0);

    TW_IDENTITY application{};
    application.Id = 1;
    TW_IDENTITY source{};
    source.Id = 2;
    HWND window = StandIn_CreateWindow(nullptr, nullptr);
    TW_UINT16 rc = entry(&application, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source);
    if (rc != TWRC_SUCCESS) return Fail("MSG_OPENDS", rc);
    TW_USERINTERFACE ui{0, 0, window};
    rc = entry(&application, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    if (rc != TWRC_SUCCESS) return Fail("MSG_ENABLEDS", rc);

    MSG msg{};
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return Fail("waiting for MSG_XFERREADY", 0);
    TW_EVENT event{&msg, MSG_NULL};
    rc = entry(&application, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
    if (rc != TWRC_DSEVENT || event.TWMessage != MSG_XFERREADY) return Fail("MSG_PROCESSEVENT", rc);

    std::int32_t number = std::atoi(argv[2]);
    TW_PENDINGXFERS pending{};
    do {
        HGLOBAL dib = nullptr;
        rc = entry(&application, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib);
        if (rc != TWRC_XFERDONE) return Fail("DAT_IMAGENATIVEXFER", rc);
        SaveDibAsBitmap(dib, number++);
        rc = entry(&application, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
        if (rc != TWRC_SUCCESS) return Fail("MSG_ENDXFER", rc);
    } while (pending.Count > 0);

    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    entry(&application, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    entry(&application, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source);
    StandIn_DestroyWindow(window);
    FreeLibrary(module);
    return 0;
}
