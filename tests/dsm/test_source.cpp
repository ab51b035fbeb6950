// A minimal data source: it tells its name, opens and closes, and refuses everything else.
#include "platform/windows/win_export.h"
#include "protocol/twain.h"

#include <cstring>

// Keeps no state, so open and close succeed in any order and nothing here hides a sequence mistake
// of the caller. A null record is refused before anything could write to it.
WIN_EXPORT TW_UINT16 TWAIN_CALL DS_Entry(pTW_IDENTITY, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    if (dg != DG_CONTROL || data == nullptr) return TWRC_FAILURE;
    if (dat == DAT_STATUS && msg == MSG_GET) {
        *static_cast<TW_STATUS*>(data) = TW_STATUS{};
        return TWRC_SUCCESS;
    }
    if (dat != DAT_IDENTITY) return TWRC_FAILURE;
    if (msg == MSG_GET) {
        auto* identity = static_cast<pTW_IDENTITY>(data);
        *identity = TW_IDENTITY{};
        // The record was zeroed, so copying one byte less than the field holds keeps a terminator.
        std::strncpy(identity->ProductName, PRODUCT_NAME, sizeof identity->ProductName - 1);
        std::strncpy(identity->Manufacturer, "Capture Probe", sizeof identity->Manufacturer - 1);
        return TWRC_SUCCESS;
    }
    return msg == MSG_OPENDS || msg == MSG_CLOSEDS ? TWRC_SUCCESS : TWRC_FAILURE;
}
