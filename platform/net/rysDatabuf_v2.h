// The data buffer of one binary message. A sender lays it over its own record with
// setExternalBuffer (nothing is copied); a receiver lays it over the record to decode into, or
// lets the buffer hold one of its own. The texts and arrays of a received record live in the
// buffer until FreeReceivedMessage (or the buffer's end); an external record stays the caller's.
#pragma once

#include "base/CAutoMemory.h"
#include "net/WireArena.h"

#include <cstdint>
#include <memory>

class rysDatabuf_v2 {
public:
    rysDatabuf_v2() = default;
    ~rysDatabuf_v2() = default;
    rysDatabuf_v2(const rysDatabuf_v2&) = delete;
    rysDatabuf_v2& operator=(const rysDatabuf_v2&) = delete;

    // Points the buffer at the caller's record of `size` bytes.
    void setExternalBuffer(void* record, uint64_t size) { m_data.Attach(static_cast<char*>(record), size); }
    // Makes an owned, zeroed record of `size` bytes.
    void allocateBuffer(uint64_t size) { m_data.Allocate(size); }

    void* getBuffer() { return m_data.Ptr(); }
    const void* getBuffer() const { return m_data.Ptr_const(); }
    uint64_t getSize() const { return m_data.Size(); }
    // Whether the record is the buffer's own (not laid over the caller's memory).
    bool ownsData() const { return m_data.IsOwner(); }
    // The message id the buffer last received, 0 when none.
    uint32_t getReceivedId() const { return m_receivedId; }

    // Memory of a received record's texts and arrays.
    rywire::WireArena& arena() {
        if (!m_arena) m_arena = std::make_unique<rywire::WireArena>();
        return *m_arena;
    }
    void setReceivedId(uint32_t id) { m_receivedId = id; }
    // Releases what the last receive allocated; the record itself is not touched.
    void releaseReceived() {
        if (m_arena) m_arena->reset();
        m_receivedId = 0;
    }

private:
    uint32_t m_receivedId = 0;
    CAutoMemory<char> m_data;
    std::unique_ptr<rywire::WireArena> m_arena;
};
