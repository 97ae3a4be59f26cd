/*
 * Keeps each index as a map from key bytes to record offset and saves them all in one checksummed
 * file. The file is a 64-byte header with the state, then a body with the index definitions and
 * entries. open reads and checks everything before the maps can be used, and later lookups and
 * changes touch memory only. Changes set changed_, which makes flush rewrite the body, while
 * setState writes the header on its own. Index numbers are used unchecked, so callers must stay
 * below indexCount().
 */
#include "isam/MemoryIndexFile.h"

#include "isam/Bytes.h"
#include "isam/Crc32.h"
#include "isam/ctree.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace isam {
namespace {
constexpr char kMagic[8] = {'R', 'Y', 'I', 'S', 'I', 'D', 'X', 'M'};
constexpr size_t kHeader = 64;
} // namespace

int MemoryIndexFile::fail(int code, int err) {
    errno_ = err;
    return code;
}

int MemoryIndexFile::create(const std::string& path, const std::vector<IndexDef>& defs, const IndexOptions& options) {
    close();
    // Checked before the file is opened, so bad definitions leave no file behind. open applies the
    // same limits.
    for (const IndexDef& d : defs)
        if (d.keyLength == 0 || d.keyLength > 32767) return fail(ctERR_BAD_PARAMETER, 0);
    // O_EXCL makes this fail when the file already exists, so an existing index is not
    // overwritten.
    int err = file_.open(path, O_RDWR | O_CREAT | O_EXCL, 0644);
    if (err) return fail(ctERR_FILE_CREATE, err);
    writable_ = true;
    defs_ = defs;
    maps_.assign(defs.size(), Map());
    state_ = IndexState();
    state_.nominalNodeSize = options.nodeSize;
    changed_ = true;
    int rc = writeBody();
    if (rc == 0) rc = writeHeader();
    return rc;
}

// The first close ends any earlier use and resets changed_, so the close on each failure path
// below writes nothing back to the damaged file.
int MemoryIndexFile::open(const std::string& path, bool writable, const IndexOptions&) {
    close();
    int err = file_.open(path, writable ? O_RDWR : O_RDONLY);
    if (err) return fail(ctERR_FILE_OPEN, err);
    writable_ = writable;
    long long size = file_.size();
    // The smallest file is 72 bytes: the header, a 4-byte index count and the 4-byte checksum of
    // the body.
    if (size < static_cast<long long>(kHeader + 8)) {
        close();
        return fail(ctERR_READ, EBADMSG);
    }
    std::vector<uint8_t> all(static_cast<size_t>(size));
    if (file_.readAt(all.data(), all.size(), 0) != size) {
        close();
        return fail(ctERR_READ, EBADMSG);
    }
    stats_.reads++;
    stats_.bytesRead += all.size();
    const uint8_t* h = all.data();
    // The checksum in the last 4 header bytes covers the 60 before it.
    if (std::memcmp(h, kMagic, 8) != 0 || getLe32(h + 60) != crc32c(h, 60)) {
        close();
        return fail(ctERR_READ, EBADMSG);
    }
    state_.clean = h[8] != 0;
    state_.generation = getLe64(h + 16);
    state_.nominalNodeSize = getLe32(h + 24);
    const uint8_t* p = all.data() + kHeader;
    // Body length without its trailing checksum; the parsing below stays within n.
    size_t n = all.size() - kHeader - 4;
    if (getLe32(p + n) != crc32c(p, n)) {
        close();
        return fail(ctERR_READ, EBADMSG);
    }
    size_t pos = 0;
    // pos stays at or below n, so the unsigned subtraction cannot wrap.
    auto need = [&](size_t k) { return n - pos >= k; };
    if (!need(4)) return close(), fail(ctERR_READ, EBADMSG);
    uint32_t count = getLe32(p);
    pos = 4;
    defs_.clear();
    maps_.clear();
    for (uint32_t i = 0; i < count; ++i) {
        // Each index starts with 13 bytes: key length (4), duplicates flag (1) and entry count
        // (8).
        if (!need(13)) return close(), fail(ctERR_READ, EBADMSG);
        IndexDef d;
        d.keyLength = getLe32(p + pos);
        d.duplicates = p[pos + 4] != 0;
        uint64_t entries = getLe64(p + pos + 5);
        pos += 13;
        // Dividing the remaining bytes, instead of multiplying the count, cannot overflow. With
        // 100 bytes left and 12-byte keys, an entry takes 20 bytes, so a count above 5 is refused
        // before the loop reads.
        if (d.keyLength == 0 || d.keyLength > 32767 || entries > (n - pos) / (d.keyLength + 8))
            return close(), fail(ctERR_READ, EBADMSG);
        Map m;
        for (uint64_t e = 0; e < entries; ++e) {
            // Entries were written in map order, so the end is the right hint and each insertion
            // avoids a tree search.
            m.emplace_hint(m.end(), std::string(reinterpret_cast<const char*>(p + pos), d.keyLength),
                           getLe64(p + pos + d.keyLength));
            pos += d.keyLength + 8;
        }
        defs_.push_back(d);
        maps_.push_back(std::move(m));
    }
    // Bytes left over after the last index mean the counts do not match the body.
    if (pos != n) return close(), fail(ctERR_READ, EBADMSG);
    changed_ = false;
    return 0;
}

