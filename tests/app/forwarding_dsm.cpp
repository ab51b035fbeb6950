// A TWAIN_32.DLL that hands every call to the test that loaded it, so that a test on either
// system scripts its source manager in C++ beside its checks and the client still reaches it
// through its ordinary load path. Until the test has said where to, every call succeeds.
#include "platform/windows/win_export.h"
#include "protocol/twain.h"

namespace {

DSMENTRYPROC forwardTo = nullptr;

}  // namespace

WIN_EXPORT void ForwardManagerCalls(DSMENTRYPROC entry) { forwardTo = entry; }

WIN_EXPORT TW_UINT16 TWAIN_CALL DSM_Entry(pTW_IDENTITY origin, pTW_IDENTITY destination, TW_UINT32 dg,
                                          TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return forwardTo != nullptr ? forwardTo(origin, destination, dg, dat, msg, data) : TWRC_SUCCESS;
}
WIN_EXPORT_ORDINAL(DSM_Entry, 1)
