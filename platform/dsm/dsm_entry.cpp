// TWAIN_32.DLL's one export: DSM_Entry, by name and at ordinal 1.
#include "source_manager.h"

#include "platform/windows/win_export.h"

namespace {

SourceManager& TheSourceManager() {
    static SourceManager manager;
    return manager;
}

}  // namespace

WIN_EXPORT TW_UINT16 TWAIN_CALL DSM_Entry(pTW_IDENTITY origin, pTW_IDENTITY destination, TW_UINT32 dg,
                                          TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return TheSourceManager().Entry(origin, destination, dg, dat, msg, data);
}
WIN_EXPORT_ORDINAL(DSM_Entry, 1)
