// TWAIN records and constants used by the client and by our source manager and sources.
// Written from the values published by the TWAIN standard (protocol 2.x); 2-byte packing
// as the standard requires on every platform.
#pragma once

#include <cstdint>

using TW_INT8 = std::int8_t;
using TW_INT16 = std::int16_t;
using TW_INT32 = std::int32_t;
using TW_UINT8 = std::uint8_t;
using TW_UINT16 = std::uint16_t;
using TW_UINT32 = std::uint32_t;
using TW_BOOL = std::uint16_t;
using TW_HANDLE = void*;
using TW_MEMREF = void*;
using TW_STR32 = char[34];
using TW_STR255 = char[256];

#pragma pack(push, 2)

// A fixed-point number, Whole + Frac / 65536. 300.5 is Whole 300, Frac 32768. Frac always adds, so
// -1.5 is Whole -2, Frac 32768.
struct TW_FIX32 {
    TW_INT16 Whole;
    TW_UINT16 Frac;
};

struct TW_VERSION {
    TW_UINT16 MajorNum;
    TW_UINT16 MinorNum;
    TW_UINT16 Language;
    TW_UINT16 Country;
    TW_STR32 Info;
};

// With 2-byte packing there is no padding: 4 + 42 + 2 + 2 + 4 + 3 * 34 = 156. SupportedGroups
// therefore sits at offset 50, where natural alignment would move it to 52 and break the exchange
// with other TWAIN modules.
struct TW_IDENTITY {
    // Given out by the manager; an application starts with 0.
    TW_UINT32 Id;
    TW_VERSION Version;
    TW_UINT16 ProtocolMajor;
    TW_UINT16 ProtocolMinor;
    TW_UINT32 SupportedGroups;
    TW_STR32 Manufacturer;
    TW_STR32 ProductFamily;
    TW_STR32 ProductName;
};

struct TW_USERINTERFACE {
    TW_BOOL ShowUI;
    TW_BOOL ModalUI;
    TW_HANDLE hParent;
};

// hContainer is a memory handle, to be locked before reading, and ConType tells which container
// layout lies behind it.
struct TW_CAPABILITY {
    TW_UINT16 Cap;
    TW_UINT16 ConType;
    TW_HANDLE hContainer;
};

// Item takes 4 bytes whatever ItemType says, so a 16-bit count of 1 is still stored as a 32-bit
// field.
struct TW_ONEVALUE {
    TW_UINT16 ItemType;
    TW_UINT32 Item;
};

struct TW_STATUS {
    TW_UINT16 ConditionCode;
    TW_UINT16 Reserved;
};

// pEvent points to the platform's window message; TWMessage is where the source answers with a
// notice of its own, such as MSG_XFERREADY.
struct TW_EVENT {
    TW_MEMREF pEvent;
    TW_UINT16 TWMessage;
};

// A source that does not know how many images remain reports -1, which reads as 65535 in this
// unsigned field. Test for nonzero, as ResetPendingTransfers does, rather than trusting it as a
// count.
struct TW_PENDINGXFERS {
    TW_UINT16 Count;
    TW_UINT32 EOJ;
};

struct TW_IMAGEINFO {
    TW_FIX32 XResolution;
    TW_FIX32 YResolution;
    // Can be -1 when the source does not know the size before the transfer, so check it before
    // computing a buffer size.
    TW_INT32 ImageWidth;
    TW_INT32 ImageLength;
    TW_INT16 SamplesPerPixel;
    // Only the first SamplesPerPixel entries count: 24-bit RGB has 3 samples of 8 bits each and
    // BitsPerPixel 24.
    TW_INT16 BitsPerSample[8];
    TW_INT16 BitsPerPixel;
    TW_BOOL Planar;
    TW_INT16 PixelType;
    TW_UINT16 Compression;
};

#pragma pack(pop)

using pTW_IDENTITY = TW_IDENTITY*;

