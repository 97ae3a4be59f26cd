// One table of the site description: records by key, shared by every view that reads it.
//
// The records come from one section of the configuration store (the site description), read
// at each look-up so that a file loaded later or a value a test sets is seen at once; records
// put by a tool or a test come first and hide a described record of the same key.
#pragma once

#include "config/ConfigStore.h"

#include <map>
#include <mutex>
#include <string>

namespace rysite {

// A whole text of decimal digits that fits in an unsigned long; false for anything else.
inline bool readDecimal(const std::string& text, unsigned long& value) {
    if (text.empty()) return false;
    unsigned long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        if (__builtin_mul_overflow(result, 10ul, &result) ||
            __builtin_add_overflow(result, static_cast<unsigned long>(c - '0'), &result))
            return false;
    }
    value = result;
    return true;
}

template <typename Key, typename Record>
class SiteTable {
public:
    // Reads one value of the section; false for a value that describes no record (it is skipped).
    using Parse = bool (*)(const std::string& name, const std::string& value, Key& key, Record& record);

    SiteTable(const char* section, Parse parse) : section_(section), parse_(parse) {}

    void put(const Key& key, const Record& record) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_[key] = record;
    }
    void erase(const Key& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.erase(key);
    }
    // Forgets the records put and the count of look-ups; the described records stay.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
        lookups_ = 0;
    }
    bool find(const Key& key, Record& out) const {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++lookups_;
            auto it = records_.find(key);
            if (it != records_.end()) {
                out = it->second;
                return true;
            }
        }
        for (const auto& value : ryconfig::Store::instance().section(section_)) {
            Key described{};
            Record record{};
            if (parse_(value.first, value.second, described, record) && described == key) {
                out = record;
                return true;
            }
        }
        return false;
    }
    // The first record, in key order, that the predicate accepts.
    template <typename Predicate>
    bool findIf(Predicate accept, Key& key, Record& out) const {
        for (const auto& entry : records()) {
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
    // The described records with the ones put over them; counts one look-up.
    std::map<Key, Record> records() const {
        std::map<Key, Record> all;
        for (const auto& value : ryconfig::Store::instance().section(section_)) {
            Key key{};
            Record record{};
            if (parse_(value.first, value.second, key, record)) all.emplace(key, record);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++lookups_;
        for (const auto& entry : records_) all[entry.first] = entry.second;
        return all;
    }

    const std::string section_;
    const Parse parse_;
    mutable std::mutex mutex_;
    std::map<Key, Record> records_;
    mutable unsigned long lookups_ = 0;
};

} // namespace rysite
