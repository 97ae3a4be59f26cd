#include "sim/KeeperListingIndex.h"

#include "sim/KeeperTables.h"

#include <limits>

namespace sim {

namespace {
// The name that starts at `at` of NUL-ended names.
std::string_view nameAt(const std::string& bytes, size_t at) {
    return std::string_view(bytes.data() + at, bytes.find('\0', at) - at);
}
} // namespace

KeeperListingIndex::Names KeeperListingIndex::indexOf(std::string bytes) {
    // Slot values are a start plus one in 32 bits (the caller keeps larger listings out).
    size_t count = 0;
    for (char c : bytes) count += c == '\0';
    size_t slots = 16;
    while (slots < 2 * count) slots *= 2;
    Names names;
    names.slots.assign(slots, 0);
    for (size_t at = 0; at < bytes.size(); at = bytes.find('\0', at) + 1) {
        for (size_t slot = keeperpath::hashOf(nameAt(bytes, at)) & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
            if (names.slots[slot] == 0) {
                names.slots[slot] = uint32_t(at + 1);
                break;
            }
            if (nameAt(bytes, names.slots[slot] - 1) == nameAt(bytes, at)) break; // a name listed twice
        }
    }
    names.bytes = std::move(bytes);
    return names;
}

bool KeeperListingIndex::Names::holds(std::string_view name) const {
    const size_t mask = slots.size() - 1;
    // The texts decide: a name that only shares a hash with a listed one is not held.
    for (size_t slot = keeperpath::hashOf(name) & mask; slots[slot] != 0; slot = (slot + 1) & mask)
        if (nameAt(bytes, slots[slot] - 1) == name) return true;
    return false;
}

std::optional<bool> KeeperListingIndex::lists(JobTables& tables, const std::string& folder, const std::string& name) {
    auto job = jobs_.find(tables.jobId());
    if (job != jobs_.end()) {
        auto kept = job->second.find(folder);
        if (kept != job->second.end()) return kept->second.holds(name);
    }
    std::optional<std::string> bytes = tables.listedNames(folder);
    if (!bytes) return std::nullopt;
    if (bytes->size() + folder.size() > budget_ || bytes->size() >= std::numeric_limits<uint32_t>::max()) {
        // A listing it cannot keep: one pass over its names, as without the index.
        for (size_t at = 0; at < bytes->size(); at = bytes->find('\0', at) + 1)
            if (nameAt(*bytes, at) == name) return true;
        return false;
    }
    Names names = indexOf(std::move(*bytes));
    const bool held = names.holds(name);
    const size_t size = names.size() + folder.size();
    if (size > budget_) return held;
    if (held_ + size > budget_) {
        // Started over: what a look-up is reading now goes in again at its next question.
        jobs_.clear();
        held_ = 0;
    }
    jobs_[tables.jobId()].emplace(folder, std::move(names));
    held_ += size;
    return held;
}

void KeeperListingIndex::forget(uint64_t jobId) {
    auto job = jobs_.find(jobId);
    if (job == jobs_.end()) return;
    for (const auto& kept : job->second) held_ -= kept.second.size() + kept.first.size();
    jobs_.erase(job);
}

} // namespace sim
