/*
 * Counts the bytes that good reads have delivered since arming, trims the read that would cross
 * the limit so that it ends exactly there, and answers the next one itself without calling
 * libsane.
 */
#include "jammed_read.h"

#include <sane/sane.h>

#include <dlfcn.h>

#include <algorithm>

namespace {

long jamAfter = -1;
long passed = 0;

}  // namespace

void JamReadsAfter(long bytes) {
    jamAfter = bytes;
    passed = 0;
}

void StopJamming() { jamAfter = -1; }

// The executable exports it, so the bridge's module finds it before libsane's.
extern "C" SANE_Status sane_read(SANE_Handle device, SANE_Byte* data, SANE_Int wanted, SANE_Int* length) {
    using Read = SANE_Status (*)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*);
    static const auto libsane = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "sane_read"));
    if (jamAfter >= 0) {
        if (passed >= jamAfter) {
            *length = 0;
            return SANE_STATUS_JAMMED;
        }
        // With 100 armed and 90 passed, a request for 32 is cut to 10; the next read finds 100
        // passed and jams.
        wanted = static_cast<SANE_Int>(std::min<long>(wanted, jamAfter - passed));
    }
    const SANE_Status status = libsane(device, data, wanted, length);
    if (status == SANE_STATUS_GOOD) passed += *length;
    return status;
}