// Writes the state and syncs it at once. The unused header bytes are zero and count towards the
// checksum.
int MemoryIndexFile::writeHeader() {
    uint8_t h[kHeader] = {};
    std::memcpy(h, kMagic, 8);
    h[8] = state_.clean ? 1 : 0;
    putLe64(h + 16, state_.generation);
    putLe32(h + 24, state_.nominalNodeSize);
    putLe32(h + 60, crc32c(h, 60));
    int err = file_.writeAt(h, kHeader, 0);
    if (!err) err = file_.sync();
    if (err) return fail(ctERR_WRITE, err);
    stats_.writes++;
    stats_.bytesWritten += kHeader;
    return 0;
}

// Builds the whole body in memory and writes it behind the header, in the layout that open parses.
int MemoryIndexFile::writeBody() {
    std::vector<uint8_t> body(4);
    putLe32(body.data(), static_cast<uint32_t>(defs_.size()));
    for (size_t i = 0; i < defs_.size(); ++i) {
        size_t at = body.size();
        body.resize(at + 13);
        putLe32(&body[at], defs_[i].keyLength);
        body[at + 4] = defs_[i].duplicates ? 1 : 0;
        putLe64(&body[at + 5], maps_[i].size());
        for (const auto& e : maps_[i]) {
            body.insert(body.end(), e.first.begin(), e.first.end());
            uint8_t off[8];
            putLe64(off, e.second);
            body.insert(body.end(), off, off + 8);
        }
    }
    uint8_t crc[4];
    putLe32(crc, crc32c(body.data(), body.size()));
    body.insert(body.end(), crc, crc + 4);
    int err = file_.writeAt(body.data(), body.size(), kHeader);
    // A body shorter than the previous one would leave old bytes at the end, just where open looks
    // for the checksum.
    if (!err) err = file_.truncate(kHeader + body.size());
    if (!err) err = file_.sync();
    if (err) return fail(ctERR_WRITE, err);
    stats_.writes++;
    stats_.bytesWritten += body.size();
    // Cleared only after the sync succeeds, so a failed write is tried again at the next flush.
    changed_ = false;
    return 0;
}

int MemoryIndexFile::flush() {
    if (!file_.isOpen() || !writable_ || !changed_) return 0;
    return writeBody();
}

// Returns the result of the flush, but drops the maps and closes the file either way. Calling it
// with no file open does no writing.
int MemoryIndexFile::close() {
    int rc = flush();
    file_.close();
    defs_.clear();
    maps_.clear();
    changed_ = false;
    return rc;
}

// Saves the header only; changed entries still wait for flush.
int MemoryIndexFile::setState(const IndexState& state) {
    if (!writable_) return fail(ctERR_BAD_PARAMETER, 0);
    state_ = state;
    return writeHeader();
}

