// The fields of one message: each set field in a node of its own, found through an index of
// node pointers kept in key order.
//
// A node stays where it is until its field is removed or the map is destroyed, so references
// into a field survive other fields coming and going and the map (with its message) moving.
// The index holds up to four pointers in the map itself; larger messages keep it in a block
// of the block cache, as they do the nodes. Readers add fields mostly in key order, which
// appends to the index.
#pragma once

#include "xml/KZBlockCache.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

class KZMessageBase;
class KZObjectList;
enum class KZFieldKind : uint8_t;

namespace kzdetail {

using Value = std::variant<int64_t, std::string, std::unique_ptr<KZMessageBase>, std::unique_ptr<KZObjectList>,
                           std::vector<std::string>, std::vector<int32_t>, std::vector<int64_t>>;

// One set field: its ordinal and name hash as last given, and its value. A nested message
// reached for reading only (getobject with markSet false) stays "implicit": it counts as set
// and is written out only once something has been set in it.
struct Field {
    Field() = default;
    Field(const Field& other);
    Field& operator=(const Field& other);
    Field(Field&&) noexcept = default;
    Field& operator=(Field&&) noexcept = default;
    ~Field();

    KZFieldKind kind() const { return static_cast<KZFieldKind>(value.index()); }

    int ordinal = 0;
    uint32_t hash = 0;
    bool implicit = false;
    Value value;
};

// Whether a field shows in the XML text and in comparisons: an implicit nested message only
// once something in it is set.
bool isWritten(const Field& field);

// Fields by (declaring class tag, field number).
using FieldKey = std::pair<uint32_t, int>;

class FieldMap {
public:
    using key_type = FieldKey;
    using mapped_type = Field;
    using value_type = std::pair<const FieldKey, Field>;

    template <class Entry>
    class Iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = std::remove_const_t<Entry>;
        using difference_type = std::ptrdiff_t;
        using pointer = Entry*;
        using reference = Entry&;

        Iterator() = default;
        explicit Iterator(FieldMap::value_type* const* slot) : slot_(slot) {}
        template <class Other, class = std::enable_if_t<std::is_const_v<Entry> && !std::is_const_v<Other>>>
        Iterator(const Iterator<Other>& other) : slot_(other.slot()) {}

        reference operator*() const { return **slot_; }
        pointer operator->() const { return *slot_; }
        Iterator& operator++() {
            ++slot_;
            return *this;
        }
        Iterator operator++(int) { return Iterator(slot_++); }
        Iterator& operator--() {
            --slot_;
            return *this;
        }
        Iterator operator--(int) { return Iterator(slot_--); }
        bool operator==(const Iterator& other) const { return slot_ == other.slot_; }
        bool operator!=(const Iterator& other) const { return slot_ != other.slot_; }
        FieldMap::value_type* const* slot() const { return slot_; }

    private:
        FieldMap::value_type* const* slot_ = nullptr;
    };
    using iterator = Iterator<value_type>;
    using const_iterator = Iterator<const value_type>;

    FieldMap() noexcept = default;
    FieldMap(const FieldMap& other);
    FieldMap& operator=(const FieldMap& other);
    FieldMap(FieldMap&& other) noexcept { take(other); }
    FieldMap& operator=(FieldMap&& other) noexcept;
    ~FieldMap() { release(); }

    iterator begin() { return iterator(slots_); }
    iterator end() { return iterator(slots_ + size_); }
    const_iterator begin() const { return const_iterator(slots_); }
    const_iterator end() const { return const_iterator(slots_ + size_); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    iterator find(const FieldKey& key) { return iterator(slots_ + position(order(key), true)); }
    const_iterator find(const FieldKey& key) const { return const_iterator(slots_ + position(order(key), true)); }
    // The field of key, made empty when absent; second tells whether it was made.
    std::pair<iterator, bool> try_emplace(const FieldKey& key);
    // Removes the field of key; gives how many were removed (0 or 1).
    size_t erase(const FieldKey& key);
    void clear() noexcept;

private:
    static constexpr uint32_t kInline = 4;

    // Keys as one number in the same order as the pair (the field number compared signed).
    static uint64_t order(const FieldKey& key) {
        return (uint64_t(key.first) << 32) | (uint32_t(key.second) ^ 0x80000000u);
    }
    static uint64_t order(const value_type* node) { return order(node->first); }
    // The first slot whose key is not below key; with exact, size_ unless that key is there.
    size_t position(uint64_t key, bool exact) const;
    iterator insertAt(size_t at, const FieldKey& key);
    void grow();
    void take(FieldMap& other) noexcept;
    void release() noexcept;

    value_type** slots_ = inline_;
    uint32_t size_ = 0;
    uint32_t capacity_ = kInline;
    value_type* inline_[kInline] = {};
};

inline size_t FieldMap::position(uint64_t key, bool exact) const {
    size_t low = 0, high = size_;
    while (low < high) {
        size_t mid = (low + high) / 2;
        if (order(slots_[mid]) < key)
            low = mid + 1;
        else
            high = mid;
    }
    if (exact && (low == size_ || order(slots_[low]) != key)) return size_;
    return low;
}

inline std::pair<FieldMap::iterator, bool> FieldMap::try_emplace(const FieldKey& key) {
    uint64_t wanted = order(key);
    // Fields mostly come in key order: past the last one is a plain append.
    if (size_ == 0 || order(slots_[size_ - 1]) < wanted) {
        if (size_ == capacity_) grow();
        slots_[size_] = new (allocateBlock(sizeof(value_type)))
            value_type(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
        return {iterator(slots_ + size_++), true};
    }
    size_t at = position(wanted, false);
    if (order(slots_[at]) == wanted) return {iterator(slots_ + at), false};
    return {insertAt(at, key), true};
}

} // namespace kzdetail
