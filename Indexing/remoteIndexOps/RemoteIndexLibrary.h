// What every session to a media server's remote index library shares: the library's names
// and the reading of the decimal time stamps that the
// library's acknowledgements carry.
#pragma once

#include "icommon/TDebuggable.h"
#include "net/records/SessionRecords.h"

#include <cstdint>
#include <string>

// Local and platform names of the remote index library.
constexpr const char* kRemoteIndexLibraryLocal = "sLNIDXSN";
constexpr const char* kRemoteIndexLibraryPlatform = "sLPIDXSN";
// Seconds an attach to the library may take.
constexpr int kRemoteIndexAttachSec = 120;

// The library's descriptor, each name copied with at most 256 characters.
rysExecuteRemoteDllType remoteIndexLibrary();
// A text of decimal digits that fits 32 bits; false for anything else (empty, signs, blanks).
bool parseDecimalTimeStamp(const std::string& text, uint32_t& value);

// A logger for one operation, its prefix naming the operation.
class ScopedLog : public TDebuggable {
public:
    explicit ScopedLog(const char* prefix) { setDebugPrefix(prefix); }
};
