// sane_bridge.ds's one export: DS_Entry, which the source manager resolves by name.
#include "sane_source.h"

#include "platform/windows/win_export.h"

namespace {

SaneSource& TheBridge() {
    static SaneSource bridge;
    return bridge;
}

}  // namespace

WIN_EXPORT TW_UINT16 TWAIN_CALL DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                         TW_MEMREF data) {
    return TheBridge().Entry(origin, dg, dat, msg, data);
}