// These checks stop the build if the packing is lost or a field changes size, which would
// otherwise show only as garbled data at run time.
static_assert(sizeof(TW_IDENTITY) == 156, "TW_IDENTITY must be laid out as the standard says");
static_assert(sizeof(TW_IMAGEINFO) == 42);
// 2 + 4 bytes; with natural alignment it would be 8.
static_assert(sizeof(TW_ONEVALUE) == 6);
static_assert(sizeof(TW_PENDINGXFERS) == 6);
static_assert(sizeof(TW_STATUS) == 4);
static_assert(sizeof(TW_CAPABILITY) == 4 + sizeof(void*));
static_assert(sizeof(TW_USERINTERFACE) == 4 + sizeof(void*));
static_assert(sizeof(TW_EVENT) == 2 + sizeof(void*));
#if defined(_WIN32) && !defined(_WIN64)
// The same sizes in plain numbers for 32-bit Windows, where a pointer takes 4 bytes.
static_assert(sizeof(TW_CAPABILITY) == 8);
static_assert(sizeof(TW_USERINTERFACE) == 8);
static_assert(sizeof(TW_EVENT) == 6);
#endif

// The entry points of a source manager and of a data source. On 32-bit Windows both use the
// stdcall convention; elsewhere the platform's default.
#if defined(_WIN32) && !defined(_WIN64)
#define TWAIN_CALL __stdcall
#else
#define TWAIN_CALL
#endif

using DSMENTRYPROC = TW_UINT16(TWAIN_CALL*)(pTW_IDENTITY pOrigin, pTW_IDENTITY pDest, TW_UINT32 DG,
                                            TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData);
using DSENTRYPROC = TW_UINT16(TWAIN_CALL*)(pTW_IDENTITY pOrigin, TW_UINT32 DG, TW_UINT16 DAT,
                                           TW_UINT16 MSG, TW_MEMREF pData);

// What a manager of protocol 2 hands to applications and sources that say they speak it: its
// own entry, for sources to call back through, and its memory functions.
using DSM_MEMALLOCATE = TW_HANDLE(TWAIN_CALL*)(TW_UINT32 size);
using DSM_MEMFREE = void(TWAIN_CALL*)(TW_HANDLE handle);
using DSM_MEMLOCK = TW_MEMREF(TWAIN_CALL*)(TW_HANDLE handle);
using DSM_MEMUNLOCK = void(TWAIN_CALL*)(TW_HANDLE handle);

#pragma pack(push, 2)
// Size goes in first, set by the side that provides the record. The packing is switched on again
// for it because the earlier block has ended; without it the pointers would move to offset 8 on
// 64-bit.
struct TW_ENTRYPOINT {
    TW_UINT32 Size;
    DSMENTRYPROC DSM_Entry;
    DSM_MEMALLOCATE DSM_MemAllocate;
    DSM_MEMFREE DSM_MemFree;
    DSM_MEMLOCK DSM_MemLock;
    DSM_MEMUNLOCK DSM_MemUnlock;
};
#pragma pack(pop)
// 24 bytes with 4-byte pointers, 44 with 8-byte ones.
static_assert(sizeof(TW_ENTRYPOINT) == 4 + 5 * sizeof(void*));

// Data groups
constexpr TW_UINT32 DG_CONTROL = 0x0001;
// The groups are bits: an identity may combine them, as DG_CONTROL | DG_IMAGE = 3, while a single
// call names just one.
constexpr TW_UINT32 DG_IMAGE = 0x0002;
constexpr TW_UINT32 DG_AUDIO = 0x0004;

// Flags in TW_IDENTITY.SupportedGroups: the party speaks protocol 2 (entry points, DAT_NULL).
constexpr TW_UINT32 DF_DSM2 = 0x10000000;
// These share a field with the DG_ bits, so test them with & and never compare the whole field.
constexpr TW_UINT32 DF_APP2 = 0x20000000;
constexpr TW_UINT32 DF_DS2 = 0x40000000;

