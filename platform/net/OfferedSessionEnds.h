// Test-only: one end of a socket pair offered as the next session to a host name. The next
// attach to that name takes the end as an attached session with the given protocol version
// and sends no attach; the test drives the other end with whatever frames it wants the
// client to read.
#pragma once

#include <cstdint>
#include <string>

namespace rynet {

// The session end takes `fd` over; an end not taken is closed by withdrawSessionEnd.
void offerSessionEnd(const std::string& host, int fd, uint32_t protocolVersion);
// Closes the end still offered to `host`, if any.
void withdrawSessionEnd(const std::string& host);
// The end offered to `host`, handed over once; false when none is.
bool takeOfferedSessionEnd(const std::string& host, int& fd, uint32_t& protocolVersion);

} // namespace rynet
