// One table of the site description: records by key, shared by every view that reads it.
#pragma once

#include <map>
#include <mutex>

namespace rysite {

template <typename Key, typename Record>
class SiteTable {
public:
    void put(const Key& key, const Record& record) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_[key] = record;
    }
    void erase(const Key& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.erase(key);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
        lookups_ = 0;
    }
    bool find(const Key& key, Record& out) const {
        std::lock_guard<std::mutex> lock(mutex_);
        ++lookups_;
        auto it = records_.find(key);
        if (it == records_.end()) return false;
        out = it->second;
        return true;
    }
    // The first record, in key order, that the predicate accepts.
    template <typename Predicate>
    bool findIf(Predicate accept, Key& key, Record& out) const {
        std::lock_guard<std::mutex> lock(mutex_);
        ++lookups_;
        for (const auto& entry : records_) {
            if (!accept(entry.first, entry.second)) continue;
            key = entry.first;
            out = entry.second;
            return true;
        }
        return false;
    }
    // How many look-ups the views made since the last clear.
    unsigned long lookups() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lookups_;
    }

private:
    mutable std::mutex mutex_;
    std::map<Key, Record> records_;
    mutable unsigned long lookups_ = 0;
};

} // namespace rysite