// Data argument types
constexpr TW_UINT16 DAT_NULL = 0x0000;
constexpr TW_UINT16 DAT_CAPABILITY = 0x0001;
constexpr TW_UINT16 DAT_EVENT = 0x0002;
constexpr TW_UINT16 DAT_IDENTITY = 0x0003;
constexpr TW_UINT16 DAT_PARENT = 0x0004;
constexpr TW_UINT16 DAT_PENDINGXFERS = 0x0005;
constexpr TW_UINT16 DAT_SETUPMEMXFER = 0x0006;
constexpr TW_UINT16 DAT_SETUPFILEXFER = 0x0007;
constexpr TW_UINT16 DAT_STATUS = 0x0008;
constexpr TW_UINT16 DAT_USERINTERFACE = 0x0009;
constexpr TW_UINT16 DAT_XFERGROUP = 0x000a;
constexpr TW_UINT16 DAT_CALLBACK = 0x0010;
constexpr TW_UINT16 DAT_ENTRYPOINT = 0x0403;
// The 0x01xx types go with DG_IMAGE, the others here with DG_CONTROL.
constexpr TW_UINT16 DAT_IMAGEINFO = 0x0101;
constexpr TW_UINT16 DAT_IMAGELAYOUT = 0x0102;
constexpr TW_UINT16 DAT_IMAGEMEMXFER = 0x0103;
constexpr TW_UINT16 DAT_IMAGENATIVEXFER = 0x0104;
constexpr TW_UINT16 DAT_IMAGEFILEXFER = 0x0105;

// Messages
constexpr TW_UINT16 MSG_NULL = 0x0000;
constexpr TW_UINT16 MSG_GET = 0x0001;
constexpr TW_UINT16 MSG_GETCURRENT = 0x0002;
constexpr TW_UINT16 MSG_GETDEFAULT = 0x0003;
constexpr TW_UINT16 MSG_GETFIRST = 0x0004;
constexpr TW_UINT16 MSG_GETNEXT = 0x0005;
constexpr TW_UINT16 MSG_SET = 0x0006;
// The meaning depends on the data argument: with DAT_CAPABILITY it restores a default, with
// DAT_PENDINGXFERS it discards the waiting transfers.
constexpr TW_UINT16 MSG_RESET = 0x0007;
constexpr TW_UINT16 MSG_QUERYSUPPORT = 0x0008;
// This and the next three go from the source to the application, not the other way.
constexpr TW_UINT16 MSG_XFERREADY = 0x0101;
constexpr TW_UINT16 MSG_CLOSEDSREQ = 0x0102;
constexpr TW_UINT16 MSG_CLOSEDSOK = 0x0103;
constexpr TW_UINT16 MSG_DEVICEEVENT = 0x0104;
constexpr TW_UINT16 MSG_OPENDSM = 0x0301;
constexpr TW_UINT16 MSG_CLOSEDSM = 0x0302;
constexpr TW_UINT16 MSG_OPENDS = 0x0401;
constexpr TW_UINT16 MSG_CLOSEDS = 0x0402;
// Same number as DAT_ENTRYPOINT. Both arguments are TW_UINT16, so swapping them in a call compiles
// without complaint.
constexpr TW_UINT16 MSG_USERSELECT = 0x0403;
constexpr TW_UINT16 MSG_DISABLEDS = 0x0501;
constexpr TW_UINT16 MSG_ENABLEDS = 0x0502;
constexpr TW_UINT16 MSG_ENABLEDSUIONLY = 0x0503;
constexpr TW_UINT16 MSG_PROCESSEVENT = 0x0601;
constexpr TW_UINT16 MSG_ENDXFER = 0x0701;
constexpr TW_UINT16 MSG_STOPFEEDER = 0x0702;

// Return codes
constexpr TW_UINT16 TWRC_SUCCESS = 0;
// The reason has to be fetched with DAT_STATUS straight away, because a further call can replace
// it.
constexpr TW_UINT16 TWRC_FAILURE = 1;
constexpr TW_UINT16 TWRC_CHECKSTATUS = 2;
constexpr TW_UINT16 TWRC_CANCEL = 3;
// This and the next answer MSG_PROCESSEVENT: after TWRC_DSEVENT the source has dealt with the
// message and the application must not dispatch it.
constexpr TW_UINT16 TWRC_DSEVENT = 4;
constexpr TW_UINT16 TWRC_NOTDSEVENT = 5;
constexpr TW_UINT16 TWRC_XFERDONE = 6;
constexpr TW_UINT16 TWRC_ENDOFLIST = 7;
constexpr TW_UINT16 TWRC_INFONOTSUPPORTED = 8;
constexpr TW_UINT16 TWRC_DATANOTAVAILABLE = 9;

