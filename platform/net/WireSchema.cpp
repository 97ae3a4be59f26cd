/*
 * Translates between plain C records in host order and their XDR bytes, driven by field tables
 * instead of code per message. A RecordSchema is compiled once into a Plan, which encodeInto and
 * Decoder then walk step by step, recursing for array elements. Encoding appends to the caller's
 * buffer; decoding fills the caller's record and puts texts, arrays and byte blocks in the
 * WireArena, so a decoded record is valid only as long as the arena is not reset. On failure both
 * entry points undo their partial output.
 */
#include "net/WireSchema.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace rywire {

namespace {

// A schema compiled for speed: neighbouring integer fields of one width become one run that
// is checked and copied in a single step.
struct Plan;
// One action of a plan: a run of integers, or a single field of another kind, whose run is 1 and
// not used.
struct Step {
    FieldKind kind;
    uint32_t offset;
    uint32_t run;             // integer runs: number of fields
    const FieldSpec* field;
    const Plan* element;      // arrays
};
struct Plan {
    const RecordSchema* schema = nullptr;
    std::vector<Step> steps;
    // Fewest wire bytes one record can take; the decoder uses it to refuse impossible element
    // counts.
    size_t minWire = 0;
};

uint32_t widthOf(FieldKind kind) { return kind == FieldKind::U64 ? 8 : 4; }

class PlanBook {
public:
    // Plans for the whole message table are built up front, so that lookups in plans_ need no lock
    // afterwards.
    PlanBook() {
        size_t count = 0;
        const MessageSchema* all = allMessages(count);
        for (size_t i = 0; i < count; ++i)
            if (all[i].record) build(*all[i].record);
    }
    // The book of the table is complete after construction and only read; a schema from outside
    // the table gets a plan in a book of its own, under a lock.
    const Plan& of(const RecordSchema& schema) {
        auto it = plans_.find(&schema);
        if (it != plans_.end()) return it->second;
        std::lock_guard<std::mutex> lock(mutex_);
        // The reference outlives the lock: entries are not erased, later inserts do not move them,
        // and nested plans are finished before the lock is released.
        return build(schema, extra_);
    }

private:
    using Book = std::unordered_map<const RecordSchema*, Plan>;
    const Plan& build(const RecordSchema& schema) { return build(schema, plans_); }
    const Plan& build(const RecordSchema& schema, Book& book) {
        auto found = book.find(&schema);
        if (found != book.end()) return found->second;
        // The entry exists before its steps are filled, so a schema that reaches itself through an
        // array finds it above instead of recursing without end.
        Plan& plan = book[&schema];   // nodes never move, so element plans may point at it
        plan.schema = &schema;
        plan.minWire = minWireBytes(schema);
        for (uint32_t i = 0; i < schema.fieldCount; ++i) {
            const FieldSpec& f = schema.fields[i];
            bool integer = f.kind == FieldKind::U32 || f.kind == FieldKind::U64;
            if (integer && !plan.steps.empty()) {
                Step& last = plan.steps.back();
                // Fields merge only when they touch in the record and follow each other in the
                // schema. U32 fields at offsets 0, 4 and 8 become one run of 3; a U32 at 16 after
                // them starts a new step, since 0 + 3 * 4 is 12.
                if (last.kind == f.kind && last.offset + last.run * widthOf(f.kind) == f.offset) {
                    ++last.run;
                    continue;
                }
            }
            plan.steps.push_back(Step{f.kind, f.offset, 1, &f, f.element ? &build(*f.element, book) : nullptr});
        }
        return plan;
    }

