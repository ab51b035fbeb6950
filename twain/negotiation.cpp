#include "twain/twain_client.h"

#include "platform/windows/win_api.h"

#include <cstring>

namespace {

// The low half of TW_ONEVALUE.Item.
constexpr SIZE_T countOffset = 2;

TW_UINT16 CallOpenSource(TW_UINT16 dat, TW_UINT16 message, TW_MEMREF data) {
    return TwainState.dsmEntry(&TwainState.appIdentity, &TwainState.openSource, DG_CONTROL, dat,
                               message, data);
}

const char* RefusalMessage(TW_UINT16 conditionCode) {
    switch (conditionCode) {
    case TWCC_BADCAP:
    case TWCC_CAPUNSUPPORTED:
    case TWCC_CAPBADOPERATION:
    case TWCC_CAPSEQERROR:
        return "Source is not TWAIN-compliant! Can't set CAP_XFERCOUNT.";
    case TWCC_BADVALUE:
        return "Source says requested CAP_XFERCOUNT is invalid!";
    case TWCC_SEQERROR:
        return "The application is not in a valid state!";
    case TWCC_BADDEST:
        return "The source is not open!";
    default:
        return nullptr;
    }
}

void ReportRefusal() {
    TW_STATUS status;
    std::memset(&status, 0, sizeof status);
    CallOpenSource(DAT_STATUS, MSG_GET, &status);
    if (const char* message = RefusalMessage(status.ConditionCode)) ShowError(message);
}

// A container too small to hold the count is treated like one that cannot be locked: it is
// never read past its end.
const unsigned char* LockCountContainer(TW_HANDLE container) {
    if (GlobalSize(container) < countOffset + sizeof(TW_UINT16)) return nullptr;
    return static_cast<const unsigned char*>(GlobalLock(container));
}

void ReleaseContainers(TW_HANDLE allocated, TW_HANDLE handedBack) {
    GlobalFree(allocated);
    // A source that swapped the container during the set has handed that block over.
    if (handedBack != nullptr && handedBack != allocated) GlobalFree(handedBack);
}

}  // namespace

void NegotiateTransferCount() {
    if (!TwainState.sourceOpen) return;
    TW_CAPABILITY capability;
    std::memset(&capability, 0, sizeof capability);
    capability.Cap = CAP_XFERCOUNT;
    capability.ConType = TWON_ONEVALUE;
    capability.hContainer = GlobalAlloc(GHND, sizeof(TW_ONEVALUE));
    const TW_HANDLE container = capability.hContainer;
    if (container == nullptr) {
        ShowError("Devcaps negotiation failed in GlobalAlloc!");
        return;
    }
    auto* oneValue = static_cast<TW_ONEVALUE*>(GlobalLock(container));
    if (oneValue == nullptr) {
        ShowError("Devcaps negotiation failed in GlobalLock!");
        GlobalFree(container);
        return;
    }
    oneValue->ItemType = TWTY_INT16;
    oneValue->Item = 1;
    GlobalUnlock(container);

    switch (CallOpenSource(DAT_CAPABILITY, MSG_SET, &capability)) {
    case TWRC_SUCCESS:
        TwainState.xferCountSet = true;
        break;
    case TWRC_CHECKSTATUS: {
        TW_UINT16 current = 0;
        if (QueryTransferCount(current)) TwainState.xferCountSet = true;
        break;
    }
    case TWRC_FAILURE:
        ReportRefusal();
        break;
    default:
        ShowError("Unexpected return code from DSM_Entry!");
        break;
    }
    ReleaseContainers(container, capability.hContainer);
}

bool QueryTransferCount(TW_UINT16& value) {
    TW_CAPABILITY capability;
    std::memset(&capability, 0, sizeof capability);
    capability.Cap = CAP_XFERCOUNT;
    capability.ConType = TWON_DONTCARE16;
    capability.hContainer = nullptr;
    CallOpenSource(DAT_CAPABILITY, MSG_GET, &capability);
    if (capability.hContainer == nullptr) {
        ShowError("Source returned NULL cap container!");
        return false;
    }
    const unsigned char* contents = LockCountContainer(capability.hContainer);
    if (contents != nullptr) {
        std::memcpy(&value, contents + countOffset, sizeof value);
    } else {
        ShowError("Could not lock source value!");
    }
    GlobalFree(capability.hContainer);
    return contents != nullptr;
}
