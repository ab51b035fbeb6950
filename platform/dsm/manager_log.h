// The manager's call log: one tab-separated line per call to DSM_Entry, when TWAINDSM_LOG
// names a file. The format is documented in docs/source-manager.md; keep it stable.
#pragma once

#include "protocol/twain.h"

#include <cstdio>
#include <optional>

class ManagerLog {
public:
    ManagerLog() = default;
    ManagerLog(const ManagerLog&) = delete;
    ManagerLog& operator=(const ManagerLog&) = delete;
    ~ManagerLog();

    // Reads TWAINDSM_LOG and TWAINDSM_LOGMODE on the first call only; a file that cannot be
    // opened is reported once on stderr and logging stays off for this load.
    void OpenOnce();

    // condition: the code the manager recorded or handed back, nullopt when the source
    // answered and keeps its own.
    void Write(const TW_IDENTITY* origin, const TW_IDENTITY* destination, TW_UINT32 dg,
               TW_UINT16 dat, TW_UINT16 msg, TW_UINT16 rc, std::optional<TW_UINT16> condition);

private:
    bool tried_ = false;
    std::FILE* file_ = nullptr;
};