    Book plans_;
    Book extra_;
    std::mutex mutex_;
};

const Plan& planOf(const RecordSchema& schema) {
    // Built on first use; the language lets one thread construct it while others wait.
    static PlanBook book;
    return book.of(schema);
}

uint64_t loadCount(const uint8_t* record, const FieldSpec& f) {
    // The count is an integer field of the same record, 4 or 8 bytes wide, already in host order.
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

// Runs of 32- or 64-bit words between a record (host order) and the wire (big-endian).
template <typename T>
void encodeRun(const uint8_t* from, uint32_t run, uint8_t* at) {
    for (uint32_t k = 0; k < run; ++k) {
        T v = loadAt<T>(from, sizeof(T) * k);
        if constexpr (sizeof(T) == 4) storeBE32(at + 4 * k, v);
        else storeBE64(at + 8 * k, v);
    }
}

template <typename T>
void decodeRun(const uint8_t* at, uint32_t run, uint8_t* to) {
    for (uint32_t k = 0; k < run; ++k) {
        if constexpr (sizeof(T) == 4) storeAt(to, 4 * k, loadBE32(at + 4 * k));
        else storeAt(to, 8 * k, loadBE64(at + 8 * k));
    }
}

// A record that cannot travel: which field and why.
struct EncodeFault {
    // The plan of the record that holds the field, which may be an array element deep inside the
    // message, so the error can name the inner schema.
    const Plan* plan = nullptr;
    const FieldSpec* field = nullptr;
    const char* why = "";
};

// Appends the record; false with the fault filled. Plain results keep the hot path cheap.
bool encodeInto(const Plan& plan, const uint8_t* rec, ByteBuffer& out, EncodeFault& fault) {
    XdrWriter w(out);
    for (const Step& s : plan.steps) {
        const FieldSpec& f = *s.field;
        switch (s.kind) {
        case FieldKind::U32: encodeRun<uint32_t>(rec + s.offset, s.run, out.extend(4 * s.run)); break;
        case FieldKind::U64: encodeRun<uint64_t>(rec + s.offset, s.run, out.extend(8 * s.run)); break;
        case FieldKind::Text: {
            const char* text = loadAt<const char*>(rec, s.offset);
            // A null text is the flag 0 alone; an empty one is the flag 1 and a length of 0, so
            // the peer can tell them apart.
            if (!text) {
                w.u32(0);
                break;
            }
            // Looking one byte past the limit tells a text of exactly the limit from a longer one,
            // without scanning an unterminated text any further.
            size_t n = strnlen(text, size_t(kMaxTextBytes) + 1);
            if (n > kMaxTextBytes) {
                fault = EncodeFault{&plan, &f, "holds a text over 1 MiB"};
                return false;
            }
            w.u32(1);
            w.opaque(text, n);
            break;
        }
        case FieldKind::Array: {
            // No count is written here: it travels as the integer field that loadCount reads, and
            // the decoder relies on that.
            uint64_t n = loadCount(rec, f);
            const uint8_t* elements = loadAt<const uint8_t*>(rec, s.offset);
            if (n > f.maxCount || (n && !elements)) {
                fault = EncodeFault{&plan, &f, n > f.maxCount ? "counts too many elements"
                                                             : "counts elements behind a null pointer"};
                return false;
            }
            for (uint64_t k = 0; k < n; ++k)
                if (!encodeInto(*s.element, elements + k * f.element->size, out, fault)) return false;
            break;
        }
        case FieldKind::OpaquePtr:
        case FieldKind::OpaqueInline: {
            uint64_t n = loadCount(rec, f);
            // Inline bytes lie in the record itself, while the other kind stores a pointer to them
            // there.
            const uint8_t* bytes =
                s.kind == FieldKind::OpaqueInline ? rec + s.offset : loadAt<const uint8_t*>(rec, s.offset);
            if (n > f.maxCount || (n && !bytes)) {
                fault = EncodeFault{&plan, &f, n > f.maxCount ? "has a byte count over its room"
                                                             : "counts bytes behind a null pointer"};
                return false;
            }
            w.opaque(bytes, size_t(n));
            break;
        }
        }
    }
    return true;
}

// Walks a plan over the incoming bytes. Each step checks what the peer sent before it copies or
// allocates; the first failure stops the walk and leaves its reason in why, with the record partly
// filled for decodeRecord to clear.
class Decoder {
public:
    Decoder(XdrReader& in, WireArena& arena) : in_(in), arena_(arena) {}

    // Fills one record whose memory is already zeroed.
    bool record(const Plan& plan, uint8_t* rec) {
        for (const Step& s : plan.steps)
            if (!step(s, rec)) return false;
        return true;
    }
    const char* why = "malformed";

private:
    bool fail(const char* text) {
        why = text;
        return false;
    }

    bool step(const Step& s, uint8_t* rec) {
        const FieldSpec& f = *s.field;
        switch (s.kind) {
        case FieldKind::U32:
        case FieldKind::U64: {
            const size_t width = s.kind == FieldKind::U32 ? 4 : 8;
            // One bounds check covers the whole run.
            const uint8_t* at = in_.take(width * s.run);
            if (!at) return fail("truncated");
            if (width == 4) decodeRun<uint32_t>(at, s.run, rec + s.offset);
            else decodeRun<uint64_t>(at, s.run, rec + s.offset);
            return true;
        }
        case FieldKind::Text: {
            uint32_t present;
            if (!in_.u32(present)) return fail("truncated");
            // The pointer stays null, because the record was zeroed beforehand.
            if (present == 0) return true;
            if (present != 1) return fail("bad text flag");
            const uint8_t* bytes;
            uint32_t n;
            if (!in_.opaque(bytes, n, kMaxTextBytes)) return fail("text too long or truncated");
            // One byte more than the wire length, for the terminator added below.
            auto* text = static_cast<char*>(arena_.alloc(size_t(n) + 1));
            if (!text) return fail("message too large");
            std::memcpy(text, bytes, n);
            text[n] = '\0';
            storeAt(rec, s.offset, text);
            return true;
        }
        case FieldKind::Array: {
            // Reads the count from the record being filled, so a schema must list the count field
            // before the array. Listed later, it would still be zero here and the elements would
            // be left unread.
            uint64_t n = loadCount(rec, f);
            if (n == 0) return true;
            if (n > f.maxCount) return fail("too many elements");
            // Every element takes wire bytes: a count beyond what arrived is a lie.
            size_t unit = s.element->minWire ? s.element->minWire : 1;
            // With 100 bytes left and elements of at least 12, a count of 9 is refused, since 100
            // / 12 is 8. This comes before the allocation, so a short message cannot claim a huge
            // array.
            if (n > in_.remaining() / unit) return fail("element count beyond the message");
            // Zeroed because record expects it: pointers and counts not yet decoded must read as
            // null and 0.
            auto* elements = static_cast<uint8_t*>(arena_.allocZeroed(size_t(n) * f.element->size));
            if (!elements) return fail("message too large");
            storeAt(rec, s.offset, elements);
            for (uint64_t k = 0; k < n; ++k)
                if (!record(*s.element, elements + k * f.element->size)) return false;
            return true;
        }
        case FieldKind::OpaquePtr:
        case FieldKind::OpaqueInline: {
            uint64_t count = loadCount(rec, f);
            const uint8_t* bytes;
            uint32_t n;
            // maxCount is the only bound on the inline copy below, so for an inline field it must
            // not exceed the room in the record.
            if (!in_.opaque(bytes, n, f.maxCount)) return fail("byte block too long or truncated");
            // The length is on the wire twice, in the count field and ahead of the block. They
            // must agree, or the record would describe more or fewer bytes than were stored.
            if (n != count) return fail("byte block disagrees with its length field");
            if (s.kind == FieldKind::OpaqueInline) {
                std::memcpy(rec + s.offset, bytes, n);
                return true;
            }
            if (n == 0) return true;
            void* copy = arena_.alloc(n);
            if (!copy) return fail("message too large");
            std::memcpy(copy, bytes, n);
            storeAt(rec, s.offset, copy);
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
        // An array adds nothing: it may be empty, and its count is an integer field counted by
        // itself. Other non-U64 kinds take at least 4 bytes, the value, flag or length. A U32, a
        // U64 and a text thus give 4 + 8 + 4 = 16.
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
    EncodeFault fault;
    if (encodeInto(planOf(schema), static_cast<const uint8_t*>(record), out, fault)) return COzError::Success();
    // Drops the partly written record but keeps what the buffer held before the call.
    out.resize(start);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EMSGSIZE, "cannot encode %s: field at offset %u of %s %s", schema.name,
                                   fault.field->offset, fault.plan->schema->name, fault.why);
}

COzError decodeRecord(const RecordSchema& schema, const uint8_t* bytes, size_t size, void* record,
                      size_t recordSize, WireArena& arena) {
    if (!record || recordSize < schema.size)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EMSGSIZE, "receive buffer of %zu bytes too small for %s of %u bytes",
                                       recordSize, schema.name, schema.size);
    auto* rec = static_cast<uint8_t*>(record);
    // Clears schema.size bytes only; anything the caller's buffer has beyond that is left as it
    // was.
    std::memset(rec, 0, schema.size);
    // The budget counts everything handed out since the arena's last reset, so records decoded
    // earlier into the same arena use it up too.
    arena.setBudget(kMaxDecodedBytes);
    XdrReader in(bytes, size);
    Decoder decoder(in, arena);
    bool ok = decoder.record(planOf(schema), rec);
    // The message must be used up exactly; leftover bytes mean the two sides disagree about the
    // layout.
    if (ok && in.remaining() != 0) {
        ok = false;
        decoder.why = "trailing bytes";
    }
    if (ok) return COzError::Success();
    // The record may already point into the arena, so its pointers are wiped along with the
    // memory. The reset also releases whatever earlier records hold in this arena.
    std::memset(rec, 0, schema.size);
    arena.reset();
    return FXErrorUtil::ErrorErrNo(FX_HERE, EBADMSG, "bad %s from peer: %s", schema.name, decoder.why);
}

} // namespace rywire
