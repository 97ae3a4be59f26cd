/*
 * Recognizes frames at the start of a byte buffer and writes their headers. parseFrame judges a
 * header as soon as its 16 bytes are there, so a bad frame is refused before its body is waited
 * for, and it copies nothing. Writers either append a header whose body length they know, or
 * reserve room for one and patch it when the body is complete.
 */
#include "net/WireFrame.h"

namespace rywire {

const char* frameKindName(FrameKind kind) {
    switch (kind) {
    case FrameKind::Attach: return "attach";
    case FrameKind::AttachReply: return "attach reply";
    case FrameKind::Binary: return "binary message";
    case FrameKind::Xml: return "XML message";
    case FrameKind::Control: return "session control";
    case FrameKind::FileBegin: return "file begin";
    case FrameKind::FileData: return "file data";
    case FrameKind::FileEnd: return "file end";
    case FrameKind::FileAck: return "file acknowledgment";
    }
    return "unknown";
}

uint32_t maxFrameBody(FrameKind kind) {
    switch (kind) {
    case FrameKind::Attach: return 1u << 20;
    case FrameKind::AttachReply: return 64u << 10;
    case FrameKind::Binary:
    case FrameKind::Xml: return kMaxFrameBody;
    case FrameKind::Control: return 1024;
    case FrameKind::FileBegin: return 8u << 10;
    case FrameKind::FileData: return kFileChunkBytes;
    case FrameKind::FileEnd: return 64;
    case FrameKind::FileAck: return 8u << 10;
    }
    // parseFrame takes 0 as the sign of an unknown kind, so a new kind needs a cap above 0 here or
    // its frames are refused.
    return 0;
}

FrameParse parseFrame(const uint8_t* data, size_t size, FrameView& view, size_t& frameBytes, const char*& why,
                      const FrameKind* only) {
    frameBytes = 0;
    if (size < kFrameHeaderBytes) return FrameParse::NeedMore;
    if (loadBE32(data) != kFrameMagic) {
        why = "bad frame magic";
        return FrameParse::Bad;
    }
    auto kind = static_cast<FrameKind>(loadBE32(data + 4));
    uint32_t length = loadBE32(data + 12);
    uint32_t cap = maxFrameBody(kind);
    if (cap == 0) {
        why = "unknown frame kind";
        return FrameParse::Bad;
    }
    if (only && kind != *only) {
        why = "a frame of another kind than the one due";
        return FrameParse::Bad;
    }
    if (length > cap) {
        why = "frame body over its limit";
        return FrameParse::Bad;
    }
    // With length capped at 64 MiB the sum cannot overflow 32 bits. It is set before the size test
    // because a caller told NeedMore learns from it how much to wait for.
    frameBytes = kFrameHeaderBytes + length;
    if (size < frameBytes) return FrameParse::NeedMore;
    view.kind = kind;
    view.id = loadBE32(data + 8);
    view.body = data + kFrameHeaderBytes;
    view.length = length;
    return FrameParse::Frame;
}

void appendFrameHeader(ByteBuffer& out, FrameKind kind, uint32_t id, uint32_t length) {
    uint8_t* at = out.extend(kFrameHeaderBytes);
    storeBE32(at, kFrameMagic);
    storeBE32(at + 4, static_cast<uint32_t>(kind));
    storeBE32(at + 8, id);
    storeBE32(at + 12, length);
}

void patchFrameHeader(ByteBuffer& out, size_t headerAt, FrameKind kind, uint32_t id, size_t trailing) {
    uint8_t* at = out.data() + headerAt;
    storeBE32(at, kFrameMagic);
    storeBE32(at + 4, static_cast<uint32_t>(kind));
    storeBE32(at + 8, id);
    // With the header at 0, 116 bytes in out and 1000 trailing, the length is 116 - 16 + 1000 =
    // 1100.
    storeBE32(at + 12, uint32_t(out.size() - headerAt - kFrameHeaderBytes + trailing));
}

} // namespace rywire
