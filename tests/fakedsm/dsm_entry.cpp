// The scripted manager's TWAIN_32.DLL in its three shapes: DSM_Entry at ordinal 1 and by name,
// by name only, or no export at all.
#include "platform/windows/win_export.h"
#include "tests/fakedsm/fake_dsm.h"

namespace {

struct LoadCounter {
    LoadCounter() { fakedsm::NoteLoaded(); }
    ~LoadCounter() { fakedsm::NoteUnloaded(); }
} counter;

}  // namespace

#if defined(EXPORT_DSM_ENTRY)
WIN_EXPORT TW_UINT16 TWAIN_CALL DSM_Entry(pTW_IDENTITY origin, pTW_IDENTITY destination,
                                          TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return fakedsm::HandleCall(origin, destination, dg, dat, msg, data);
}
#if defined(EXPORT_ORDINAL)
WIN_EXPORT_ORDINAL(DSM_Entry, 1)
#endif
#endif
