// The scripted source manager for tests.
//
// A test scripts the answers, puts a TWAIN_32.DLL into a fresh Windows directory with
// WindowsDirectory, lets the client load it through its ordinary load path, and reads back every
// call the manager received. The script and the record live in a shared library that the test
// and the DLL both link, so they can be set before the DLL is loaded and read after it is gone.
//
//   fakedsm::WindowsDirectory windows;                       // scripted manager, WINDIR set
//   fakedsm::AnswerNext({DG_CONTROL, DAT_PARENT, MSG_OPENDSM}, {.returnCode = TWRC_FAILURE});
//   LoadSourceManager(); OpenSourceManager(form);
//   EXPECT_EQ(fakedsm::Calls()[0].triplet, (fakedsm::Triplet{DG_CONTROL, DAT_PARENT, MSG_OPENDSM}));
//
// Script after making the WindowsDirectory: making one forgets the previous script and record.
// Answers are chosen in this order: the next reply queued with AnswerNext(Reply) whatever the
// triplet; else the next queued with AnswerNext(triplet, reply); else the reply given with
// AnswerAlways(triplet, reply); else TWRC_SUCCESS with nothing written.
//
// The client's TwainState is not touched here: tests reset it themselves (twain/testing.h).
#pragma once

#include "platform/windows/win_types.h"
#include "protocol/twain.h"

#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fakedsm {

struct Triplet {
    TW_UINT32 dg;
    TW_UINT16 dat;
    TW_UINT16 msg;
    bool operator==(const Triplet&) const = default;
};

std::string ToString(const Triplet& triplet);
// Lets gtest print triplets in failed comparisons.
void PrintTo(const Triplet& triplet, std::ostream* out);

// The triplets a client sends, by name: `using namespace fakedsm::triplets;`.
namespace triplets {
inline constexpr Triplet OpenDsm{DG_CONTROL, DAT_PARENT, MSG_OPENDSM};
inline constexpr Triplet CloseDsm{DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM};
inline constexpr Triplet UserSelect{DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT};
inline constexpr Triplet OpenDs{DG_CONTROL, DAT_IDENTITY, MSG_OPENDS};
inline constexpr Triplet CloseDs{DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS};
inline constexpr Triplet SetCapability{DG_CONTROL, DAT_CAPABILITY, MSG_SET};
inline constexpr Triplet GetCapability{DG_CONTROL, DAT_CAPABILITY, MSG_GET};
inline constexpr Triplet GetStatus{DG_CONTROL, DAT_STATUS, MSG_GET};
inline constexpr Triplet EnableDs{DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS};
inline constexpr Triplet DisableDs{DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS};
inline constexpr Triplet ProcessEvent{DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT};
inline constexpr Triplet EndXfer{DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER};
inline constexpr Triplet ResetXfers{DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET};
inline constexpr Triplet ImageInfo{DG_IMAGE, DAT_IMAGEINFO, MSG_GET};
inline constexpr Triplet NativeXfer{DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET};
inline constexpr Triplet SetupMemXfer{DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET};
inline constexpr Triplet MemXfer{DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET};
inline constexpr Triplet SetupFileXfer{DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET};
inline constexpr Triplet FileXfer{DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET};
inline constexpr Triplet Palette8{DG_IMAGE, DAT_PALETTE8, MSG_GET};
}  // namespace triplets

// What the manager does with one call. Only the members that fit the call's DAT are used.
struct Reply {
    TW_UINT16 returnCode = TWRC_SUCCESS;
    // Runs inside the call before anything is written back (e.g. to re-enter the client).
    std::function<void()> during{};
    // DAT_IDENTITY: copied whole into the identity passed as data.
    std::optional<TW_IDENTITY> identity{};
    // Any call: copied whole into the origin identity (a manager may write into it).
    std::optional<TW_IDENTITY> origin{};
    // DAT_PENDINGXFERS: Count.
    std::optional<TW_UINT16> count{};
    // DAT_STATUS: ConditionCode.
    std::optional<TW_UINT16> conditionCode{};
    // DAT_CAPABILITY: a fresh GlobalAlloc'ed block with these bytes goes into hContainer.
    std::optional<std::vector<unsigned char>> container{};
    // DAT_CAPABILITY: written into ConType, as a source says what container it handed over.
    std::optional<TW_UINT16> conType{};
    // DAT_EVENT: TWMessage.
    std::optional<TW_UINT16> twMessage{};
    // DAT_IMAGENATIVEXFER: a fresh GlobalAlloc'ed block with these bytes goes into the slot.
    std::optional<std::vector<unsigned char>> dib{};
    // DAT_CAPABILITY (hContainer) or DAT_IMAGENATIVEXFER (the slot): this handle as it is, for
    // handles the test made itself, null or bogus ones.
    std::optional<TW_HANDLE> handle{};
    // DAT_IMAGEINFO: copied whole into the record.
    std::optional<TW_IMAGEINFO> imageInfo{};
    // Any DAT: runs on the data record (when there is one) after the rest is written back, for
    // the records the members above do not cover: a strip and its buffer, buffer sizes, a palette.
    std::function<void(void* data)> write{};
};

