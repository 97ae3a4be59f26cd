// The logs cache of a client on a media server: a second folder, beside the index cache, that
// holds the clients' logs. Configured per client in section "LogsCache" (client = folder).
#pragma once

#include "base/COzError.h"

#include <mutex>
#include <string>

namespace I2 {

class LogsCacheHandler {
public:
    // Whether the client has a logs cache configured.
    static COzError IsEnabled(const std::string& client, bool& on);
    // The process-wide handler, made on first use.
    static LogsCacheHandler& Instance();

    // Binds the handler to the client's logs cache; an error when none is configured or its
    // folder does not exist (the handler then has no folder).
    COzError Initialize(const std::string& client);
    std::string GetLogsCachePath() const;

private:
    LogsCacheHandler() = default;

    mutable std::mutex mutex_;
    std::string path_;
};

} // namespace I2
