// Adding, deleting and rewriting records with every index kept in step, all or nothing.
#include "isam/DataFile.h"

#include "isam/ctree.h"

#include <cstring>

namespace isam {

// Goes through plain_ and every entry of contexts_ and changes just the valid positions that stand
// at offset. With deleted set, movedTo is not looked at, so deleteRecord passes 0.
void DataFile::forEachPosition(uint64_t offset, bool deleted, uint64_t movedTo) {
    auto touch = [&](Position& p) {
        if (!p.valid || p.offset != offset) return;
        if (deleted) {
            p.deleted = true;
        } else {
            p.offset = movedTo;
        }
    };
    touch(plain_);
    for (auto& c : contexts_) touch(c.second);
}

// Lets success through and leaves lastRefusal_ as it was. On an error, a value already put in
// told_ wins, as rewriteRecord does once the record is written; without one, recordsUnchanged()
// decides between Nothing and Unknown.
int DataFile::judged(int rc) {
    if (rc == 0) return 0;
    lastRefusal_ = told_.value_or(recordsUnchanged() ? Refusal::Nothing : Refusal::Unknown);
    return rc;
}

int DataFile::add(const uint8_t* data, uint32_t length) {
    judging();
    return judged(addRecord(data, length));
}

int DataFile::deleteCurrent() {
    judging();
    return judged(deleteRecord());
}

int DataFile::rewriteCurrent(const uint8_t* data, uint32_t length) {
    judging();
    return judged(rewriteRecord(data, length));
}

int DataFile::addRecord(const uint8_t* data, uint32_t length) {
    if (!writable_ || !data) return fail(ctERR_BAD_PARAMETER, 0);
    if (variableLength() ? length < fixedLength() : length != fixedLength()) return fail(ctERR_BAD_PARAMETER, 0);
    size_t n = idx_ ? def_.indexes.size() : 0;
    // The spot is picked before any key is built because extract and insert both take the record's
    // offset.
    RecordFile::Spot spot;
    int rc = rec_.choose(length, spot);
    if (rc) return failFrom(rc);
    for (size_t i = 0; i < n; ++i) {
        newPresent_[i] = keys_.qualifies(i, data, length);
        if (newPresent_[i] && (rc = keys_.extract(i, data, length, spot.offset, newKeys_[i].data()))) return rc;
    }
    // Reached only when every key could be extracted, so a record that gives a bad key is turned
    // down before the first index change.
    if ((rc = ensureChanging())) return rc;
    // The keys go in first: a duplicate is found by the insert itself, and the keys added before
    // it come out again, so nothing changed. The record is written last.
    auto undo = [&](size_t upTo) {
        for (size_t j = 0; j < upTo; ++j)
            if (newPresent_[j] && idx_->erase(j, newKeys_[j].data(), spot.offset) != 0) idxSuspect_ = true;
    };
    for (size_t i = 0; i < n; ++i) {
        if (!newPresent_[i]) continue;
        if ((rc = idx_->insert(i, newKeys_[i].data(), spot.offset)) == 0) continue;
        // Read before undo runs, so that the errno reported belongs to the failed insert and not
        // to one of undo's erases.
        int err = idx_->lastErrno();
        // Index i itself took no key, so it is left out: a refusal at i = 2 erases the keys of
        // indexes 0 and 1.
        undo(i);
        return fail(rc, err);
    }
    if ((rc = rec_.commit(spot, data, length))) {
        undo(n);
        return failFrom(rc);
    }
    Position& p = current();
    p.valid = true;
    p.deleted = false;
    p.offset = spot.offset;
    p.record.assign(data, data + length);
    p.keyIndex = -1;
    return 0;
}

int DataFile::deleteRecord() {
    Position& p = current();
    if (!p.valid || p.deleted) return ctERR_NO_CURRENT;
    if (!writable_) return fail(ctERR_BAD_PARAMETER, 0);
    // The keys to erase are built from the bytes now in the file, not from the copy held in
    // p.record.
    int rc = rec_.read(p.offset, work_);
    if (rc) return failFrom(rc);
    if ((rc = ensureChanging())) return rc;
    size_t n = idx_ ? def_.indexes.size() : 0;
    // A refusal puts back the keys erased before it: the record stays, found by every index.
    auto undo = [&](size_t upTo) {
        for (size_t j = 0; j < upTo; ++j)
            if (oldPresent_[j] && idx_->insert(j, oldKeys_[j].data(), p.offset) != 0) idxSuspect_ = true;
    };
    for (size_t i = 0; i < n; ++i) {
        // Set in the same pass that erases, so undo(i) only looks at entries this call has already
        // filled in.
        oldPresent_[i] = keys_.qualifies(i, work_.data(), work_.size());
        if (!oldPresent_[i]) continue;
        if ((rc = keys_.extract(i, work_.data(), work_.size(), p.offset, oldKeys_[i].data()))) {
            undo(i);
            return rc;
        }
        rc = idx_->erase(i, oldKeys_[i].data(), p.offset);
        if (rc == ctERR_KEY_NOT_FOUND) {
            idxSuspect_ = true; // out of step: the next open rebuilds it
            // Cleared so that a later undo does not insert a key this index did not hold when the
            // delete began.
            oldPresent_[i] = 0;
        } else if (rc) {
            int err = idx_->lastErrno();
            undo(i);
            return fail(rc, err);
        }
    }
    if ((rc = rec_.release(p.offset))) {
        // Where the release wrote some of its bytes the record may be gone: the next open builds
        // the index from what the file holds.
        if (recordsUnchanged())
            undo(n);
        else
            idxSuspect_ = true;
        return failFrom(rc);
    }
    // The position keeps the bytes of the record just deleted, and work_ takes over the old buffer
    // for reuse.
    p.record.swap(work_);
    forEachPosition(p.offset, true, 0);
    return 0;
}

// Checks what it can before the first change: lengths, space, keys and duplicates. From the first
// erase on nothing is put back; a failure sets idxSuspect_ and leaves the index to a rebuild,
// unlike addRecord and deleteRecord, which undo their keys.
int DataFile::rewriteRecord(const uint8_t* data, uint32_t length) {
    Position& p = current();
    if (!p.valid || p.deleted) return ctERR_NO_CURRENT;
    if (!writable_ || !data) return fail(ctERR_BAD_PARAMETER, 0);
    if (variableLength() ? length < fixedLength() : length != fixedLength()) return fail(ctERR_BAD_PARAMETER, 0);
    int rc = rec_.read(p.offset, work_);
    if (rc) return failFrom(rc);
    BlockHeader h;
    if ((rc = rec_.readHeader(p.offset, h))) return failFrom(rc);
    bool fits = rec_.rewritesInPlace(p.offset, length, h.capacity);
    RecordFile::Spot spot;
    // Stays at the old offset when the new bytes fit the block, and becomes the new spot when they
    // do not. New keys are built and inserted with this offset, old ones erased with p.offset.
    uint64_t to = p.offset;
    if (!fits) {
        if ((rc = rec_.prepareMove(p.offset)) || (rc = rec_.choose(length + RecordFile::kMoveExtra, spot)))
            return failFrom(rc);
        to = spot.offset;
    }
    size_t n = idx_ ? def_.indexes.size() : 0;
    std::vector<uint8_t> changed(n, 0);
    for (size_t i = 0; i < n; ++i) {
        oldPresent_[i] = keys_.qualifies(i, work_.data(), work_.size());
        newPresent_[i] = keys_.qualifies(i, data, length);
        if (oldPresent_[i] && (rc = keys_.extract(i, work_.data(), work_.size(), p.offset, oldKeys_[i].data())))
            return rc;
        if (newPresent_[i] && (rc = keys_.extract(i, data, length, to, newKeys_[i].data()))) return rc;
        // A move changes every key the new record has, even with equal bytes, since the entry
        // carries the offset. The comparison is reached only when both keys are present, so a
        // leftover oldKeys_ buffer is never compared. A key absent before and after counts as
        // unchanged.
        changed[i] = oldPresent_[i] != newPresent_[i] ||
                     (newPresent_[i] && (to != p.offset ||
                                         std::memcmp(oldKeys_[i].data(), newKeys_[i].data(), keys_.keyLength(i)) != 0));
        // Only a changed key in an index without duplicates can clash. Finding it at p.offset is
        // no clash, because that entry belongs to the record being rewritten.
        if (!changed[i] || !newPresent_[i] || keys_.duplicates(i)) continue;
        found_.resize(keys_.keyLength(i));
        uint64_t other;
        if (idx_->seek(i, Seek::Equal, newKeys_[i].data(), found_.data(), other) == 0 && other != p.offset)
            return ctERR_DUPLICATE_KEY;
    }
    if ((rc = ensureChanging())) return rc;
    for (size_t i = 0; i < n; ++i) {
        if (!changed[i] || !oldPresent_[i]) continue;
        rc = idx_->erase(i, oldKeys_[i].data(), p.offset);
        if (rc == ctERR_KEY_NOT_FOUND) {
            // A missing old key does not stop the rewrite: the aim was to have it gone, and the
            // new key is still inserted below.
            idxSuspect_ = true;
        } else if (rc) {
            idxSuspect_ = true;
            return fail(rc, idx_->lastErrno());
        }
    }
    if (fits) {
        bool fitted = false;
        rc = rec_.rewrite(p.offset, data, length, fitted);
    } else {
        rc = rec_.move(spot, data, length, p.offset);
    }
    if (rc) {
        idxSuspect_ = true;
        return failFrom(rc);
    }
    // The record holds the new bytes: a refusal of a key now leaves the index to a rebuild.
    told_ = Refusal::Done;
    for (size_t i = 0; i < n; ++i) {
        if (!changed[i] || !newPresent_[i]) continue;
        if ((rc = idx_->insert(i, newKeys_[i].data(), to))) {
            idxSuspect_ = true;
            return fail(rc, idx_->lastErrno());
        }
    }
    // The old offset goes in by value, so the search stays right even if p is itself one of the
    // positions changed. It has to run before p.offset is overwritten, or the other positions on
    // this record would not be found.
    if (to != p.offset) forEachPosition(p.offset, false, to);
    p.offset = to;
    p.deleted = false;
    p.record.assign(data, data + length);
    p.keyIndex = -1;
    return 0;
}

} // namespace isam
