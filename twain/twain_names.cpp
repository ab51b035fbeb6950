/*
 * Turns TWAIN numbers into readable text. Each kind of code has its own table, since the same
 * number means different things in different kinds, and a number outside its table gives an empty
 * string. That empty string is the signal the NameAndHex, NameOrHex and NameOrNumber helpers act
 * on, so a caller looks a value up first and then passes the result on together with the value.
 */
#include "twain_names.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace twain_names {

namespace {

// Value is deduced from both the table and the argument, so the two must have exactly the same
// type. The search is linear, and the first match wins.
template <typename Value, std::size_t N>
std::string Lookup(const std::pair<Value, const char*> (&table)[N], Value value) {
    for (const auto& [known, name] : table) {
        if (known == value) return name;
    }
    return {};
}

// The # operator takes the constant's name as spelled, so the text cannot drift from the value
// beside it.
#define NAMED(constant) std::pair{constant, #constant}

}  // namespace

std::string DataGroup(TW_UINT32 dg) {
    static const std::pair<TW_UINT32, const char*> names[] = {
        NAMED(DG_CONTROL), NAMED(DG_IMAGE), NAMED(DG_AUDIO)};
    // Only single groups match: DG_CONTROL | DG_IMAGE is 3 and gives an empty string.
    return Lookup(names, dg);
}

std::string DataArgumentType(TW_UINT16 dat) {
    static const std::pair<TW_UINT16, const char*> names[] = {
        NAMED(DAT_NULL),          NAMED(DAT_CAPABILITY),      NAMED(DAT_EVENT),
        NAMED(DAT_IDENTITY),      NAMED(DAT_PARENT),          NAMED(DAT_PENDINGXFERS),
        NAMED(DAT_SETUPMEMXFER),  NAMED(DAT_SETUPFILEXFER),   NAMED(DAT_STATUS),
        NAMED(DAT_USERINTERFACE), NAMED(DAT_XFERGROUP),       NAMED(DAT_IMAGEINFO),
        NAMED(DAT_IMAGELAYOUT),   NAMED(DAT_IMAGEMEMXFER),    NAMED(DAT_IMAGENATIVEXFER),
        NAMED(DAT_IMAGEFILEXFER)};
    return Lookup(names, dat);
}

std::string Message(TW_UINT16 msg) {
    // Static like the other tables, so it is built once, on the first call. A new MSG_ constant
    // has to be added here by hand to get a name.
    static const std::pair<TW_UINT16, const char*> names[] = {
        NAMED(MSG_NULL),       NAMED(MSG_GET),          NAMED(MSG_GETCURRENT),
        NAMED(MSG_GETDEFAULT), NAMED(MSG_GETFIRST),     NAMED(MSG_GETNEXT),
        NAMED(MSG_SET),        NAMED(MSG_RESET),        NAMED(MSG_QUERYSUPPORT),
        NAMED(MSG_XFERREADY),  NAMED(MSG_CLOSEDSREQ),   NAMED(MSG_CLOSEDSOK),
        NAMED(MSG_DEVICEEVENT), NAMED(MSG_OPENDSM),     NAMED(MSG_CLOSEDSM),
        NAMED(MSG_OPENDS),     NAMED(MSG_CLOSEDS),      NAMED(MSG_USERSELECT),
        NAMED(MSG_DISABLEDS),  NAMED(MSG_ENABLEDS),     NAMED(MSG_ENABLEDSUIONLY),
        NAMED(MSG_PROCESSEVENT), NAMED(MSG_ENDXFER),    NAMED(MSG_STOPFEEDER)};
    return Lookup(names, msg);
}

std::string ReturnCode(TW_UINT16 rc) {
    static const std::pair<TW_UINT16, const char*> names[] = {
        NAMED(TWRC_SUCCESS),   NAMED(TWRC_FAILURE),    NAMED(TWRC_CHECKSTATUS),
        NAMED(TWRC_CANCEL),    NAMED(TWRC_DSEVENT),    NAMED(TWRC_NOTDSEVENT),
        NAMED(TWRC_XFERDONE),  NAMED(TWRC_ENDOFLIST),  NAMED(TWRC_INFONOTSUPPORTED),
        NAMED(TWRC_DATANOTAVAILABLE)};
    return Lookup(names, rc);
}

