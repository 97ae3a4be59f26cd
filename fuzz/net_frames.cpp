// Fuzz target of the session's frame reader and the binary record decoder together: the input
// is a byte stream of frames as a peer would send it. Each binary or control frame is decoded
// by the schema of its id (an unknown id picks a schema by number, so random bodies reach every
// decoder), re-encoded, and decoded again: the second encoding must equal the first.
#include "net/SessionMessages.h"
#include "net/WireFrame.h"
#include "net/WireSchema.h"
#include "net/rysDatabuf_v2.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void decodeBinary(const rywire::FrameView& frame) {
    const rywire::MessageSchema* schema = rywire::findMessage(frame.id);
    if (!schema) {
        size_t count = 0;
        const rywire::MessageSchema* all = rywire::allMessages(count);
        schema = &all[frame.id % count];
    }
    if (!schema->record) return;
    static std::vector<uint8_t> record(65536), again(65536);
    rysDatabuf_v2 buffer;
    buffer.setExternalBuffer(record.data(), record.size());
    if (rywire::decodeRecord(*schema->record, frame.body, frame.length, record.data(), record.size(), buffer.arena())
            .IsError())
        return;
    rywire::ByteBuffer first, second;
    if (rywire::encodeRecord(*schema->record, record.data(), record.size(), first).IsError()) abort();
    rywire::WireArena arena;
    if (rywire::decodeRecord(*schema->record, first.data(), first.size(), again.data(), again.size(), arena).IsError())
        abort();
    if (rywire::encodeRecord(*schema->record, again.data(), again.size(), second).IsError()) abort();
    if (first.size() != second.size() || std::memcmp(first.data(), second.data(), first.size()) != 0) abort();
    buffer.releaseReceived();
}

void decodeSessionBody(const rywire::FrameView& frame) {
    switch (frame.kind) {
    case rywire::FrameKind::Attach: {
        rywire::AttachRequest m;
        rywire::decode(frame.body, frame.length, m);
        break;
    }
    case rywire::FrameKind::AttachReply: {
        rywire::AttachReply m;
        rywire::decode(frame.body, frame.length, m);
        break;
    }
    case rywire::FrameKind::FileBegin: {
        rywire::FileBegin m;
        rywire::decode(frame.body, frame.length, m);
        break;
    }
    case rywire::FrameKind::FileAck: {
        rywire::FileAck m;
        rywire::decode(frame.body, frame.length, m);
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        rywire::FrameView frame;
        size_t need = 0;
        const char* why = "";
        if (rywire::parseFrame(data + at, size - at, frame, need, why) != rywire::FrameParse::Frame) break;
        if (frame.kind == rywire::FrameKind::Binary || frame.kind == rywire::FrameKind::Control)
            decodeBinary(frame);
        else
            decodeSessionBody(frame);
        at += need;
    }
    return 0;
}