// The bytes of a TW_ONEVALUE, for Reply::container.
std::vector<unsigned char> OneValue(TW_UINT16 itemType, TW_UINT32 item);

void AnswerNext(Reply reply);
void AnswerNext(Triplet triplet, Reply reply);
void AnswerAlways(Triplet triplet, Reply reply);

// One call as the manager received it.
struct Call {
    Triplet triplet{};
    TW_IDENTITY* originPointer = nullptr;
    TW_IDENTITY origin{};
    TW_IDENTITY* destinationPointer = nullptr;
    std::optional<TW_IDENTITY> destination;
    TW_MEMREF dataPointer = nullptr;
    // The data record as given, sized by the DAT: TW_IDENTITY, TW_CAPABILITY, TW_USERINTERFACE,
    // TW_STATUS, TW_EVENT, TW_PENDINGXFERS, TW_IMAGEINFO, the HWND of DAT_PARENT, the handle
    // slot of DAT_IMAGENATIVEXFER, TW_SETUPMEMXFER, TW_IMAGEMEMXFER, TW_SETUPFILEXFER,
    // TW_PALETTE8. Empty for a null pointer or another DAT.
    std::vector<unsigned char> data;
    // DAT_CAPABILITY: the container block's bytes when hContainer was set (reading them locks
    // the block once, which uses up a pending StandIn_FailNextGlobalLock); DAT_EVENT: the MSG
    // that pEvent points to.
    std::vector<unsigned char> referenced;
    TW_UINT16 returnCode = TWRC_SUCCESS;

    // The data record as T; T must be the size recorded.
    template <class T>
    T DataAs() const {
        T record{};
        if (data.size() != sizeof record) {
            throw std::length_error(ToString(triplet) + ": data recorded has " +
                                    std::to_string(data.size()) + " bytes, not " +
                                    std::to_string(sizeof record));
        }
        std::memcpy(&record, data.data(), sizeof record);
        return record;
    }
};

const std::vector<Call>& Calls();
std::vector<Triplet> Triplets();
// The calls from the one numbered first (Calls().size() at some earlier point) on.
std::vector<Call> CallsSince(std::size_t first);
std::vector<Triplet> TripletsSince(std::size_t first);

// How often a scripted TWAIN_32.DLL was loaded and unloaded (all variants count).
int Loads();
int Unloads();

// Forgets the script, the record and the counts.
void Reset();

enum class Variant {
    Scripted,    // DSM_Entry at ordinal 1 and by name, answering from the script
    NameOnly,    // DSM_Entry by name only
    NoExports,   // a library exporting nothing
    Missing,     // no TWAIN_32.DLL at all
};

// A fresh Windows directory for one test: a temporary directory holding a copy of the variant's
// TWAIN_32.DLL, named by WINDIR until it goes away. Reset()s the script on construction.
class WindowsDirectory {
public:
    explicit WindowsDirectory(Variant variant = Variant::Scripted);
    // The directory's path is padded with nested folders to exactly pathLength characters, not
    // counting a trailing '/' that WINDIR gets when trailingSeparator is set.
    WindowsDirectory(Variant variant, std::size_t pathLength, bool trailingSeparator);
    ~WindowsDirectory();
    WindowsDirectory(const WindowsDirectory&) = delete;
    WindowsDirectory& operator=(const WindowsDirectory&) = delete;

    // As WINDIR names it.
    const std::string& Path() const { return windir; }

private:
    std::string root;
    std::string windir;
    std::optional<std::string> previousWindir;
};

// Sets WINDIR to text for the object's life (e.g. a directory that cannot exist).
class WindirOverride {
public:
    explicit WindirOverride(const std::string& text);
    ~WindirOverride();
    WindirOverride(const WindirOverride&) = delete;
    WindirOverride& operator=(const WindirOverride&) = delete;

private:
    std::optional<std::string> previous;
};

// Used by the DLLs.
TW_UINT16 HandleCall(pTW_IDENTITY origin, pTW_IDENTITY destination, TW_UINT32 dg, TW_UINT16 dat,
                     TW_UINT16 msg, TW_MEMREF data);
void NoteLoaded();
void NoteUnloaded();

}  // namespace fakedsm
