// Texts that may carry a secret, made fit for a log line: a password never reaches a log.
#pragma once

#include <string>

namespace rylog {

// The address `address` ("scheme://user:password@host/...") with its password replaced by
// "****"; an address without a password comes back as it was. Only the user part before the
// host is looked at, so a path or query holding '@' or ':' is left alone.
std::string addressForLog(const std::string& address);

} // namespace rylog
