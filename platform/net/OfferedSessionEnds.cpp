/*
 * Holds one descriptor and protocol version per host name in a process-wide map behind one mutex.
 * An offered end leaves the map either by being taken, which hands the descriptor to the taker, or
 * by being withdrawn, which closes it.
 */
#include "net/OfferedSessionEnds.h"

#include <map>
#include <mutex>
#include <unistd.h>
#include <utility>

namespace rynet {
namespace {

std::mutex& offersMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::map<std::string, std::pair<int, uint32_t>>& offers() {
    static auto* m = new std::map<std::string, std::pair<int, uint32_t>>;
    return *m;
}

} // namespace

void offerSessionEnd(const std::string& host, int fd, uint32_t protocolVersion) {
    // Closes an earlier offer to the same name; it runs before the lock because it takes the same
    // non-recursive mutex.
    withdrawSessionEnd(host);
    std::lock_guard<std::mutex> lock(offersMutex());
    offers()[host] = {fd, protocolVersion};
}

void withdrawSessionEnd(const std::string& host) {
    std::lock_guard<std::mutex> lock(offersMutex());
    auto it = offers().find(host);
    if (it == offers().end()) return;
    ::close(it->second.first);
    offers().erase(it);
}

bool takeOfferedSessionEnd(const std::string& host, int& fd, uint32_t& protocolVersion) {
    std::lock_guard<std::mutex> lock(offersMutex());
    if (offers().empty()) return false;
    auto it = offers().find(host);
    if (it == offers().end()) return false;
    fd = it->second.first;
    protocolVersion = it->second.second;
    offers().erase(it);
    return true;
}

} // namespace rynet
