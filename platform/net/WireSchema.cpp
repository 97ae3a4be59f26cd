#include "net/WireSchema.h"

#include <cerrno>
#include <cstring>

namespace rywire {

namespace {

uint64_t loadCount(const uint8_t* record, const FieldSpec& f) {
    if (f.countWidth == 8) {
        uint64_t v;
        std::memcpy(&v, record + f.countOffset, 8);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, record + f.countOffset, 4);
    return v;
}

template <typename T>
T loadAt(const uint8_t* record, uint32_t offset) {
    T v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}

template <typename T>
void storeAt(uint8_t* record, uint32_t offset, T v) {
    std::memcpy(record + offset, &v, sizeof v);
}

COzError sendError(const RecordSchema& schema, const FieldSpec& f, const char* what) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, EMSGSIZE, "cannot encode %s: field at offset %u %s", schema.name,
                                   f.offset, what);
}

COzError encodeInto(const RecordSchema& schema, const uint8_t* rec, XdrWriter& w) {
    for (uint32_t i = 0; i < schema.fieldCount; ++i) {
        const FieldSpec& f = schema.fields[i];
        switch (f.kind) {
        case FieldKind::U32:
            w.u32(loadAt<uint32_t>(rec, f.offset));
            break;
        case FieldKind::U64:
            w.u64(loadAt<uint64_t>(rec, f.offset));
            break;
        case FieldKind::Text: {
            const char* text = loadAt<const char*>(rec, f.offset);
            if (!text) {
                w.u32(0);
                break;
            }
            size_t n = strnlen(text, size_t(kMaxTextBytes) + 1);
            if (n > kMaxTextBytes) return sendError(schema, f, "holds a text over 1 MiB");
            w.u32(1);
            w.opaque(text, n);
            break;
        }
        case FieldKind::Array: {
            uint64_t n = loadCount(rec, f);
            const uint8_t* elements = loadAt<const uint8_t*>(rec, f.offset);
            if (n > f.maxCount) return sendError(schema, f, "counts too many elements");
            if (n && !elements) return sendError(schema, f, "counts elements behind a null pointer");
            for (uint64_t k = 0; k < n; ++k) {
                COzError err = encodeInto(*f.element, elements + k * f.element->size, w);
                if (err.IsError()) return err;
            }
            break;
        }
        case FieldKind::OpaquePtr:
        case FieldKind::OpaqueInline: {
            uint64_t n = loadCount(rec, f);
            if (n > f.maxCount) return sendError(schema, f, "has a byte count over its room");
            const uint8_t* bytes =
                f.kind == FieldKind::OpaqueInline ? rec + f.offset : loadAt<const uint8_t*>(rec, f.offset);
            if (n && !bytes) return sendError(schema, f, "counts bytes behind a null pointer");
            w.opaque(bytes, size_t(n));
            break;
        }
        }
    }
    return COzError::Success();
}

class Decoder {
public:
    Decoder(XdrReader& in, WireArena& arena) : in_(in), arena_(arena) {}

    // Fills one record whose memory is already zeroed.
    bool record(const RecordSchema& schema, uint8_t* rec) {
        for (uint32_t i = 0; i < schema.fieldCount; ++i)
            if (!field(schema, schema.fields[i], rec)) return false;
        return true;
    }
    const char* why = "malformed";

private:
    bool fail(const char* text) {
        why = text;
        return false;
    }

