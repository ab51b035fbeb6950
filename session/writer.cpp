#include "session/format.h"
#include "session/session.h"

#include <cerrno>
#include <cstring>

namespace session {

Writer::Writer(const std::string& path) {
    errno = 0;
    file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = std::strerror(errno != 0 ? errno : EIO);
        return;
    }
    Emit(format::Preamble());
}

Writer::Writer() : toMemory(true) { Emit(format::Preamble()); }

Writer::~Writer() {
    if (file != nullptr) std::fclose(file);
}

bool Writer::Emit(const std::vector<std::uint8_t>& record) {
    if (Failed()) return false;
    if (toMemory) {
        memory.insert(memory.end(), record.begin(), record.end());
        return true;
    }
    errno = 0;
    const bool written = std::fwrite(record.data(), 1, record.size(), file) == record.size();
    // Flushed record by record: what a killed program leaves behind must end on a whole record
    // as far as it got.
    if (written && std::fflush(file) == 0) return true;
    // A device that takes fewer bytes without saying why is full.
    error = std::strerror(errno != 0 ? errno : ENOSPC);
    return false;
}

bool Writer::WriteHeader(const Header& header) {
    return Emit(format::Framed(format::headerRecord, format::EncodeHeader(header)));
}

bool Writer::WriteCallStart(const Call& call) {
    return Emit(format::Framed(format::callStartRecord, format::EncodeCallStart(call)));
}

bool Writer::WriteCallReturn(const Call& call) {
    return Emit(format::Framed(format::callReturnRecord, format::EncodeCallReturn(call, compressionLevel)));
}

bool Writer::WriteEnd(std::uint32_t unclaimedAfter) {
    return Emit(format::Framed(format::endRecord, format::EncodeEnd(unclaimedAfter)));
}

}  // namespace session
