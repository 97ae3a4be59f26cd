/*
 * Keeps a process-wide map from look-up name to the error code it must answer. Look-ups call
 * check() first and return its code when it is not 0. The map is guarded by the mutex, and the
 * atomic flag mirrors whether it holds entries.
 */
#include "site/LookUpRefusals.h"

#include <atomic>
#include <map>
#include <mutex>

namespace rysite {

namespace {
std::mutex mutex;
std::map<std::string, int> refused;
std::atomic<bool> any{false}; // spares every look-up the lock while nothing is refused
} // namespace

void LookUpRefusals::refuse(const std::string& lookUp, int code) {
    std::lock_guard<std::mutex> lock(mutex);
    if (code == 0) refused.erase(lookUp);
    else refused[lookUp] = code;
    // Recomputed under the lock, because lifting one refusal may leave others in force.
    any.store(!refused.empty());
}

void LookUpRefusals::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    refused.clear();
    any.store(false);
}

int LookUpRefusals::check(const char* lookUp) {
    if (!any.load()) return 0;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = refused.find(lookUp);
    return it == refused.end() ? 0 : it->second;
}

} // namespace rysite
