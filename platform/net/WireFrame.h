// Frames of a session: every frame is a 16-byte header (magic, kind, id, body length; all
// big-endian) and its body. The id is the binary message id, the XML class tag or the session
// control id; 0 for the other kinds. Body lengths are capped per kind.
#pragma once

#include "net/XdrStream.h"

#include <cstddef>
#include <cstdint>

namespace rywire {

constexpr uint32_t kFrameMagic = 0x52595331;   // "RYS1"
constexpr size_t kFrameHeaderBytes = 16;
constexpr uint32_t kMaxFrameBody = 64u << 20;
constexpr uint32_t kFileChunkBytes = 64u << 10;

enum class FrameKind : uint32_t {
    Attach = 1,
    AttachReply = 2,
    Binary = 3,
    Xml = 4,
    Control = 5,
    FileBegin = 6,
    FileData = 7,
    FileEnd = 8,
    FileAck = 9,
};

const char* frameKindName(FrameKind kind);
// Largest body a frame of the kind may carry; 0 for an unknown kind.
uint32_t maxFrameBody(FrameKind kind);

struct FrameView {
    FrameKind kind = FrameKind::Binary;
    uint32_t id = 0;
    const uint8_t* body = nullptr;
    uint32_t length = 0;
};

enum class FrameParse { Frame, NeedMore, Bad };

// Looks at the bytes at hand. Frame: `view` points into `data` and `frameBytes` is the whole
// frame's size. NeedMore: `frameBytes` is how many bytes the frame needs in all (0 while the
// header is incomplete). Bad: `why` says what is wrong. `only`, when given, is the one kind due:
// a frame of another kind is bad at its header, before any of its body is waited for.
FrameParse parseFrame(const uint8_t* data, size_t size, FrameView& view, size_t& frameBytes, const char*& why,
                      const FrameKind* only = nullptr);

// Appends a frame header; the body follows from the caller.
void appendFrameHeader(ByteBuffer& out, FrameKind kind, uint32_t id, uint32_t length);
// Fills the header at `headerAt` of `out` once the body length is known: the bytes after the
// header, and `trailing` more that are sent after them from elsewhere.
void patchFrameHeader(ByteBuffer& out, size_t headerAt, FrameKind kind, uint32_t id, size_t trailing = 0);

} // namespace rywire
