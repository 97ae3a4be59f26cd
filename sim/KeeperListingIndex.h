// What the keeper's folder listings hold, kept in memory for look-ups. A look-up asks, job by
// job over its chain, whether that job's listing of a folder holds one name (KeeperStore.h):
// read from the tables each time, that costs the whole listing once per job that listed the
// folder. Here each listing is read from the tables once, and every later question about it
// is one hash probe, so a look-up costs about the same however many jobs listed its folder.
//
// A listing goes in when a look-up first reads it, or when the store writes it (so that a
// look-up after a commit reads no listing from the tables at all). What it holds always
// matches the tables: the store forgets a job here before it writes any of that job's
// listings (and keeps each again once the tables took it) and whenever it closes the job's
// tables. It holds at most `budget` bytes: a listing that would take it past that starts it
// over empty, and a listing larger than the budget alone is never kept (it is read for each
// question, as without the index).
//
// Threads: one caller at a time (the store holds its lock around every call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class JobTables;

class KeeperListingIndex {
public:
    static constexpr size_t kDefaultBudget = size_t(64) << 20;
    explicit KeeperListingIndex(size_t budget = kDefaultBudget) : budget_(budget) {}

    // Whether the job's listing of the collapsed `folder` holds `name`; none when the job gave
    // no listing of it. Throws what the tables throw when they cannot be read.
    std::optional<bool> lists(JobTables& tables, const std::string& folder, const std::string& name);
    // Keeps the job's listing of the collapsed `folder` that the tables just took.
    void keep(uint64_t jobId, const std::string& folder, const std::vector<std::string>& names);
    // Drops what it holds of the job.
    void forget(uint64_t jobId);
    // The bytes it holds now (at most the budget).
    size_t held() const { return held_; }

private:
    // One listing: its names, each ended by a NUL, and an open-addressing table of where each
    // name starts (plus one; 0 marks a free slot), at least twice as many slots as names.
    struct Names {
        std::string bytes;
        std::vector<uint32_t> slots;
        size_t size() const { return bytes.size() + slots.size() * sizeof(uint32_t); }
        bool holds(std::string_view name) const;
    };
    // Indexes the NUL-ended names of `bytes` (fewer than 4 GiB of them).
    static Names indexOf(std::string bytes);
    // Whether `bytes` (as listedNames gives them) are too many to keep.
    bool tooLarge(const std::string& folder, const std::string& bytes) const;
    // Keeps an index, starting over when it would pass the budget.
    void hold(uint64_t jobId, const std::string& folder, Names names);

    size_t budget_;
    size_t held_ = 0;
    std::map<uint64_t, std::map<std::string, Names>> jobs_;
};

} // namespace sim