// Condition codes
constexpr TW_UINT16 TWCC_SUCCESS = 0;
constexpr TW_UINT16 TWCC_BUMMER = 1;
constexpr TW_UINT16 TWCC_LOWMEMORY = 2;
constexpr TW_UINT16 TWCC_NODS = 3;
constexpr TW_UINT16 TWCC_MAXCONNECTIONS = 4;
constexpr TW_UINT16 TWCC_OPERATIONERROR = 5;
constexpr TW_UINT16 TWCC_BADCAP = 6;
// The codes have gaps (6 to 9, 24 to 29), so they cannot index an array.
constexpr TW_UINT16 TWCC_BADPROTOCOL = 9;
constexpr TW_UINT16 TWCC_BADVALUE = 10;
constexpr TW_UINT16 TWCC_SEQERROR = 11;
constexpr TW_UINT16 TWCC_BADDEST = 12;
constexpr TW_UINT16 TWCC_CAPUNSUPPORTED = 13;
constexpr TW_UINT16 TWCC_CAPBADOPERATION = 14;
constexpr TW_UINT16 TWCC_CAPSEQERROR = 15;
constexpr TW_UINT16 TWCC_DENIED = 16;
constexpr TW_UINT16 TWCC_FILEEXISTS = 17;
constexpr TW_UINT16 TWCC_FILENOTFOUND = 18;
constexpr TW_UINT16 TWCC_NOTEMPTY = 19;
constexpr TW_UINT16 TWCC_PAPERJAM = 20;
constexpr TW_UINT16 TWCC_PAPERDOUBLEFEED = 21;
constexpr TW_UINT16 TWCC_FILEWRITEERROR = 22;
constexpr TW_UINT16 TWCC_CHECKDEVICEONLINE = 23;
constexpr TW_UINT16 TWCC_INTERLOCK = 24;
constexpr TW_UINT16 TWCC_NOMEDIA = 29;

// Container types
constexpr TW_UINT16 TWON_ARRAY = 3;
constexpr TW_UINT16 TWON_ENUMERATION = 4;
constexpr TW_UINT16 TWON_ONEVALUE = 5;
constexpr TW_UINT16 TWON_RANGE = 6;
constexpr TW_UINT16 TWON_DONTCARE16 = 0xffff;

// Item types
constexpr TW_UINT16 TWTY_INT8 = 0x0000;
// Numbering starts at 0 with TWTY_INT8, so a zeroed ItemType looks like a valid type, not like an
// unset one.
constexpr TW_UINT16 TWTY_INT16 = 0x0001;
constexpr TW_UINT16 TWTY_INT32 = 0x0002;
constexpr TW_UINT16 TWTY_UINT8 = 0x0003;
constexpr TW_UINT16 TWTY_UINT16 = 0x0004;
constexpr TW_UINT16 TWTY_UINT32 = 0x0005;
constexpr TW_UINT16 TWTY_BOOL = 0x0006;
constexpr TW_UINT16 TWTY_FIX32 = 0x0007;
constexpr TW_UINT16 TWTY_FRAME = 0x0008;
constexpr TW_UINT16 TWTY_STR32 = 0x0009;

// Capabilities
constexpr TW_UINT16 CAP_XFERCOUNT = 0x0001;
constexpr TW_UINT16 ICAP_COMPRESSION = 0x0100;
constexpr TW_UINT16 ICAP_PIXELTYPE = 0x0101;
constexpr TW_UINT16 ICAP_XRESOLUTION = 0x1118;
constexpr TW_UINT16 ICAP_YRESOLUTION = 0x1119;
constexpr TW_UINT16 ICAP_BITDEPTH = 0x112b;

// Pixel types
constexpr TW_INT16 TWPT_BW = 0;
// Signed, to match TW_IMAGEINFO.PixelType.
constexpr TW_INT16 TWPT_GRAY = 1;
constexpr TW_INT16 TWPT_RGB = 2;

// Languages and countries
constexpr TW_UINT16 TWLG_ENGLISH_USA = 13;
constexpr TW_UINT16 TWCY_USA = 1;

// Despite the prefix these are no container types but the protocol version, 2.1, which
// FillApplicationIdentity writes as literals.
constexpr TW_UINT16 TWON_PROTOCOLMAJOR = 2;
constexpr TW_UINT16 TWON_PROTOCOLMINOR = 1;
