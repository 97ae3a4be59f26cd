/*
 * Keeps logged entries in two tables, one record per path and its metadata as numbered pieces tied
 * to it by entry id. put, children and at collapse the path, hash it and search by that hash. put
 * clears out records of the same path before adding new ones, and byHash collects matching records
 * and has load rebuild each with its metadata. The path hashes and the ids are stored on disk, so
 * how they are made must stay the same for existing tables.
 */
#include "sim/IndexKeeperTables.h"

#include "sim/PeerSession.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace sim {

namespace {

// Folds in each byte by xor and then multiply, wrapping modulo 2^64. The results are stored in
// ParentHash and PathHash, so a change here would make the entries already kept impossible to
// find.
uint64_t hashOf(const std::string& text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

// A path names its own delimiter by its first character, so "/a/b" and "\a\b" both work; paths are
// expected to begin with it.
char delimiterOf(const std::string& path) { return path.empty() ? '/' : path[0]; }

// Needs a collapsed path, because a trailing delimiter would be taken for the cut. "/a/b" gives
// "/a", "/a" gives "/", and "/" itself has the empty string as its parent.
std::string parentOf(const std::string& collapsed) {
    const char d = delimiterOf(collapsed);
    size_t cut = collapsed.rfind(d);
    if (cut == std::string::npos || collapsed.size() <= 1) return std::string();
    return cut == 0 ? std::string(1, d) : collapsed.substr(0, cut);
}

} // namespace

int KeeperEntryTable::initialize(const char* name) {
    // The counts 10, 3 and 5 must match the fields, indexes and segments set below. The path comes
    // last, so everything before it is the fixed part: eight 8-byte numbers and a 4-byte one, 68
    // bytes.
    int code = internalInitialize(name, 1, 10, 3, 5, sizeof(KeeperEntryRecord), offsetof(KeeperEntryRecord, path));
    if (code != 0) return code;
    // The offsets follow the packed layout of KeeperEntryRecord and must change with it. Return
    // codes are added up and tested once at the end.
    int sum = setNextField("Id", 0, ctFT_UINT64, 8);
    sum += setNextField("ParentHash", 8, ctFT_UINT64, 8);
    sum += setNextField("PathHash", 16, ctFT_UINT64, 8);
    sum += setNextField("JobId", 24, ctFT_UINT64, 8);
    sum += setNextField("Mode", 32, ctFT_UINT64, 8);
    sum += setNextField("Flags", 40, ctFT_UINT64, 8);
    sum += setNextField("Size", 48, ctFT_UINT64, 8);
    sum += setNextField("MetadataBytes", 56, ctFT_UINT64, 8);
    sum += setNextField("IsDirectory", 64, ctFT_INT32, 4);
    sum += setNextField("Path", 68, ctFT_VSTRING, 1100);
    // The last two arguments are the number of segments and the first one's place in the list
    // below: ById takes segment 0, ByParent 1 and 2, ByPath 3 and 4. Both hash indexes end with
    // the id, which keeps the keys of entries with equal hashes apart.
    sum += setNextIndex("ById", 8, TKeyTypeFixed, 0, 0, 0, 1, 0);
    sum += setNextIndex("ByParent", 16, TKeyTypeFixed, 0, 0, 0, 2, 1);
    sum += setNextIndex("ByPath", 16, TKeyTypeFixed, 0, 0, 0, 2, 3);
    sum += setNextSegment(0, 8, 1);
    sum += setNextSegment(1, 8, 1);
    sum += setNextSegment(0, 8, 1);
    sum += setNextSegment(2, 8, 1);
    sum += setNextSegment(0, 8, 1);
    return sum != 0 ? -1 : initializeComplete();
}

int KeeperValueTable::initialize(const char* name) {
    // Four fields, one index and two segments, as set below. ByEntry joins the 8-byte entry id and
    // the 4-byte piece number into a 12-byte key.
    int code = internalInitialize(name, 0, 4, 1, 2, sizeof(KeeperValueRecord), sizeof(KeeperValueRecord));
    if (code != 0) return code;
    int sum = setNextField("EntryId", 0, ctFT_UINT64, 8);
    sum += setNextField("Piece", 8, ctFT_UINT32, 4);
    sum += setNextField("Length", 12, ctFT_UINT32, 4);
    sum += setNextField("Data", 16, ctFT_BINARY, sizeof(KeeperValueRecord::data));
    sum += setNextIndex("ByEntry", 12, TKeyTypeFixed, 0, 0, 0, 2, 0);
    sum += setNextSegment(0, 8, 1);
    sum += setNextSegment(1, 4, 1);
    return sum != 0 ? -1 : initializeComplete();
}

namespace {

void openOrCreate(TCtreeTable& table, const std::string& path) {
    if (table.initialize(path.c_str()) != 0) throw ScriptError("keeper table cannot be defined: " + path);
    // The data file decides: if it is there, the table opens with what earlier runs stored,
    // otherwise it is created empty.
    int code = std::filesystem::exists(path + ".dat") ? table.open(RYIndexing::TAccessReadWrite) : table.create();
    if (code != 0 || !table.tableOpened()) throw ScriptError("keeper table cannot be opened: " + path);
}

// A key of the 8-byte segments given, for index `index`.
template <size_t N>
std::vector<char> keyOf(TCtreeTable& table, int index, const uint64_t (&parts)[N]) {
    // Roomier than the key needs: 48 bytes for two segments. The cursor and the space left carry
    // over from one segment to the next, so the segments must be filled in index order.
    std::vector<char> key(16 * N + 16);
    char* cursor = key.data();
    int left = int(key.size());
    for (size_t s = 0; s < N; ++s) table.fillKeySegment(&cursor, &left, &parts[s], 0, index, int(s));
    table.finishKey(&cursor, &left, index, 0);
    return key;
}

} // namespace

KeeperIndex::KeeperIndex(const std::string& folder) {
    std::filesystem::create_directories(folder);
    openOrCreate(entries_, folder + "/jobinfo_entries");
    openOrCreate(values_, folder + "/jobinfo_values");
    KeeperEntryRecord last;
    std::memset(&last, 0, sizeof last);
    // Numbering goes on after the last record by id, so 41 leads to 42; an empty table leaves the
    // first id at 1.
    if (entries_.lastRecord(0, &last) == 0) nextId_ = last.id + 1;
}

KeeperIndex::~KeeperIndex() {
    values_.close(true);
    entries_.close(true);
}

std::string KeeperIndex::collapse(const std::string& path, char d) {
    std::string out;
    for (char c : path)
        if (!(c == d && !out.empty() && out.back() == d)) out += c;
    // Runs are already single here, so removing one character is enough: "/a//b/" becomes "/a/b",
    // while "//" became "/" and stays.
    if (out.size() > 1 && out.back() == d) out.pop_back();
    return out;
}

KeptEntry KeeperIndex::load(const KeeperEntryRecord& r) {
    KeptEntry e;
    e.jobId = r.jobId;
    // The length is bounded by the field, so a path that fills it without a terminator is not read
    // past its end.
    e.path = std::string(r.path, strnlen(r.path, sizeof r.path));
    e.directory = r.isDirectory != 0;
    e.mode = r.mode;
    e.flags = r.flags;
    e.size = r.size;
    KeeperValueRecord v;
    std::memset(&v, 0, sizeof v);
    // Piece 0 makes this the lowest key of the entry; the scan then runs until another entry's id
    // turns up.
    const uint64_t start[2] = {r.id, 0};
    std::vector<char> key = keyOf(values_, 0, start);
    // The pieces of an entry come grouped; they are put back in their own order.
    std::vector<std::pair<uint32_t, std::string>> pieces;
    for (int code = values_.getGTERecord(0, key.data(), &v); code == 0 && v.entryId == r.id;
         code = values_.nextRecord(0, &v))
        pieces.emplace_back(v.piece, std::string(v.data, std::min<size_t>(v.length, sizeof v.data)));
    std::sort(pieces.begin(), pieces.end(),
              [](const std::pair<uint32_t, std::string>& a, const std::pair<uint32_t, std::string>& b) {
                  return a.first < b.first;
              });
    for (const auto& piece : pieces) e.metadata += piece.second;
    return e;
}

// Index 1 searches by parent hash and index 2 by the path's own hash. The start key has id 0,
// below every id given out, so the scan begins at the first record with the hash and stops at the
// first with another.
std::vector<KeptEntry> KeeperIndex::byHash(int index, uint64_t hash) {
    std::vector<KeeperEntryRecord> found;
    KeeperEntryRecord r;
    std::memset(&r, 0, sizeof r);
    const uint64_t start[2] = {hash, 0};
    std::vector<char> key = keyOf(entries_, index, start);
    for (int code = entries_.getGTERecord(index, key.data(), &r);
         code == 0 && (index == 1 ? r.parentHash : r.pathHash) == hash; code = entries_.nextRecord(index, &r)) {
        found.push_back(r);
        std::memset(&r, 0, sizeof r);
    }
    std::vector<KeptEntry> out;
    for (const KeeperEntryRecord& f : found) out.push_back(load(f));
    std::sort(out.begin(), out.end(), [](const KeptEntry& a, const KeptEntry& b) { return a.path < b.path; });
    return out;
}

void KeeperIndex::removeEntry(uint64_t id) {
    KeeperValueRecord v;
    const uint64_t start[2] = {id, 0};
    for (;;) {
        // Each pass searches afresh for a remaining piece, so the loop does not rely on the
        // position a delete leaves behind.
        std::vector<char> key = keyOf(values_, 0, start);
        if (values_.getGTERecord(0, key.data(), &v) != 0 || v.entryId != id) break;
        if (values_.deleteRecord() != 0) throw ScriptError("keeper cannot delete a metadata piece");
    }
    // The entry goes after its pieces: if deleting a piece throws, the entry can still be found by
    // path and removed by a later put. An id without an entry is no error.
    KeeperEntryRecord r;
    const uint64_t one[1] = {id};
    std::vector<char> key = keyOf(entries_, 0, one);
    if (entries_.getRecord(0, key.data(), &r) == 0 && entries_.deleteRecord() != 0)
        throw ScriptError("keeper cannot delete an entry");
}

void KeeperIndex::put(const KeptEntry& entry) {
    const std::string path = collapse(entry.path, delimiterOf(entry.path));
    // At most 1100 characters fit beside the terminator. The test comes before any removal, so a
    // refused path leaves the tables untouched.
    if (path.size() >= sizeof(KeeperEntryRecord::path)) throw ScriptError("keeper entry path too long: " + path);
    const uint64_t pathHash = hashOf(path);
    // A path logged again replaces what was kept for it.
    KeeperEntryRecord r;
    std::memset(&r, 0, sizeof r);
    const uint64_t start[2] = {pathHash, 0};
    // Ids are gathered first because removeEntry moves the position of the same table this scan
    // walks. The path itself is compared too, since different paths can share a hash.
    std::vector<uint64_t> stale;
    std::vector<char> key = keyOf(entries_, 2, start);
    for (int code = entries_.getGTERecord(2, key.data(), &r); code == 0 && r.pathHash == pathHash;
         code = entries_.nextRecord(2, &r))
        if (path == r.path) stale.push_back(r.id);
    for (uint64_t id : stale) removeEntry(id);

    std::memset(&r, 0, sizeof r);
    r.id = nextId_++;
    r.parentHash = hashOf(parentOf(path));
    r.pathHash = pathHash;
    r.jobId = entry.jobId;
    r.mode = entry.mode;
    r.flags = entry.flags;
    r.size = entry.size;
    r.metadataBytes = entry.metadata.size();
    r.isDirectory = entry.directory ? 1 : 0;
    std::memcpy(r.path, path.c_str(), path.size() + 1);
    if (entries_.addRecord(&r) != 0) throw ScriptError("keeper cannot add entry " + path);
    KeeperValueRecord v;
    // Metadata of 20000 bytes becomes pieces 0, 1 and 2 of 8192, 8192 and 3616 bytes; empty
    // metadata adds none.
    for (size_t at = 0, piece = 0; at < entry.metadata.size(); at += sizeof v.data, ++piece) {
        std::memset(&v, 0, sizeof v);
        v.entryId = r.id;
        v.piece = uint32_t(piece);
        v.length = uint32_t(std::min(sizeof v.data, entry.metadata.size() - at));
        std::memcpy(v.data, entry.metadata.data() + at, v.length);
        if (values_.addRecord(&v) != 0) throw ScriptError("keeper cannot add metadata of " + path);
    }
}

std::vector<KeptEntry> KeeperIndex::children(const std::string& path) {
    return byHash(1, hashOf(collapse(path, delimiterOf(path))));
}

std::vector<KeptEntry> KeeperIndex::at(const std::string& path) {
    const std::string p = collapse(path, delimiterOf(path));
    std::vector<KeptEntry> out;
    // The hash only narrows the search; comparing the path drops entries that merely share it.
    for (KeptEntry& e : byHash(2, hashOf(p)))
        if (e.path == p) out.push_back(std::move(e));
    return out;
}

size_t KeeperIndex::count() { return size_t(entries_.getRecordCount()); }

} // namespace sim
