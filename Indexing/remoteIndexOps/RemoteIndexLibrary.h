// What every session to a media server's remote index library shares: the library's names,
// the reading of the decimal time stamps and of the acknowledgements the library sends, and
// (through COzErrorText.h) the text of a session error for the log.
#pragma once

#include "base/COzErrorText.h"
#include "icommon/TDebuggable.h"
#include "net/records/SessionRecords.h"

#include <cstdint>
#include <string>

class KZMessageBase;

// Local and platform names of the remote index library.
constexpr const char* kRemoteIndexLibraryLocal = "sLNIDXSN";
constexpr const char* kRemoteIndexLibraryPlatform = "sLPIDXSN";
// Seconds an attach to the library may take.
constexpr int kRemoteIndexAttachSec = 120;

// The library's descriptor, each name copied with at most 256 characters.
rysExecuteRemoteDllType remoteIndexLibrary();
// A text of decimal digits that fits 32 bits; false for anything else (empty, signs, blanks).
bool parseDecimalTimeStamp(const std::string& text, uint32_t& value);
// An acknowledgement's code (0 when field 1 is not set) and text ("**NotSet**" when field 2 is not).
// A code beyond 32 bits is no success, whatever its low half: it reads as kAckCodeTooWide.
constexpr uint32_t kAckCodeTooWide = 0xFFFFFFFFu;
void readAck(const KZMessageBase& ack, uint32_t& code, std::string& text);

// A logger for one operation, its prefix naming the operation.
class ScopedLog : public TDebuggable {
public:
    explicit ScopedLog(const char* prefix) { setDebugPrefix(prefix); }
};
