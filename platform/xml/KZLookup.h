// A read-only table from 32-bit keys to positions, built once when the class tables load and
// read on every field a message reads or writes: open addressing with linear probing over a
// power-of-two array kept at most half full, so a miss ends within a few slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class KZLookup {
public:
    // Entries as (key, position); of equal keys the first one given wins.
    void build(const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
        size_t capacity = 8;
        shift_ = 61;
        while (capacity < entries.size() * 2) {
            capacity *= 2;
            --shift_;
        }
        slots_.assign(capacity, Slot{0, kEmpty});
        for (const auto& entry : entries) {
            size_t i = slotOf(entry.first);
            while (slots_[i].position != kEmpty && slots_[i].key != entry.first) i = (i + 1) & (capacity - 1);
            if (slots_[i].position == kEmpty) slots_[i] = Slot{entry.first, entry.second};
        }
    }

    bool built() const { return !slots_.empty(); }

    // The position of key, or -1.
    int64_t find(uint32_t key) const {
        if (slots_.empty()) return -1;
        const size_t mask = slots_.size() - 1;
        for (size_t i = slotOf(key);; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.position == kEmpty) return -1;
            if (slot.key == key) return slot.position;
        }
    }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Slot {
        uint32_t key;
        uint32_t position;
    };

    // Fibonacci hashing: the top bits of the key times 2^64 / phi.
    size_t slotOf(uint32_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }

    std::vector<Slot> slots_;
    unsigned shift_ = 61;
};
