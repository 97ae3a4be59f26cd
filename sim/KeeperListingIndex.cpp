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
    keeperpath::anyListed(bytes, [&](std::string_view name) {
        for (size_t slot = keeperpath::hashOf(name) & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
            if (names.slots[slot] == 0) {
                names.slots[slot] = uint32_t(name.data() - bytes.data() + 1);
                break;
            }
            if (nameAt(bytes, names.slots[slot] - 1) == name) break; // a name listed twice
        }
        return false;
    });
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
    if (tooLarge(folder, *bytes)) {
        // A listing it cannot keep: one pass over its names, as without the index.
        return keeperpath::anyListed(*bytes, [&](std::string_view listed) { return listed == name; });
    }
    Names names = indexOf(std::move(*bytes));
    const bool held = names.holds(name);
    hold(tables.jobId(), folder, std::move(names));
    return held;
}

bool KeeperListingIndex::tooLarge(const std::string& folder, const std::string& bytes) const {
    return bytes.size() + folder.size() > budget_ || bytes.size() >= std::numeric_limits<uint32_t>::max();
}

void KeeperListingIndex::hold(uint64_t jobId, const std::string& folder, Names names) {
    std::map<std::string, Names>& kept = jobs_[jobId];
    auto was = kept.find(folder);
    if (was != kept.end()) {
        held_ -= was->second.size() + folder.size();
        kept.erase(was);
    }
    const size_t size = names.size() + folder.size();
    if (size > budget_) return;
    if (held_ + size > budget_) {
        // Started over: a listing asked about again is read from the tables once more.
        jobs_.clear();
        held_ = 0;
    }
    jobs_[jobId].emplace(folder, std::move(names));
    held_ += size;
}

void KeeperListingIndex::keep(uint64_t jobId, const std::string& folder, const std::vector<std::string>& names) {
    std::string bytes = keeperpath::listingBytes(names);
    if (!tooLarge(folder, bytes)) hold(jobId, folder, indexOf(std::move(bytes)));
}

void KeeperListingIndex::forget(uint64_t jobId) {
    auto job = jobs_.find(jobId);
    if (job == jobs_.end()) return;
    for (const auto& kept : job->second) held_ -= kept.second.size() + kept.first.size();
    jobs_.erase(job);
}

} // namespace sim
