// Between the TWAIN records in a process's memory and a session's values, both ways: the
// client's recorder decodes what it sends and receives, a source that replays a session encodes
// the recorded answers and decodes what its client sent, to compare. Reads behind handles and
// pointers only as far as the block or record goes (GlobalSize), and never frees anything.
#pragma once

#include "session/session.h"
#include "protocol/twain.h"

namespace session {

Identity DecodeIdentity(const TW_IDENTITY& identity);
// The whole record is zeroed first; a string as long as its field (34 bytes) fills it without a
// zero, as a source that sent it so did; longer ones are cut.
void EncodeIdentity(const Identity& identity, TW_IDENTITY& into);

Fix32 DecodeFix32(const TW_FIX32& value);
TW_FIX32 EncodeFix32(const Fix32& value);

// The record that data points to, as the DAT lays it out; NoData for a null pointer and
// NotDecoded for a DAT this format does not know. Capability containers are read through
// GlobalLock, the MSG of an event through its pointer.
Record DecodeRecord(TW_UINT16 dat, const void* data);

// What a capability container block holds, read as conType says.
Container DecodeContainer(TW_UINT16 conType, TW_HANDLE handle);
// A fresh GlobalAlloc'ed block laid out as conType says, holding container's values (an
// undecoded container's bytes as they were); null for a Null or Unlockable container, or when
// the memory cannot be had.
TW_HANDLE NewContainerBlock(TW_UINT16 conType, const Container& container);

// Writes value into the record data points to, as the DAT lays it out: identities, user
// interface, image info, pending transfers, status, the TWMessage of an event, the set-up of a
// memory or file transfer, image layout, palette. A capability's
// Cap and ConType are written and its hContainer set to a NewContainerBlock (null when the
// container is Null). Handles and window handles are left as they were. False when data is
// null or the kind of value does not fit the DAT. A memory transfer's strip is never written:
// its bytes belong in the application's buffer, which a record cannot stand for.
bool EncodeRecord(const Record& value, TW_UINT16 dat, void* data);

// What the handle of a native transfer holds; for a handle that cannot be locked, objectType is
// what GetObjectType says of it.
Page DecodePage(TW_HANDLE handle);
// The same, the bytes copied into reuse's memory where it is large enough (see
// Writer::TakeSpare): a fresh block of a page's size costs a page fault every few kilobytes.
Page DecodePage(TW_HANDLE handle, std::vector<std::uint8_t> reuse);

// The bytes a memory transfer's strip left in the application's buffer: BytesWritten of them,
// read through the TheMem and within the Length the application sent (before), whatever the
// source wrote back into the record (after). A strip whose buffer cannot be read is NotRead,
// with the reason.
Page DecodeStrip(const TW_IMAGEMEMXFER& before, const TW_IMAGEMEMXFER& after);

// The file a file transfer wrote, read whole once the call has returned (at most maxPageBytes);
// NotRead, with the reason, when it cannot be.
Page ReadTransferFile(const std::string& path);

}  // namespace session
