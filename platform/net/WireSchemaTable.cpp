// The schema of every binary message id the library and its peers exchange.
#include "net/WireMessageIds.h"
#include "net/WireSchema.h"
#include "net/records/CreateIndexRecords.h"
#include "net/records/IndexCacheRecords.h"
#include "net/records/SessionRecords.h"
#include "net/records/UpdateIndexRecords.h"

#include <algorithm>
#include <vector>

namespace rywire {

namespace {

// Signed record members use these helpers too, since the field kind fixes only the width: an
// int64_t status of -4 travels as the 8 bytes FF FF FF FF FF FF FF FC.
constexpr FieldSpec u32(size_t off) { return FieldSpec{FieldKind::U32, uint32_t(off)}; }
constexpr FieldSpec u64(size_t off) { return FieldSpec{FieldKind::U64, uint32_t(off)}; }
// The offset is that of the char* in the record, not of the characters. The count members keep
// their zero defaults, because a text carries its own length on the wire.
constexpr FieldSpec text(size_t off) { return FieldSpec{FieldKind::Text, uint32_t(off)}; }
// An array whose 32-bit element count lies at countOff.
constexpr FieldSpec array(size_t off, size_t countOff, const RecordSchema* element) {
    // The initializers follow the member order of FieldSpec, so 4 is the width of the count. This
    // entry stands for the elements alone, so the row must also list the count as a u32 ahead of
    // it.
    return FieldSpec{FieldKind::Array, uint32_t(off), uint32_t(countOff), 4, kMaxArrayElements, element};
}
// A byte block behind a pointer, its 64-bit length at lenOff.
constexpr FieldSpec bytesAt(size_t off, size_t lenOff, uint32_t room) {
    // Here maxCount is a limit in bytes, not elements. The 8 makes the length a 64-bit member,
    // which the row lists as its own u64 before the block.
    return FieldSpec{FieldKind::OpaquePtr, uint32_t(off), uint32_t(lenOff), 8, room, nullptr};
}
// A byte block inside the record, its 64-bit length at lenOff.
constexpr FieldSpec bytesIn(size_t off, size_t lenOff, uint32_t room) {
    // Unlike bytesAt, off is where the bytes themselves begin, so room must not exceed the space
    // the record has there.
    return FieldSpec{FieldKind::OpaqueInline, uint32_t(off), uint32_t(lenOff), 8, room, nullptr};
}

// Defines the field array and the schema pointing at it. The name and size come from the struct,
// but the offsets are whatever the row says, so moving a struct member means editing its row as
// well. A schema used as an array element must be defined above the row that takes its address.
#define RECORD(var, type, ...)                                                                   \
    constexpr FieldSpec var##Fields[] = {__VA_ARGS__};                                             \
    constexpr RecordSchema var = {#type, uint32_t(sizeof(type)), var##Fields,                      \
                                  uint32_t(sizeof(var##Fields) / sizeof(FieldSpec))}
#define AT(type, field) offsetof(type, field)

// A text pointer standing alone (element of the text arrays).
RECORD(kText, FSIPath, text(0));

// Update-index protocol.
RECORD(kInit80, FSIUpdateIndexInit80, u64(0), u64(8), u64(16), u64(24), u64(32), text(40), u64(48), u64(56),
       u32(64), u32(68));
RECORD(kInit70, FSIUpdateIndexInit70, u64(0), u64(8), u64(16), u64(24), u64(32), text(40));
// The bytes at offsets 4 to 7 are padding and have no entry, so this record takes 4 + 8 = 12 bytes
// on the wire although its second field starts at 8.
RECORD(kAck80, FSIUpdateIndexAck80, u32(0), u64(8));
RECORD(kAck90, FSIUpdateIndexAck90, u32(0), u64(8), text(16));
RECORD(kAck70, FSIUpdateIndexAck70, u32(0));
RECORD(kStatus, FSICreateIndexStatus, text(0));
RECORD(kMetaData, FSIMetaData, u64(0), u64(8), u64(16), u64(24), u64(32), u64(40), u64(48), text(56));
// The count at 152 is sent just before the array at 160 that depends on it. With null texts and no
// metadata, an item takes 14 * 8 + 3 * 4 + 3 * 4 + 4 = 140 wire bytes.
RECORD(kItem10, FSIUpdateIndexItem10, u64(0), u64(8), u64(16), u64(24), u64(32), u64(40), u64(48), u64(56),
       u64(64), u64(72), u64(80), u64(88), u64(96), u64(104), u32(112), u32(116), u32(120), text(128), text(136),
       text(144), u32(152), array(160, 152, &kMetaData));
// Arrays nest here: each kItem10 element brings its own kMetaData array, with a count taken from
// that element rather than from this record.
RECORD(kArray10, FSIUpdateIndexArray10, u32(0), array(8, 0, &kItem10));
RECORD(kItem90, FSIUpdateIndexItem90, u64(0), u64(8), u64(16), u64(24), u64(32), u64(40), u64(48), u64(56),
       u64(64), u64(72), u64(80), u64(88), u64(96), text(104), text(112));
RECORD(kArray90, FSIUpdateIndexArray90, u32(0), array(8, 0, &kItem90));
RECORD(kOffset90, FSIUpdateIndexOffset90, u64(0), u64(8), u64(16), u64(24), u64(32), u64(40), u64(48), text(56));
RECORD(kDone, FSIUpdateIndexDone, u64(0), u32(8));
// The member at 16 serves twice: it is sent as a plain u64 and it also gives the length of the
// block that the pointer at 24 refers to.
RECORD(kIncrDirChange, FSIIncrDirChange, u64(0), u64(8), u64(16), bytesAt(24, 16, kIncrDirChangeTextBytes));
RECORD(kBeginNewImage, FSIBeginNewImage, u64(0));
RECORD(kEndImage, FSIEndImage, u64(0));
RECORD(kOptHdr3, FSIUpdateIndexOptHdr3, u64(0), text(8));
// Each element is a lone text pointer with its own present flag, so single entries may be null.
// The two entries "a" and null take 4 (count) + 4 + 4 + 4 (flag, length, padded text) + 4 (flag) =
// 20 bytes.
RECORD(kPathArray, FSIPathArray, u32(0), array(8, 0, &kText));
RECORD(kVsfDone, FSIVSFDone, u64(0));

// Index builder.
RECORD(kCreateIndexInit, FSICreateIndexInit, u64(0), u64(8), u64(16), u64(24), text(32), u64(40), u32(48),
       u64(56), u64(64), text(72), u64(80), u64(88), text(96));
// reserved0 at offset 12 has no entry and is not carried, while reserved1 and reserved2 at 32 and
// 40 are listed and do take wire space.
RECORD(kStartFileXfer, FSICreateIndexStartFileXfer, u64(0), u32(8), array(16, 8, &kText), u64(24), u64(32),
       u64(40));
RECORD(kStartFileXferResp, FSICreateIndexStartFileXferResp, text(0));

// Index cache.
RECORD(kIsInCache12, FSIIsInCacheReq, u64(0), u64(8), u64(16), u32(24));
RECORD(kIsInCache13, FSIIsInCacheReqClient, u64(0), u64(8), u64(16), u32(24), text(32));
RECORD(kIsInCache14, FSIIsInCacheReqKZ_80, u64(0), u64(8), u64(16), u32(24), text(32), u32(40));
// auxId sits at 16, in the middle, and moves every later field by 8, so this form does not extend
// kIsInCache14 and neither schema can read the other's bytes.
RECORD(kIsInCacheAux, FSIIsInCacheReqAux, u64(0), u64(8), u64(16), u64(24), u32(32), text(40), u32(48));
RECORD(kIsInCacheRep, FSIIsInCacheRep, u64(0));
RECORD(kPull13, FSICachePullReq, u64(0), u64(8), u64(16), u64(24), u64(32), text(40));
RECORD(kPull14, FSICachePullReqKZ_80, u64(0), u64(8), u64(16), u64(24), u64(32), text(40), u64(48), u64(56),
       u32(64), array(72, 64, &kText));
// Here the extra auxId comes last, after the list, so everything before it matches kPull14.
RECORD(kPullAux, FSICachePullReqAux, u64(0), u64(8), u64(16), u64(24), u64(32), text(40), u64(48), u64(56),
       u32(64), array(72, 64, &kText), u64(80));
RECORD(kCacheAck, FSICacheAck, u32(0));
RECORD(kCacheCreate, FSICacheCreate, u64(0), u64(8), text(16));
// The record always occupies 2064 bytes in memory, but the block on the wire is as long as the
// member at 8 says, up to kCacheDataBytes.
RECORD(kCacheData, FSICacheData, u64(0), u64(8), bytesIn(AT(FSICacheData, data), 8, kCacheDataBytes));
RECORD(kCacheClose, FSICacheClose, u64(0));
RECORD(kArchInfo14, FSIArchFileInfoReq, u64(0), u64(8), u64(16), u64(24), u64(32), u32(40), array(48, 40, &kText),
       u64(56), u64(64), text(72));
RECORD(kArchInfoAux, FSIArchFileInfoReqAux, u64(0), u64(8), u64(16), u64(24), u64(32), u64(40), u32(48),
       array(56, 48, &kText), u64(64), u64(72), text(80), u64(88));
RECORD(kArchMeta, FSIArchFileInfoMetaData, u64(0), text(8));
RECORD(kArchItem, FSIArchFileInfoItem, text(0), u64(8), u64(16), u64(24), u64(32), u32(40),
       array(48, 40, &kArchMeta));
RECORD(kArchInfoResp, FSIArchFileInfoResp, u64(0), u32(8), array(16, 8, &kArchItem));
RECORD(kDeleteResp, FSIRIDeleteFileIndexResp, u64(0));
// The strings member points to FSIRIRestartString rather than char*. kText still fits, because
// that struct is a single 8-byte pointer at offset 0.
RECORD(kRestartReq, FSIRIRestartStringsArrayReq_100, u64(0), u64(8), u64(16), u64(24), u64(32), u32(40),
       u32(44), u32(48), array(56, 48, &kText), u64(64));
RECORD(kRestartResp, FSIRIRestartStringsArrayResp, u32(0), u64(8), u32(16), array(24, 16, &kText));
RECORD(kPageCacheReq, FSIGetPageCacheLastImageTimeReq_100, u32(0), u64(8), u64(16), u64(24));
RECORD(kPageCacheResp, FSIGetPageCacheLastImageTimeResp, u32(0), text(8));
// The unlisted members at 12 and 44 keep the 64-bit fields and the pointer aligned. Without them
// the fixed part is 44 wire bytes with a null name, against 56 in memory.
RECORD(kReopenReq, FSUIReopenIndexCacheSNReq, u32(0), u32(4), u32(8), u64(16), u32(24), u32(28), u64(32),
       u32(40), text(48));
RECORD(kReopenResp, FSUIReopenIndexCacheSNResp, u32(0), u64(8), u32(16));

// Session control.
RECORD(kStatusRecord, rysStatus, u32(0), u64(8), u32(16));

#undef RECORD
#undef AT

using namespace rymsg;

// Rows may stand in any order, since lookups go through a sorted index, but each id must appear
// once: with duplicates, which row is found would be unspecified. Several ids may share one record
// schema, as the archive-file information request and delete from index do.
const MessageSchema kMessages[] = {
    {UiInit80, "update-index init", &kInit80},
    {UiInit80Vsf, "update-index init (verify synthetic full)", &kInit80},
    {UiInit70, "update-index init 7.0", &kInit70},
    {UiInit70Vsf, "update-index init 7.0 (verify synthetic full)", &kInit70},
    {UiAck80, "update-index ack", &kAck80},
    {UiAck90, "update-index ack with restart point", &kAck90},
    {UiAck70, "update-index ack 7.0", &kAck70},
    {UiArray10, "update-index record array", &kArray10},
    {UiArray90, "update-index record array 9.0", &kArray90},
    {UiOffset90, "update-index offset", &kOffset90},
    {UiDone, "update-index done", &kDone},
    {UiIncrDirChange, "incremental directory change", &kIncrDirChange},
    {UiBeginNewImage, "begin new image", &kBeginNewImage},
    {UiEndImage, "end image", &kEndImage},
    {UiOptHdr3, "optional header 3", &kOptHdr3},
    {UiPath, "verification path", &kText},
    {UiPathArray, "verification path array", &kPathArray},
    {UiVsfDone, "verification done", &kVsfDone},
    {CreateIndexInit, "index-builder init", &kCreateIndexInit},
    {CreateIndexStatus, "status / heartbeat", &kStatus},
    {CreateIndexStartFileXfer, "index-builder file transfer start", &kStartFileXfer},
    {CreateIndexStartFileXferResp, "index-builder file transfer folder", &kStartFileXferResp},
    {CacheIsInCache12, "is in cache (12)", &kIsInCache12},
    {CacheIsInCache13, "is in cache (13)", &kIsInCache13},
    {CacheIsInCache14, "is in cache (14)", &kIsInCache14},
    {CacheIsInCacheAux, "is in cache", &kIsInCacheAux},
    {CacheIsInCacheReply, "is in cache reply", &kIsInCacheRep},
    {CachePull13, "pull (13)", &kPull13},
    {CachePull14, "pull (14)", &kPull14},
    {CachePullAux, "pull", &kPullAux},
    {CachePullAck, "pull acknowledgment", &kCacheAck},
    {CacheFileCreate, "pull file create", &kCacheCreate},
    {CacheFileData, "pull file data", &kCacheData},
    {CacheFileClose, "pull file close", &kCacheClose},
    {CacheArchFileInfo14, "archive-file information (14)", &kArchInfo14},
    {CacheArchFileInfoAux, "archive-file information", &kArchInfoAux},
    {CacheDeleteFromIndex, "delete from index", &kArchInfoAux},
    {CacheArchFileInfoReply, "archive-file information reply", &kArchInfoResp},
    {CacheArchFileInfoReplyAux, "archive-file information reply", &kArchInfoResp},
    {CacheDeleteReply, "delete from index reply", &kDeleteResp},
    {CacheRestartStrings, "restart strings", &kRestartReq},
    {CacheRestartStringsReply, "restart strings reply", &kRestartResp},
    {CachePageCacheTime, "page-cache last image time", &kPageCacheReq},
    {CachePageCacheTimeReply, "page-cache last image time reply", &kPageCacheResp},
    {CacheReopenForWriting, "reopen index cache for writing", &kReopenReq},
    {CacheReopenForWritingReply, "reopen index cache reply", &kReopenResp},
    {SessionDisconnect, "session disconnect", nullptr},
    {SessionDisconnectReply, "session disconnect reply", nullptr},
    {SessionAbort, "session abort", &kStatusRecord},
    {SessionAbortReply, "session abort reply", nullptr},
};

// Built on the first call and kept for the life of the program; C++ makes that first
// initialization thread-safe. The entries point into kMessages, so no schema is copied.
const std::vector<const MessageSchema*>& sortedMessages() {
    static const std::vector<const MessageSchema*> sorted = [] {
        std::vector<const MessageSchema*> v;
        for (const MessageSchema& m : kMessages) v.push_back(&m);
        // findMessage does a binary search on the same key, so it depends on this ascending order.
        std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->id < b->id; });
        return v;
    }();
    return sorted;
}

} // namespace

const MessageSchema* findMessage(uint32_t id) {
    const auto& sorted = sortedMessages();
    auto it = std::lower_bound(sorted.begin(), sorted.end(), id, [](auto* m, uint32_t v) { return m->id < v; });
    // lower_bound gives the first id not below the wanted one, so equality must still be checked:
    // among ids 10, 20 and 30, a search for 25 lands on 30 and returns null. The end test comes
    // first because an id above the highest leaves nothing to dereference.
    return it != sorted.end() && (*it)->id == id ? *it : nullptr;
}

// Hands out the static table itself, in its written order rather than by id. The caller must not
// free it, and count is overwritten with the number of rows.
const MessageSchema* allMessages(size_t& count) {
    count = sizeof(kMessages) / sizeof(kMessages[0]);
    return kMessages;
}

} // namespace rywire
