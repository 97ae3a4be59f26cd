/*
 * Finds a client's logs cache folder in the configuration and holds it for the process. IsEnabled
 * only reads the setting, whereas Initialize also checks the folder on disk and binds the shared
 * handler to it. GetLogsCachePath returns an empty text until an Initialize has succeeded, and a
 * later Initialize for another client replaces the folder.
 */
#include "site/LogsCacheHandler.h"

#include "config/ConfigStore.h"

#include <cerrno>
#include <sys/stat.h>

namespace I2 {

namespace {
constexpr const char* kSection = "LogsCache";
}

COzError LogsCacheHandler::IsEnabled(const std::string& client, bool& on) {
    std::string folder;
    on = ryconfig::Store::instance().get(kSection, client, folder) && !folder.empty();
    return COzError::Success();
}

LogsCacheHandler& LogsCacheHandler::Instance() {
    static LogsCacheHandler handler;
    return handler;
}

COzError LogsCacheHandler::Initialize(const std::string& client) {
    std::string folder;
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the checks, so that a failed call leaves no folder of an earlier client
    // behind.
    path_.clear();
    if (!ryconfig::Store::instance().get(kSection, client, folder) || folder.empty())
        return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "no logs cache configured for client %s", client.c_str());
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "logs cache folder %s of client %s is missing",
                                       folder.c_str(), client.c_str());
    path_ = folder;
    return COzError::Success();
}

std::string LogsCacheHandler::GetLogsCachePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

} // namespace I2
