/*
 * Keeps snapshot-index registrations in one process-wide list that shares a mutex with the failure
 * code.
 */
#include "site/RYMMSnapAPI.h"

#include <mutex>

namespace {
std::mutex mutex;
std::vector<rysite::SnapIndexRegistration> seen;
int failure = 0;
} // namespace

int RYMMSnapAPI::setSnapIndexSN(long long jobId, unsigned int orbGridId, int, const char* clientName, int) {
    std::lock_guard<std::mutex> lock(mutex);
    // The registration is recorded even when a failure code is set, and a null client name becomes
    // empty text.
    seen.push_back({getKind(), jobId, orbGridId, clientName ? clientName : ""});
    return failure;
}

namespace rysite {

std::vector<SnapIndexRegistration> SnapIndexSN::registrations() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

void SnapIndexSN::failWith(int code) {
    std::lock_guard<std::mutex> lock(mutex);
    failure = code;
}

void SnapIndexSN::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    seen.clear();
    failure = 0;
}

} // namespace rysite