std::string ConditionCode(TW_UINT16 cc) {
    static const std::pair<TW_UINT16, const char*> names[] = {
        NAMED(TWCC_SUCCESS),         NAMED(TWCC_BUMMER),          NAMED(TWCC_LOWMEMORY),
        NAMED(TWCC_NODS),            NAMED(TWCC_MAXCONNECTIONS),  NAMED(TWCC_OPERATIONERROR),
        NAMED(TWCC_BADCAP),          NAMED(TWCC_BADPROTOCOL),     NAMED(TWCC_BADVALUE),
        NAMED(TWCC_SEQERROR),        NAMED(TWCC_BADDEST),         NAMED(TWCC_CAPUNSUPPORTED),
        NAMED(TWCC_CAPBADOPERATION), NAMED(TWCC_CAPSEQERROR),     NAMED(TWCC_DENIED),
        NAMED(TWCC_FILEEXISTS),      NAMED(TWCC_FILENOTFOUND),    NAMED(TWCC_NOTEMPTY),
        NAMED(TWCC_PAPERJAM),        NAMED(TWCC_PAPERDOUBLEFEED), NAMED(TWCC_FILEWRITEERROR),
        NAMED(TWCC_CHECKDEVICEONLINE), NAMED(TWCC_INTERLOCK),       NAMED(TWCC_NOMEDIA)};
    return Lookup(names, cc);
}

std::string Capability(TW_UINT16 cap) {
    static const std::pair<TW_UINT16, const char*> names[] = {
        NAMED(CAP_XFERCOUNT),    NAMED(ICAP_COMPRESSION), NAMED(ICAP_PIXELTYPE),
        NAMED(ICAP_XRESOLUTION), NAMED(ICAP_YRESOLUTION), NAMED(ICAP_BITDEPTH)};
    return Lookup(names, cap);
}

std::string ContainerType(TW_UINT16 conType) {
    static const std::pair<TW_UINT16, const char*> names[] = {
        NAMED(TWON_ARRAY), NAMED(TWON_ENUMERATION), NAMED(TWON_ONEVALUE), NAMED(TWON_RANGE),
        NAMED(TWON_DONTCARE16)};
    return Lookup(names, conType);
}

std::string ItemType(TW_UINT16 itemType) {
    static const std::pair<TW_UINT16, const char*> names[] = {
        NAMED(TWTY_INT8),   NAMED(TWTY_INT16), NAMED(TWTY_INT32), NAMED(TWTY_UINT8),
        NAMED(TWTY_UINT16), NAMED(TWTY_UINT32), NAMED(TWTY_BOOL), NAMED(TWTY_FIX32),
        NAMED(TWTY_FRAME),  NAMED(TWTY_STR32)};
    return Lookup(names, itemType);
}

std::string PixelType(TW_UINT16 pixelType) {
    // The TWPT_ constants are signed and are converted to TW_UINT16 as the table is built. A pixel
    // type of -1 passed in arrives as 65535 and finds no name.
    static const std::pair<TW_UINT16, const char*> names[] = {NAMED(TWPT_BW), NAMED(TWPT_GRAY), NAMED(TWPT_RGB)};
    return Lookup(names, pixelType);
}

std::string ProductName(const TW_IDENTITY& identity) {
    // strnlen stops at 34 bytes, so a name filling the whole field without a terminating zero is
    // still read within bounds.
    return std::string(identity.ProductName, strnlen(identity.ProductName, sizeof identity.ProductName));
}

std::string NameAndHex(const std::string& name, TW_UINT32 value) {
    char hex[16];
    // At least four digits, more when needed: 5 gives (0x0005). The longest result, with eight
    // digits, is 12 characters and a zero, which fits the 16 bytes.
    std::snprintf(hex, sizeof hex, "(0x%04x)", static_cast<unsigned>(value));
    // An unknown 0x9999 becomes "?(0x9999)"; a known name keeps its number too, as in
    // "MSG_SET(0x0006)".
    return (name.empty() ? std::string("?") : name) + hex;
}

std::string NameOrHex(const std::string& name, TW_UINT32 value) {
    // The hex appears only when there is no name, so MSG_SET stays plain "MSG_SET".
    return name.empty() ? NameAndHex(name, value) : name;
}

std::string NameOrNumber(const std::string& name, std::uint64_t value) {
    return name.empty() ? std::to_string(value) : name;
}

// Taken by value, so the replacing below changes a copy and not the caller's string.
std::string PartyField(std::string productName, TW_UINT32 id) {
    for (char& c : productName) {
        // Keeps a line break or tab in a device name from splitting the output. The cast matters
        // where char is signed: a byte such as 0xE9 would be negative and be replaced as well.
        // "Scan\n" with id 7 gives "Scan?#7".
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    return productName + "#" + std::to_string(id);
}

}  // namespace twain_names
