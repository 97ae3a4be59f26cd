// Texts that may carry a secret, made fit for a log line: a password never reaches a log.
#pragma once

#include <string>

namespace rylog {

// The address `address` ("scheme://user:password@host/...") with its password replaced by
// "****" (all from the first ':' after the scheme to the last '@', so a password holding '@',
// '/', '?' or '#' is masked whole; an address without a scheme is read from its first byte); an
// address without a password comes back as it was.
std::string addressForLog(const std::string& address);

} // namespace rylog