int MemoryIndexFile::insert(size_t index, const uint8_t* key, uint64_t offset) {
    ++stats_.requests;
    // The map holds a key once, and emplace leaves the existing entry as it was. An index with
    // duplicates therefore needs keys that already differ, as they do with the offset suffix
    // KeyLayout appends.
    if (!maps_[index].emplace(keyOf(index, key), offset).second) return ctERR_DUPLICATE_KEY;
    changed_ = true;
    return 0;
}

int MemoryIndexFile::erase(size_t index, const uint8_t* key, uint64_t offset) {
    ++stats_.requests;
    auto it = maps_[index].find(keyOf(index, key));
    // The offset must match too, so a key that now belongs to another record is not removed.
    if (it == maps_[index].end() || it->second != offset) return ctERR_KEY_NOT_FOUND;
    maps_[index].erase(it);
    changed_ = true;
    return 0;
}

void MemoryIndexFile::give(size_t index, Map::const_iterator it, uint8_t* foundKey, uint64_t& offset) const {
    std::memcpy(foundKey, it->first.data(), defs_[index].keyLength);
    offset = it->second;
}

// Finds the entry nearest to the target in the wanted direction. With keys 10, 20 and 30 and
// target 25, GreaterEqual gives 30 and LessEqual gives 20; for target 20, Less gives 10 and
// Greater 30. When nothing qualifies, foundKey and offset stay unchanged.
int MemoryIndexFile::seek(size_t index, Seek mode, const uint8_t* key, uint8_t* foundKey, uint64_t& offset) {
    ++stats_.requests;
    ++stats_.hits;
    const Map& m = maps_[index];
    // std::string compares its characters as unsigned bytes, so the map has the memcmp order the
    // stored keys are made for. The key must be given at full length.
    std::string k = keyOf(index, key);
    Map::const_iterator it;
    switch (mode) {
    case Seek::Equal:
        it = m.find(k);
        break;
    case Seek::GreaterEqual:
        it = m.lower_bound(k);
        break;
    case Seek::Greater:
        it = m.upper_bound(k);
        break;
    case Seek::LessEqual:
        // The entry before the first greater one is the last that is less or equal. At begin there
        // is none, and end stands for not found.
        it = m.upper_bound(k);
        it = (it == m.begin()) ? m.end() : std::prev(it);
        break;
    case Seek::Less:
        it = m.lower_bound(k);
        it = (it == m.begin()) ? m.end() : std::prev(it);
        break;
    }
    if (it == m.end()) return ctERR_NO_RECORD;
    give(index, it, foundKey, offset);
    return 0;
}

int MemoryIndexFile::first(size_t index, uint8_t* foundKey, uint64_t& offset) {
    if (maps_[index].empty()) return ctERR_NO_RECORD;
    give(index, maps_[index].begin(), foundKey, offset);
    return 0;
}

int MemoryIndexFile::last(size_t index, uint8_t* foundKey, uint64_t& offset) {
    if (maps_[index].empty()) return ctERR_NO_RECORD;
    give(index, std::prev(maps_[index].end()), foundKey, offset);
    return 0;
}

// Fills an empty index from a source that must give strictly rising keys, as KeySorter does when
// repeated keys are filtered or the keys are distinct.
int MemoryIndexFile::bulkLoad(size_t index, EntrySource& source) {
    Map& m = maps_[index];
    if (!m.empty()) return ctERR_BAD_PARAMETER;
    const uint8_t* key;
    uint64_t offset;
    while (source.next(key, offset)) {
        std::string k = keyOf(index, key);
        // Catches an equal key and one out of order alike, both with the duplicate code. The index
        // is emptied again, so no partial load remains.
        if (!m.empty() && !(std::prev(m.end())->first < k)) {
            m.clear();
            return ctERR_DUPLICATE_KEY;
        }
        // The check above proved the key belongs at the end, so the hint is exact.
        m.emplace_hint(m.end(), std::move(k), offset);
    }
    changed_ = true;
    return 0;
}

int MemoryIndexFile::clear(size_t index) {
    maps_[index].clear();
    // Marks the file for rewriting, as the old entries stay on disk until the next flush.
    changed_ = true;
    return 0;
}

} // namespace isam
