/*
 * Converts the session's message bodies to XDR and back. Each decode reads the fields in the order
 * its encode wrote them, so the two must change together. A decode stops at the first field that
 * is short or too long and also refuses leftover bytes. By then it may have filled some fields, so
 * a message whose decode returned false must not be used.
 */
#include "net/SessionMessages.h"

namespace rywire {

const char* attachKindName(AttachKind kind) {
    switch (kind) {
    case AttachKind::RemoteLibrary: return "remote library";
    case AttachKind::RemoteService: return "remote service";
    case AttachKind::RemoteCommand: return "remote command";
    case AttachKind::RemotePort: return "remote port";
    case AttachKind::OnDemandService: return "on-demand service";
    case AttachKind::FileCopy: return "file copy";
    }
    // Reached by a number outside the enumeration, such as 9 cast to AttachKind.
    return "unknown";
}

// The kind goes first because it decides which fields follow the requester. A RemotePort request
// from "ab" takes 20 bytes: 4 for the kind, 4 for the length, 2 of text, 2 of padding and 4 for
// each port.
void encode(const AttachRequest& m, ByteBuffer& out) {
    XdrWriter w(out);
    w.u32(static_cast<uint32_t>(m.kind));
    w.string(m.requester);
    switch (m.kind) {
    case AttachKind::RemoteLibrary:
    case AttachKind::RemoteCommand:
        w.string(m.name);
        w.string(m.second);
        break;
    case AttachKind::RemoteService:
        w.string(m.name);
        break;
    case AttachKind::RemotePort:
        w.u32(m.port1);
        w.u32(m.port2);
        break;
    case AttachKind::OnDemandService:
        w.string(m.name);
        w.u32(static_cast<uint32_t>(m.mode));
        w.string(m.second);
        break;
    case AttachKind::FileCopy:
        break;
    }
}

bool decode(const uint8_t* data, size_t size, AttachRequest& m) {
    XdrReader r(data, size);
    uint32_t kind;
    if (!r.u32(kind) || !r.string(m.requester, kMaxSessionText)) return false;
    // The number may match no enumerator; the default case below refuses it.
    m.kind = static_cast<AttachKind>(kind);
    bool ok = true;
    switch (m.kind) {
    case AttachKind::RemoteLibrary:
        ok = r.string(m.name, kMaxSessionText) && r.string(m.second, kMaxSessionText);
        break;
    case AttachKind::RemoteCommand:
        // Encoding treats commands and libraries alike, but here they part for their limits: a
        // command's name may have 1048576 bytes, a library's 65536.
        ok = r.string(m.name, kMaxCommandText) && r.string(m.second, kMaxSessionText);
        break;
    case AttachKind::RemoteService:
        ok = r.string(m.name, kMaxSessionText);
        break;
    case AttachKind::RemotePort:
        ok = r.u32(m.port1) && r.u32(m.port2);
        break;
    case AttachKind::OnDemandService: {
        uint32_t mode = 0;
        ok = r.string(m.name, kMaxSessionText) && r.u32(mode) && r.string(m.second, kMaxCommandText);
        // Checked before the caller can see success, so an accepted request holds Launch or Join
        // and no other mode.
        ok = ok && (mode == 1 || mode == 2);
        m.mode = static_cast<OnDemandMode>(mode);
        break;
    }
    case AttachKind::FileCopy:
        break;
    default:
        return false;
    }
    return ok && r.remaining() == 0;
}

void encode(const AttachReply& m, ByteBuffer& out) {
    XdrWriter w(out);
    // The signed status travels as its 32-bit pattern: -1 goes out as 0xFFFFFFFF and the cast in
    // decode makes it -1 again.
    w.u32(static_cast<uint32_t>(m.status));
    w.u32(m.protocolVersion);
    w.string(m.errorText);
    w.u32(m.servicePack);
}

bool decode(const uint8_t* data, size_t size, AttachReply& m) {
    XdrReader r(data, size);
    uint32_t status = 0;
    bool ok = r.u32(status) && r.u32(m.protocolVersion) && r.string(m.errorText, kMaxSessionText) &&
              r.u32(m.servicePack);
    m.status = static_cast<int32_t>(status);
    return ok && r.remaining() == 0;
}

void encode(const FileBegin& m, ByteBuffer& out) {
    XdrWriter w(out);
    w.string(m.fileName);
    w.string(m.remoteFolder);
    w.string(m.extraName);
    w.u32(m.word1);
    w.u32(m.word2);
    w.u32(m.transferFlags);
    w.u32(m.extraValue);
    // Written as 64 bits, so sizes of 4 GiB and more fit.
    w.u64(m.size);
}

bool decode(const uint8_t* data, size_t size, FileBegin& m) {
    XdrReader r(data, size);
    // The && chain fixes the reading order. A name of 1023 bytes passes, and one of 1024 ends the
    // chain with false.
    bool ok = r.string(m.fileName, kMaxFileNameText) && r.string(m.remoteFolder, kMaxFileNameText) &&
              r.string(m.extraName, kMaxFileNameText) && r.u32(m.word1) && r.u32(m.word2) &&
              r.u32(m.transferFlags) && r.u32(m.extraValue) && r.u64(m.size);
    return ok && r.remaining() == 0;
}

void encode(const FileAck& m, ByteBuffer& out) {
    XdrWriter w(out);
    w.u32(static_cast<uint32_t>(m.status));
    w.string(m.errorText);
}

bool decode(const uint8_t* data, size_t size, FileAck& m) {
    XdrReader r(data, size);
    uint32_t status = 0;
    bool ok = r.u32(status) && r.string(m.errorText, kMaxSessionText);
    // Assigned even after a failed read, which is why the local starts at 0.
    m.status = static_cast<int32_t>(status);
    return ok && r.remaining() == 0;
}

} // namespace rywire
