// Big-endian (XDR) writing into a growable byte buffer and bounded reading from bytes.
// Strings and opaque data are a 32-bit length, the bytes, and zero padding to 4 bytes.
#pragma once

#include "base/HugePages.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace rywire {

// A growable byte buffer that does not clear what it grows (frames are rebuilt per send).
class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer() { rymem::freeBlock(data_, capacity_); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    void clear() { size_ = 0; }
    void resize(size_t n) {
        reserve(n);
        size_ = n;
    }
    // Room for n more bytes at the end; the size grows by n.
    uint8_t* extend(size_t n) {
        reserve(size_ + n);
        uint8_t* at = data_ + size_;
        size_ += n;
        return at;
    }
    void reserve(size_t n) {
        if (n <= capacity_) return;
        size_t grown = capacity_ ? capacity_ * 2 : 4096;
        if (grown < n) grown = n;
        void* moved = rymem::resizeBlock(data_, capacity_, grown);
        if (!moved) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(moved);
        capacity_ = grown;
    }
    // Drops the first n bytes.
    void consume(size_t n) {
        if (n >= size_) {
            size_ = 0;
            return;
        }
        std::memmove(data_, data_ + n, size_ - n);
        size_ -= n;
    }
    // Frees the memory when it grew beyond `keep` (after one large message).
    void shrinkTo(size_t keep) {
        if (capacity_ <= keep || size_ > keep) return;
        void* moved = rymem::resizeBlock(data_, capacity_, keep);
        if (!moved && keep != 0) return; // out of memory: the block stays as it was
        data_ = static_cast<uint8_t*>(moved);
        capacity_ = keep;
    }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

inline void storeBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void storeBE64(uint8_t* p, uint64_t v) {
    storeBE32(p, uint32_t(v >> 32));
    storeBE32(p + 4, uint32_t(v));
}
inline uint32_t loadBE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t loadBE64(const uint8_t* p) { return (uint64_t(loadBE32(p)) << 32) | loadBE32(p + 4); }

inline constexpr size_t xdrPad(size_t n) { return (4 - (n & 3)) & 3; }

class XdrWriter {
public:
    explicit XdrWriter(ByteBuffer& out) : out_(out) {}
    void u32(uint32_t v) { storeBE32(out_.extend(4), v); }
    void u64(uint64_t v) { storeBE64(out_.extend(8), v); }
    void opaque(const void* bytes, size_t n) {
        uint8_t* at = out_.extend(4 + n + xdrPad(n));
        storeBE32(at, uint32_t(n));
        if (n) std::memcpy(at + 4, bytes, n);
        std::memset(at + 4 + n, 0, xdrPad(n));
    }
    void string(const std::string& s) { opaque(s.data(), s.size()); }
    void string(const char* s) { opaque(s, s ? std::strlen(s) : 0); }

private:
    ByteBuffer& out_;
};

// Reads within [data, data + size); every read says whether the bytes were there.
class XdrReader {
public:
    XdrReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    size_t remaining() const { return size_t(end_ - p_); }
    // The next n bytes, or null when fewer are left.
    const uint8_t* take(size_t n) {
        if (remaining() < n) return nullptr;
        const uint8_t* at = p_;
        p_ += n;
        return at;
    }
    bool u32(uint32_t& v) {
        if (remaining() < 4) return false;
        v = loadBE32(p_);
        p_ += 4;
        return true;
    }
    bool u64(uint64_t& v) {
        if (remaining() < 8) return false;
        v = loadBE64(p_);
        p_ += 8;
        return true;
    }
    // An opaque body of at most maxBytes; `bytes` points into the input.
    bool opaque(const uint8_t*& bytes, uint32_t& n, uint32_t maxBytes) {
        if (!u32(n) || n > maxBytes) return false;
        size_t whole = size_t(n) + xdrPad(n);
        if (remaining() < whole) return false;
        bytes = p_;
        p_ += whole;
        return true;
    }
    bool string(std::string& s, uint32_t maxBytes) {
        const uint8_t* bytes = nullptr;
        uint32_t n = 0;
        if (!opaque(bytes, n, maxBytes)) return false;
        s.assign(reinterpret_cast<const char*>(bytes), n);
        return true;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

} // namespace rywire