    bool field(const RecordSchema& schema, const FieldSpec& f, uint8_t* rec) {
        switch (f.kind) {
        case FieldKind::U32: {
            uint32_t v;
            if (!in_.u32(v)) return fail("truncated");
            storeAt(rec, f.offset, v);
            return true;
        }
        case FieldKind::U64: {
            uint64_t v;
            if (!in_.u64(v)) return fail("truncated");
            storeAt(rec, f.offset, v);
            return true;
        }
        case FieldKind::Text: {
            uint32_t present;
            if (!in_.u32(present)) return fail("truncated");
            if (present == 0) return true;
            if (present != 1) return fail("bad text flag");
            const uint8_t* bytes;
            uint32_t n;
            if (!in_.opaque(bytes, n, kMaxTextBytes)) return fail("text too long or truncated");
            auto* text = static_cast<char*>(arena_.alloc(size_t(n) + 1));
            if (!text) return fail("message too large");
            std::memcpy(text, bytes, n);
            text[n] = '\0';
            storeAt(rec, f.offset, text);
            return true;
        }
        case FieldKind::Array: {
            uint64_t n = loadCount(rec, f);
            if (n == 0) return true;
            if (n > f.maxCount) return fail("too many elements");
            // Every element takes wire bytes: a count beyond what arrived is a lie.
            size_t unit = minWireBytes(*f.element);
            if (n > in_.remaining() / (unit ? unit : 1)) return fail("element count beyond the message");
            auto* elements = static_cast<uint8_t*>(arena_.allocZeroed(size_t(n) * f.element->size));
            if (!elements) return fail("message too large");
            storeAt(rec, f.offset, elements);
            for (uint64_t k = 0; k < n; ++k)
                if (!record(*f.element, elements + k * f.element->size)) return false;
            return true;
        }
        case FieldKind::OpaquePtr:
        case FieldKind::OpaqueInline: {
            uint64_t count = loadCount(rec, f);
            const uint8_t* bytes;
            uint32_t n;
            if (!in_.opaque(bytes, n, f.maxCount)) return fail("byte block too long or truncated");
            if (n != count) return fail("byte block disagrees with its length field");
            if (f.kind == FieldKind::OpaqueInline) {
                std::memcpy(rec + f.offset, bytes, n);
                return true;
            }
            if (n == 0) return true;
            void* copy = arena_.alloc(n);
            if (!copy) return fail("message too large");
            std::memcpy(copy, bytes, n);
            storeAt(rec, f.offset, copy);
            return true;
        }
        }
        return fail("unknown field kind");
    }

    XdrReader& in_;
    WireArena& arena_;
};

} // namespace

size_t minWireBytes(const RecordSchema& schema) {
    size_t n = 0;
    for (uint32_t i = 0; i < schema.fieldCount; ++i) {
        switch (schema.fields[i].kind) {
        case FieldKind::U64: n += 8; break;
        case FieldKind::Array: break;
        default: n += 4; break;
        }
    }
    return n;
}

COzError encodeRecord(const RecordSchema& schema, const void* record, size_t recordSize, ByteBuffer& out) {
    if (!record || recordSize < schema.size)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "record of %zu bytes handed for %s of %u bytes", recordSize,
                                       schema.name, schema.size);
    size_t start = out.size();
    XdrWriter w(out);
    COzError err = encodeInto(schema, static_cast<const uint8_t*>(record), w);
    if (err.IsError()) out.resize(start);
    return err;
}

COzError decodeRecord(const RecordSchema& schema, const uint8_t* bytes, size_t size, void* record,
                      size_t recordSize, WireArena& arena) {
    if (!record || recordSize < schema.size)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EMSGSIZE, "receive buffer of %zu bytes too small for %s of %u bytes",
                                       recordSize, schema.name, schema.size);
    auto* rec = static_cast<uint8_t*>(record);
    std::memset(rec, 0, schema.size);
    arena.setBudget(kMaxDecodedBytes);
    XdrReader in(bytes, size);
    Decoder decoder(in, arena);
    bool ok = decoder.record(schema, rec);
    if (ok && in.remaining() != 0) {
        ok = false;
        decoder.why = "trailing bytes";
    }
    if (ok) return COzError::Success();
    std::memset(rec, 0, schema.size);
    arena.reset();
    return FXErrorUtil::ErrorErrNo(FX_HERE, EBADMSG, "bad %s from peer: %s", schema.name, decoder.why);
}

} // namespace rywire
