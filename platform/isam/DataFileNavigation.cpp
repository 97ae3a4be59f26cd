// Current positions: walks by index and in physical order, searches, key-prefix sets, key walks
// and position contexts.
#include "isam/DataFile.h"

#include "isam/ctree.h"

#include <cstring>

namespace isam {

// Turns index lookups and scans of the data file into a current position. An index move gets a
// stored key and an offset from the index file and passes both to positionAt, which reads the
// record into the active position; a physical move arrives there with no key. A step searches
// again from the key the position remembers, so no place in the index is held between calls. Sets
// keep their own key in the caller's KeySet; key walks keep one per index and leave the record
// position alone. Calls share the scratch buffers work_, found_ and sought_, so their contents do
// not outlast a call.
int DataFile::positionAt(Position& p, uint64_t offset, int keyIndex, const uint8_t* key) {
    int rc = rec_.read(offset, work_);
    p.valid = true;
    p.offset = offset;
    p.keyIndex = keyIndex;
    if (keyIndex >= 0)
        p.key.assign(key, key + keys_.keyLength(size_t(keyIndex)));
    else
        p.key.clear();
    if (rc) {
        // Unreadable (damaged): the position stays there so that a walk can go past it.
        p.deleted = true;
        p.record.clear();
        return failFrom(rc);
    }
    p.deleted = false;
    p.record.swap(work_);
    return 0;
}

// The remembered key serves when the position was reached through this same index. Otherwise the
// key is built from the record bytes, which lets a walk begun on index 0 go on along index 2 from
// the same record.
int DataFile::keyOfCurrent(int index, std::vector<uint8_t>& key) {
    Position& p = current();
    if (p.keyIndex == index) {
        key = p.key;
        return 0;
    }
    // An unreadable record leaves no bytes to build a key from, so such a position can go on only
    // along the index that reached it, or physically.
    if (p.record.empty()) return ctERR_NO_CURRENT;
    key.resize(keys_.keyLength(size_t(index)));
    return keys_.extract(size_t(index), p.record.data(), p.record.size(), p.offset, key.data());
}

int DataFile::physical(bool forward, bool fromStart) {
    Position& p = current();
    uint64_t found = 0;
    int rc;
    if (fromStart) {
        rc = forward ? rec_.forwardFrom(RecordFile::kFirstBlock, found) : rec_.backwardFrom(rec_.endOfData(), found);
    } else {
        if (!p.valid) return ctERR_NO_CURRENT;
        // Forward starts at the block after the current one, or the same record would be found
        // again. Backward passes the record's own offset as the upper limit, as the end of data is
        // for the last record.
        rc = forward ? rec_.forwardFrom(rec_.blockAfter(p.offset), found) : rec_.backwardFrom(p.offset, found);
    }
    if (rc == ctERR_NO_RECORD) return rc;
    // With no offset found there is nowhere to stand, so the position stays as it was. An error
    // that comes with an offset still moves the position there, so the next call can go past the
    // damage, and the scan's error is returned rather than the read's.
    if (rc && found == 0) return failFrom(rc);
    int read = positionAt(p, found, -1, nullptr);
    return rc ? failFrom(rc) : read;
}

int DataFile::end(int index, bool first) {
    if (index < 0) return physical(first, true);
    if (!indexUsable(index)) return fail(ctERR_BAD_PARAMETER, 0);
    found_.resize(keys_.keyLength(size_t(index)));
    uint64_t offset;
    int rc = first ? idx_->first(size_t(index), found_.data(), offset) : idx_->last(size_t(index), found_.data(), offset);
    // Running out of entries is an ordinary result: it bypasses fail and leaves the position
    // unmoved.
    if (rc) return rc == ctERR_NO_RECORD ? rc : fail(rc, idx_->lastErrno());
    return positionAt(current(), offset, index, found_.data());
}

int DataFile::first(int index) { return end(index, true); }
int DataFile::last(int index) { return end(index, false); }

int DataFile::step(int index, bool forward) {
    if (index < 0) return physical(forward, false);
    if (!indexUsable(index)) return fail(ctERR_BAD_PARAMETER, 0);
    if (!current().valid) return ctERR_NO_CURRENT;
    std::vector<uint8_t> from;
    int rc = keyOfCurrent(index, from);
    if (rc) return rc;
    found_.resize(keys_.keyLength(size_t(index)));
    uint64_t offset;
    // The search is strict and needs only the key value, not its entry. With keys 10, 20 and 30
    // and the position on a deleted 20, next finds 30 and previous finds 10.
    rc = idx_->seek(size_t(index), forward ? Seek::Greater : Seek::Less, from.data(), found_.data(), offset);
    if (rc) return rc == ctERR_NO_RECORD ? rc : fail(rc, idx_->lastErrno());
    return positionAt(current(), offset, index, found_.data());
}

int DataFile::next(int index) { return step(index, true); }
int DataFile::previous(int index) { return step(index, false); }

int DataFile::seek(int index, Seek mode, const uint8_t* target) {
    if (!indexUsable(index) || !target) return fail(ctERR_BAD_PARAMETER, 0);
    size_t len = keys_.keyLength(size_t(index));
    sought_.resize(len);
    // The index compares stored keys, so the caller's full-length image is converted first; a
    // refusal here leaves the position alone.
    int rc = keys_.normalise(size_t(index), target, len, sought_.data());
    if (rc) return rc;
    found_.resize(len);
    uint64_t offset;
    rc = idx_->seek(size_t(index), mode, sought_.data(), found_.data(), offset);
    if (rc) return rc == ctERR_NO_RECORD ? rc : fail(rc, idx_->lastErrno());
    return positionAt(current(), offset, index, found_.data());
}

int DataFile::setCurrent(uint64_t offset) {
    int rc = rec_.read(offset, work_);
    // Unlike positionAt, a failed read here returns before the position is touched.
    if (rc) return failFrom(rc);
    Position& p = current();
    p.valid = true;
    p.deleted = false;
    p.offset = offset;
    p.record.swap(work_);
    // No index led here, so a later step by index must derive its key from the record bytes.
    p.keyIndex = -1;
    p.key.clear();
    return 0;
}

int DataFile::reread() {
    Position& p = current();
    if (!p.valid) return ctERR_NO_CURRENT;
    int rc = rec_.read(p.offset, work_);
    if (rc) return failFrom(rc);
    // Only the bytes are renewed; keyIndex and key stay, so a walk continues from the entry it had
    // reached.
    p.record.swap(work_);
    p.deleted = false;
    return 0;
}

int DataFile::readAt(uint64_t offset, std::vector<uint8_t>& out) {
    int rc = rec_.read(offset, out);
    return rc ? failFrom(rc) : 0;
}

// ---------------------------------------------------------------------------------------------
// Key-prefix sets
// ---------------------------------------------------------------------------------------------

int DataFile::setStep(int index, KeySet& set, Seek mode, const uint8_t* from) {
    size_t len = keys_.keyLength(size_t(index));
    found_.resize(len);
    uint64_t offset;
    int rc = idx_->seek(size_t(index), mode, from, found_.data(), offset);
    // An entry outside the prefix ends the set. With prefix "AB", a step from "ABZ" that finds
    // "ACA" gives ctERR_NO_RECORD, and both set.key and the current position stay on "ABZ".
    if (rc == 0 && std::memcmp(found_.data(), set.prefix.data(), set.length) != 0) rc = ctERR_NO_RECORD;
    if (rc) return rc == ctERR_NO_RECORD ? rc : fail(rc, idx_->lastErrno());
    // Stored before the record is read, so a set can step past an unreadable record.
    set.key.assign(found_.begin(), found_.end());
    set.positioned = true;
    return positionAt(current(), offset, index, found_.data());
}

int DataFile::defineSet(int index, KeySet& set, const uint8_t* target, size_t length, bool fromFirst) {
    if (!indexUsable(index) || !target) return fail(ctERR_BAD_PARAMETER, 0);
    size_t len = keys_.keyLength(size_t(index));
    if (length == 0 || length > len) return fail(ctERR_BAD_PARAMETER, 0);
    // A refused set leaves the one defined before as it was.
    std::vector<uint8_t> prefix(len, 0x00);
    int rc = keys_.normalise(size_t(index), target, length, prefix.data());
    if (rc) return rc;
    set = KeySet();
    set.prefix = std::move(prefix);
    set.length = length;
    // The set's bounds: the prefix padded with the lowest or the highest bytes.
    std::vector<uint8_t> bound = set.prefix;
    // For a 4-byte key and the 2-byte prefix 41 42, the first entry is sought at or above 41 42 00
    // 00 and the last at or below 41 42 FF FF.
    std::memset(bound.data() + length, fromFirst ? 0x00 : 0xFF, len - length);
    // If nothing matches, the new set stays defined but not positioned, and setNext and
    // setPrevious then return ctERR_NO_RECORD.
    return setStep(index, set, fromFirst ? Seek::GreaterEqual : Seek::LessEqual, bound.data());
}

int DataFile::setFirst(int index, KeySet& set, const uint8_t* target, size_t length) {
    return defineSet(index, set, target, length, true);
}

int DataFile::setLast(int index, KeySet& set, const uint8_t* target, size_t length) {
    return defineSet(index, set, target, length, false);
}

int DataFile::setNext(int index, KeySet& set) {
    if (!indexUsable(index)) return fail(ctERR_BAD_PARAMETER, 0);
    // The search reads a full key of this index, so a set key of another length is turned away.
    if (!set.positioned || set.key.size() != keys_.keyLength(size_t(index))) return ctERR_NO_RECORD;
    std::vector<uint8_t> from = set.key;
    return setStep(index, set, Seek::Greater, from.data());
}

int DataFile::setPrevious(int index, KeySet& set) {
    if (!indexUsable(index)) return fail(ctERR_BAD_PARAMETER, 0);
    if (!set.positioned || set.key.size() != keys_.keyLength(size_t(index))) return ctERR_NO_RECORD;
    std::vector<uint8_t> from = set.key;
    return setStep(index, set, Seek::Less, from.data());
}

// ---------------------------------------------------------------------------------------------
// Key walks
// ---------------------------------------------------------------------------------------------

int DataFile::keyStep(int index, Seek mode, bool fromEnd, bool forward, uint8_t* key, uint64_t& offset) {
    if (!indexUsable(index) || !key) return fail(ctERR_BAD_PARAMETER, 0);
    // keyWalk_ must hold an entry for every index of the definition, as indexUsable checks against
    // that count alone.
    KeyCursor& c = keyWalk_[size_t(index)];
    found_.resize(keys_.keyLength(size_t(index)));
    int rc;
    if (fromEnd) {
        rc = forward ? idx_->first(size_t(index), found_.data(), offset) : idx_->last(size_t(index), found_.data(), offset);
    } else {
        // keyNext and keyPrevious need an earlier keyFirst or keyLast that found an entry.
        if (!c.valid) return ctERR_NO_CURRENT;
        rc = idx_->seek(size_t(index), mode, c.key.data(), found_.data(), offset);
    }
    if (rc) return rc == ctERR_NO_RECORD ? rc : fail(rc, idx_->lastErrno());
    // Reached only on success, so a walk that runs off the end keeps its last key and can turn
    // back from there.
    c.valid = true;
    c.key.assign(found_.begin(), found_.end());
    // The cursor keeps the stored form, which the next search needs; only the caller's copy is
    // converted back.
    keys_.denormalise(size_t(index), found_.data(), key);
    return 0;
}

int DataFile::keyFirst(int index, uint8_t* key, uint64_t& offset) {
    return keyStep(index, Seek::Greater, true, true, key, offset);
}
int DataFile::keyLast(int index, uint8_t* key, uint64_t& offset) {
    return keyStep(index, Seek::Less, true, false, key, offset);
}
int DataFile::keyNext(int index, uint8_t* key, uint64_t& offset) {
    return keyStep(index, Seek::Greater, false, true, key, offset);
}
int DataFile::keyPrevious(int index, uint8_t* key, uint64_t& offset) {
    return keyStep(index, Seek::Less, false, false, key, offset);
}

// ---------------------------------------------------------------------------------------------
// Position contexts
// ---------------------------------------------------------------------------------------------

void DataFile::openContext(int id) {
    // The new context starts where the active position stands and then moves on its own. Copying
    // first also keeps the position intact when id is the active context itself; any other context
    // already under id is overwritten.
    Position copy = current();
    contexts_[id] = std::move(copy);
    active_ = id;
}

void DataFile::closeContext(int id) {
    auto it = contexts_.find(id);
    if (it == contexts_.end()) return;
    if (active_ == id) {
        // Closing the active context hands its position to the plain one, whose earlier place is
        // lost. An inactive context is dropped with no effect on the position in use.
        plain_ = std::move(it->second);
        active_ = -1;
    }
    contexts_.erase(it);
}

} // namespace isam
