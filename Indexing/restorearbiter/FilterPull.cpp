/*
 * Holds one process-wide pull function behind a mutex; each request runs a copy taken under the
 * lock, so a long pull does not block replacing it.
 */
#include "restorearbiter/FilterPull.h"

#include <mutex>

namespace {
std::mutex pullMutex;
FilterPull installedPull;
} // namespace

FilterPull setFilterPull(FilterPull pull) {
    std::lock_guard<std::mutex> lock(pullMutex);
    FilterPull previous = std::move(installedPull);
    installedPull = std::move(pull);
    return previous;
}

int pullFilterFolder(const FilterPullRequest& request) {
    FilterPull pull;
    {
        std::lock_guard<std::mutex> lock(pullMutex);
        pull = installedPull;
    }
    return pull ? pull(request) : -1;
}
