// Data sources as the manager finds them: shared objects named *.ds anywhere under
// <Windows directory>/twain_32, each exporting DS_Entry.
#pragma once

#include "platform/windows/win_types.h"
#include "protocol/twain.h"

#include <memory>
#include <string>
#include <vector>

// One loaded data source library; unloads itself when destroyed unless released.
class SourceLibrary {
public:
    // Null when the file does not load or does not export DS_Entry.
    static std::unique_ptr<SourceLibrary> Load(const std::string& path);
    ~SourceLibrary();
    SourceLibrary(const SourceLibrary&) = delete;
    SourceLibrary& operator=(const SourceLibrary&) = delete;

    TW_UINT16 Call(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) const {
        return entry_(origin, dg, dat, msg, data);
    }
    // The source's identity as it reports it (DG_CONTROL/DAT_IDENTITY/MSG_GET); false when it
    // does not answer with TWRC_SUCCESS.
    bool AskIdentity(pTW_IDENTITY origin, TW_IDENTITY& identity) const;
    // Keeps the library loaded for good: its code may still run (a window it left open).
    void LeaveLoaded() { module_ = nullptr; }

private:
    SourceLibrary(HMODULE module, DSENTRYPROC entry) : module_(module), entry_(entry) {}
    HMODULE module_;
    DSENTRYPROC entry_;
};

// <Windows directory>/twain_32; empty when the Windows directory cannot be told.
std::string SourceFolder();

// Every *.ds file under the twain_32 folder of the Windows directory, sorted by path.
std::vector<std::string> FindSourceFiles();
