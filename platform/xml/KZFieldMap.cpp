// The field map of a message: nodes and the ordered index over them.
#include "xml/KZFieldMap.h"

#include "xml/KZMessageBase.h"

#include <cstring>
#include <new>
#include <type_traits>

namespace kzdetail {

namespace {

using Node = FieldMap::value_type;

Node* newNode(const FieldKey& key) {
    void* block = allocateBlock(sizeof(Node));
    return new (block) Node(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
}

Node* copyNode(const Node& other) {
    void* block = allocateBlock(sizeof(Node));
    try {
        return new (block) Node(other);
    } catch (...) {
        releaseBlock(block, sizeof(Node));
        throw;
    }
}

void deleteNode(Node* node) noexcept {
    node->~Node();
    releaseBlock(node, sizeof(Node));
}

// Most fields of a large message are integers, whose node needs no destructor run: its memory
// goes back as it is.
void dropNode(Node* node) noexcept {
    static_assert(std::is_trivially_destructible_v<std::variant_alternative_t<0, Value>>);
    if (node->second.value.index() == 0) {
        releaseBlock(node, sizeof(Node));
        return;
    }
    deleteNode(node);
}

} // namespace

// Here rather than beside the copy, so that the map's deletes inline it.
Field::~Field() = default;

FieldMap::FieldMap(const FieldMap& other) {
    try {
        while (capacity_ < other.size_) grow();
        for (; size_ < other.size_; ++size_) slots_[size_] = copyNode(*other.slots_[size_]);
    } catch (...) {
        release();
        throw;
    }
}

FieldMap& FieldMap::operator=(const FieldMap& other) {
    if (this != &other) {
        FieldMap copy(other);
        *this = std::move(copy);
    }
    return *this;
}

FieldMap& FieldMap::operator=(FieldMap&& other) noexcept {
    if (this != &other) {
        release();
        take(other);
    }
    return *this;
}

// Moves the index of other here (the nodes stay where they are) and leaves other empty.
void FieldMap::take(FieldMap& other) noexcept {
    size_ = other.size_;
    if (other.slots_ == other.inline_) {
        slots_ = inline_;
        capacity_ = kInline;
        std::memcpy(inline_, other.inline_, sizeof inline_);
    } else {
        slots_ = other.slots_;
        capacity_ = other.capacity_;
    }
    other.slots_ = other.inline_;
    other.size_ = 0;
    other.capacity_ = kInline;
}

void FieldMap::release() noexcept {
    clear();
    if (slots_ != inline_) releaseBlock(slots_, capacity_ * sizeof(Node*));
    slots_ = inline_;
    capacity_ = kInline;
}

void FieldMap::clear() noexcept {
    uint32_t count = size_;
    size_ = 0;
    for (uint32_t i = 0; i < count; ++i) dropNode(slots_[i]);
}

void FieldMap::grow() {
    uint32_t capacity = capacity_ * 2;
    auto** slots = static_cast<Node**>(allocateBlock(capacity * sizeof(Node*)));
    std::memcpy(slots, slots_, size_ * sizeof(Node*));
    if (slots_ != inline_) releaseBlock(slots_, capacity_ * sizeof(Node*));
    slots_ = slots;
    capacity_ = capacity;
}

FieldMap::iterator FieldMap::insertAt(size_t at, const FieldKey& key) {
    if (size_ == capacity_) grow();
    Node* node = newNode(key);
    if (at < size_) std::memmove(slots_ + at + 1, slots_ + at, (size_ - at) * sizeof(Node*));
    slots_[at] = node;
    ++size_;
    return iterator(slots_ + at);
}

size_t FieldMap::erase(const FieldKey& key) {
    size_t at = position(order(key), true);
    if (at == size_) return 0;
    Node* node = slots_[at];
    std::memmove(slots_ + at, slots_ + at + 1, (size_ - at - 1) * sizeof(Node*));
    --size_;
    deleteNode(node);
    return 1;
}

} // namespace kzdetail
