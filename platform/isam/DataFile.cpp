// Life of a data file and its index file: create, open (with the staleness check and the
// automatic rebuild), close, rebuild, and the definition kept in the meta record.
#include "isam/DataFile.h"
#include "base/ConfinedOpen.h"

#include "isam/EngineTesting.h"
#include "isam/KeySorter.h"
#include "base/PrivateNames.h"
#include "base/StorageFaults.h"
#include "log/EvEvent.h"
#include "isam/ctree.h"

#include <algorithm>
#include <sys/stat.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace isam {

DataFile::~DataFile() { close(); }

int DataFile::fail(int code, int err) {
    errno_ = err;
    if (code == ctERR_WRITE && !writeFailed_) writeFailed_ = err ? err : EIO;
    return code;
}

IndexOptions DataFile::indexOptions() const {
    IndexOptions o;
    o.nodeSize = config_.nodeSize;
    uint64_t pages = config_.indexCachePages;
    // Records are read through the data file's mapping, so the data buffers would hold nothing:
    // their memory goes to the index nodes, and the instance's buffers still bound the whole.
    if (rec_.mapped()) pages += uint64_t(config_.dataCacheBlocks) * BlockCache::kBlock / std::max<uint32_t>(o.nodeSize, 512);
    o.cachePages = uint32_t(std::min<uint64_t>(pages, UINT32_MAX));
    return o;
}

int DataFile::buildKeys() {
    int rc = keys_.build(def_, rec_.variableLength(), rec_.eightByteOffsets());
    keyWalk_.assign(def_.indexes.size(), KeyCursor());
    oldKeys_.resize(def_.indexes.size());
    newKeys_.resize(def_.indexes.size());
    oldPresent_.resize(def_.indexes.size());
    newPresent_.resize(def_.indexes.size());
    for (size_t i = 0; i < def_.indexes.size(); ++i) {
        oldKeys_[i].resize(uint32_t(def_.indexes[i].keyLength));
        newKeys_[i].resize(uint32_t(def_.indexes[i].keyLength));
    }
    return rc;
}

int DataFile::writeDefinition() { return commitDefinition(def_); }

int DataFile::commitDefinition(const Definition& next) {
    int rc = rec_.writeMeta(next.encode());
    if (rc) return failFrom(rc);
    if (&next != &def_) def_ = next;
    return 0;
}

namespace {
// A dead process's private files of this table, and an index left alone by a removal cut between
// its two steps, would otherwise stay for good (the second would refuse every create).
void clearLeftovers(const std::string& datPath, const std::string& idxPath, bool loneIndex) {
    privatenames::removeStalePrivateFiles({datPath, idxPath});
    if (loneIndex && !fileExists(datPath) && fileExists(idxPath) && storagefaults::removeDurably({idxPath}) == 0)
        EvDebug().debugLvl(1, "ISAM create: removed '%s', an index without its data file\n", idxPath.c_str());
}

// What a create killed on the way left beside the table's two files (their private names) goes
// before the next: one look through the folder for both.
void removeLeftoversBeside(const std::string& datPath, const std::string& idxPath) {
    const size_t cut = datPath.rfind('/');
    const std::string folder = cut == std::string::npos ? "." : datPath.substr(0, cut == 0 ? 1 : cut);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    confined::removeLeftoversOfDead(fd, {datPath.substr(cut + 1) + ".", idxPath.substr(cut + 1) + "."}, ".new",
                                    confined::Made::File);
    ::close(fd);
}
} // namespace

int DataFile::create(const std::string& base, const Definition& def, const RecordFileSetup& setup, bool place) {
    close();
    std::string datPath = base + ".dat", idxPath = base + ".idx";
    clearLeftovers(datPath, idxPath, true);
    if (fileExists(datPath) || fileExists(idxPath)) return fail(ctERR_FILE_CREATE, EEXIST);
    // Both files are made whole under private names and then take their names, the data file
    // first: a failure or a death on the way leaves no file that a later open or create takes
    // for the table (a data file alone opens, its index made again from it). Private names an
    // older build's dead creates left beside them go too.
    removeLeftoversBeside(datPath, idxPath);
    std::string datMade = privatenames::privateNameFor(datPath), idxMade = privatenames::privateNameFor(idxPath);
    auto undo = [&](int rc) {
        close();
        ::unlink(datMade.c_str());
        ::unlink(idxMade.c_str());
        return rc;
    };
    base_ = base;
    def_ = def;
    rec_.setCacheBlocks(config_.dataCacheBlocks);
    int rc = rec_.create(datMade, setup);
    if (rc) return undo(failFrom(rc));
    writable_ = true;
    if ((rc = rec_.file().lock(true))) return undo(fail(ctERR_FILE_OPEN, rc));
    if ((rc = buildKeys()) || (rc = writeDefinition())) return undo(rc);
    std::vector<IndexDef> defs;
    for (const IndexDefinition& ix : def_.indexes) defs.push_back(IndexDef{uint32_t(ix.keyLength), ix.duplicates != 0});
    idx_ = makeIndexFile();
    if ((rc = idx_->create(idxMade, defs, indexOptions()))) {
        errno_ = idx_->lastErrno();
        idx_.reset();
        return undo(rc);
    }
    rec_.setLimit(std::min(rec_.limit(), keys_.offsetLimit()));
    if ((rc = ensureChanging())) return undo(rc);
    datMade_ = datMade;
    idxMade_ = idxMade;
    return place ? placeNames() : 0;
}

int DataFile::placeNames() {
    if (placed()) return 0;
    const std::string base = base_, datPath = base + ".dat", idxPath = base + ".idx";
    bool datPlaced = false, idxPlaced = false;
    // A move that failed after the new name was made (its folder's sync) has placed the file.
    auto place = [](const std::string& made, const std::string& path, bool& placed) {
        int e = placeNewFile(made, path);
        placed = e == 0 || (e != EEXIST && !fileExists(made) && fileExists(path));
        return e;
    };
    // The data file's content (schema, resources) is on the disk before its name is: a power cut
    // never leaves the table's name on a file without them.
    if (int rc = rec_.flush()) {
        rc = failFrom(rc);
        int err = errno_;
        close();
        errno_ = err;
        return rc;
    }
    int e = place(datMade_, datPath, datPlaced);
    if (e == 0) e = place(idxMade_, idxPath, idxPlaced);
    if (e == 0) {
        datMade_.clear();
        idxMade_.clear();
        return 0;
    }
    // close() removes what is still under a private name; what took its name goes too.
    close();
    if (idxPlaced) removeTableFiles(base);
    else if (datPlaced) storagefaults::removeDurably({datPath});
    return fail(ctERR_FILE_CREATE, e);
}

int DataFile::openIndex(bool writable, bool& stale) {
    stale = false;
    std::string path = base_ + ".idx";
    if (!fileExists(path)) {
        // Derived data, as a damaged one is: made again from the records. Said, as an index
        // deleted by mistake should be.
        EvDebug().debugLvl(1, "ISAM open of %s: the index file is missing; it is made again from the records\n",
                           base_.c_str());
        stale = true;
        return 0;
    }
    idx_ = makeIndexFile();
    int rc = idx_->open(path, writable, indexOptions());
    if (rc == ctERR_FILE_OPEN) {
        errno_ = idx_->lastErrno();
        idx_.reset();
        return rc;
    }
    if (rc) {
        // Damaged beyond reading: derived data, made again from the records.
        idx_.reset();
        stale = true;
        return 0;
    }
    IndexState st = idx_->state();
    if (st.nominalNodeSize > config_.nodeSize) {
        idx_->close();
        idx_.reset();
        return fail(ctERR_NODE_SIZE, 0);
    }
    stale = rec_.wasDirty() || !st.clean || st.generation != rec_.generation() ||
            idx_->indexCount() != def_.indexes.size();
    for (size_t i = 0; !stale && i < def_.indexes.size(); ++i)
        stale = idx_->indexDef(i).keyLength != uint32_t(def_.indexes[i].keyLength);
    return 0;
}

int DataFile::open(const std::string& base, const OpenOptions& options) {
    close();
    base_ = base;
    privateCopy_ = options.privateCopy;
    std::string datPath = base + ".dat";
    rec_.setCacheBlocks(config_.dataCacheBlocks);
    if (options.writable) clearLeftovers(datPath, base + ".idx", false);
    int rc = 0;
    for (int attempt = 0;; ++attempt) {
        if ((rc = rec_.openUnread(datPath, options.writable))) return failFrom(rc);
        writable_ = options.writable;
        testStep("open-lock");
        int err = rec_.file().lock(options.writable);
        // A file that lost its name between the open and the lock (a compaction put its copy
        // in its place, or the table was removed) is no longer the table: its changes would be
        // lost. Opened again once; a name that changes again is as busy as a held lock.
        bool moved = err == 0 && !rec_.file().named(datPath);
        if (moved && attempt == 0) {
            close();
            continue;
        }
        if (moved) err = EAGAIN;
        if (err) {
            close();
            return fail(ctERR_FILE_OPEN, err);
        }
        break;
    }
    // Read under the lock: a state read before it may be one that a writer of another process
    // changed before it let go, and writing from it would lose that writer's records.
    if ((rc = rec_.load())) return failFrom(rc);
    std::vector<uint8_t> meta;
    rc = rec_.readMeta(meta);
    if (rc && rec_.wasDirty() && options.writable) {
        // A cut may have torn the meta record's header in a write over it (its neighbour's span)
        // whose redo copy the repair finishes: the repair first, then the record again.
        ScanResult repaired;
        if (rec_.scan(true, nullptr, repaired) == 0) rc = rec_.readMeta(meta);
    }
    if (rc || !def_.decode(meta.data(), meta.size())) {
        close();
        return fail(rc ? rc : ctERR_READ, rc ? rec_.lastErrno() : EBADMSG);
    }
    if ((rc = buildKeys())) {
        close();
        return rc;
    }
    bool stale = false;
    if (options.withIndexes) {
        if ((rc = openIndex(options.writable, stale))) {
            close();
            return rc;
        }
        stale = stale || options.forceRebuild;
    }
    if (stale && !options.writable) {
        // A reader cannot leave a stale index behind: rebuild it when it may write the files
        // and nobody else has them open, else report that it must be rebuilt.
        close();
        if (!options.rebuildIfStale) return fail(ctERR_MUST_REBUILD, 0);
        OpenOptions w = options;
        w.writable = true;
        w.forceRebuild = false;
        w.rebuildIfStale = true;
        rc = open(base, w);
        if (rc) return fail(ctERR_MUST_REBUILD, errno_);
        close();
        OpenOptions r = options;
        r.rebuildIfStale = false;
        r.forceRebuild = false;
        return open(base, r);
    }
    if (stale) {
        if ((rc = rebuildIndexes())) {
            close();
            return rc;
        }
    } else if (options.writable && rec_.wasDirty()) {
        ScanResult scanned;
        if ((rc = rec_.scan(true, nullptr, scanned))) {
            close();
            return failFrom(rc);
        }
    }
    rec_.setLimit(std::min(rec_.limit(), keys_.offsetLimit()));
    return 0;
}

int DataFile::close() {
    int rc = 0;
    if (idx_) {
        if (writable_ && writeFailed_) {
            rc = fail(ctERR_WRITE, writeFailed_); // the index stays marked for a rebuild
        } else if (writable_) {
            rc = idx_->flush();
            if (rc == 0 && (idxMarked_ || rec_.changing())) {
                IndexState st = idx_->state();
                st.clean = !idxSuspect_;
                st.generation = rec_.generation();
                rc = idx_->setState(st);
            }
        }
        int rc2 = idx_->close();
        if (rc == 0) rc = rc2;
        if (rc) errno_ = idx_->lastErrno();
        idx_.reset();
    }
    if (rec_.isOpen()) {
        int rc2 = writable_ ? rec_.close() : (rec_.abandon(), 0);
        if (rc == 0 && rc2) rc = failFrom(rc2);
    }
    if (!placed()) {
        // A create closed before its files took their names is abandoned.
        ::unlink(datMade_.c_str());
        ::unlink(idxMade_.c_str());
        datMade_.clear();
        idxMade_.clear();
    }
    idxMarked_ = false;
    idxSuspect_ = false;
    writeFailed_ = 0;
    writable_ = false;
    privateCopy_ = false;
    plain_ = Position();
    contexts_.clear();
    active_ = -1;
    return rc;
}

int DataFile::ensureChanging() {
    if (writeFailed_) return fail(ctERR_WRITE, writeFailed_);
    int rc = rec_.beginChange();
    if (rc) return failFrom(rc);
    if (idx_ && !idxMarked_) {
        IndexState st = idx_->state();
        st.clean = false;
        st.generation = rec_.generation();
        if ((rc = idx_->setState(st))) return fail(rc, idx_->lastErrno());
        idxMarked_ = true;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Rebuild
// ---------------------------------------------------------------------------------------------

namespace {
std::string tempPrefixFor(const EngineConfig& config, const std::string& base) {
    // Sort runs lose their names as they are made: a short fixed name in the table's folder,
    // whatever the length of the table's own.
    size_t slash = base.rfind('/');
    return !config.tempPrefix.empty() ? config.tempPrefix
           : slash == std::string::npos ? std::string(".~sort.")
                                        : base.substr(0, slash + 1) + ".~sort.";
}
} // namespace

int DataFile::rebuildIndexes(bool* replaced) {
    if (replaced) *replaced = false;
    if (!writable_) return fail(ctERR_BAD_PARAMETER, 0);
    // Until the new file replaces it, the old index is not to be called clean by a close.
    idxSuspect_ = true;
    size_t n = def_.indexes.size();
    std::vector<std::unique_ptr<KeySorter>> sorters;
    size_t budget = config_.sortBudget / std::max<size_t>(n, 1);
    for (size_t i = 0; i < n; ++i)
        sorters.push_back(std::make_unique<KeySorter>(keys_.keyLength(i), tempPrefixFor(config_, base_), budget,
                                                      !keys_.duplicates(i)));
    std::vector<uint8_t> key;
    int sortError = 0;
    ScanResult scanned;
    int rc = rec_.scan(
        true,
        [&](uint64_t offset, const std::vector<uint8_t>& record) {
            for (size_t i = 0; i < n; ++i) {
                if (!keys_.qualifies(i, record.data(), record.size())) continue;
                key.resize(keys_.keyLength(i));
                if (keys_.extract(i, record.data(), record.size(), offset, key.data()) != 0) continue;
                int r = sorters[i]->add(key.data(), offset);
                if (r) {
                    sortError = sorters[i]->lastErrno();
                    return r;
                }
            }
            return 0;
        },
        scanned);
    if (rc) return sortError ? fail(rc, sortError) : failFrom(rc);
    EvDebug log;
    if (scanned.damaged || scanned.repairedBytes)
        log.debugLvl(1, "ISAM rebuild of %s: %llu damaged records or regions, %llu bytes made free space\n",
                     base_.c_str(), (unsigned long long)scanned.damaged, (unsigned long long)scanned.repairedBytes);

    // An unplaced create's index is still under its private name (a schema stored by the create
    // may change the keys).
    std::string path = placed() ? base_ + ".idx" : idxMade_;
    std::string tmp = privatenames::privateNameFor(base_ + ".idx");
    if (privateCopy_) {
        if (idx_) {
            idx_->close();
            idx_.reset();
        }
        ::unlink(path.c_str());
        tmp = path;
    }
    std::vector<IndexDef> defs;
    for (const IndexDefinition& ix : def_.indexes) defs.push_back(IndexDef{uint32_t(ix.keyLength), ix.duplicates != 0});
    std::unique_ptr<IndexFile> fresh = makeIndexFile();
    if ((rc = fresh->create(tmp, defs, indexOptions()))) return fail(rc, fresh->lastErrno());
    // The table's permissions, as the index it replaces had them.
    privatenames::takeModeOf(rec_.path(), tmp);
    for (size_t i = 0; i < n && rc == 0; ++i) {
        if ((rc = sorters[i]->finish())) break;
        rc = fresh->bulkLoad(i, *sorters[i]);
        // Records repeating a unique key stay in the data file; the first in physical order
        // keeps the key.
        if (sorters[i]->skipped())
            log.debugLvl(1, "ISAM rebuild of %s: index %zu: %llu records repeat a unique key and have no key\n",
                         base_.c_str(), i, (unsigned long long)sorters[i]->skipped());
        sorters[i].reset();
    }
    if (rc == 0) {
        IndexState st;
        st.clean = false;
        st.generation = rec_.generation();
        st.nominalNodeSize = config_.nodeSize;
        rc = fresh->setState(st);
    }
    int rc2 = fresh->close();
    if (rc == 0) rc = rc2;
    if (rc) {
        ::unlink(tmp.c_str());
        return fail(rc, fresh->lastErrno());
    }
    // The index in use serves until the new one is open under its name: a rename or an open that
    // fails leaves the table the index it had (still suspect, so a later open rebuilds it), never
    // none. A rename made whose folder's sync failed is in place: the new index serves, and the
    // failure is reported as a failed write (no more changes; the next open rebuilds).
    struct stat made{};
    const bool inPlace = tmp == path;
    if (!inPlace && ::stat(tmp.c_str(), &made) != 0) {
        errno_ = errno;
        ::unlink(tmp.c_str());
        return ctERR_WRITE;
    }
    testStep("index-rename");
    int renameError = inPlace ? 0 : replaceFile(tmp, path);
    if (renameError) {
        struct stat named{};
        const bool renamed = ::stat(path.c_str(), &named) == 0 && named.st_dev == made.st_dev && named.st_ino == made.st_ino;
        if (!renamed) {
            // Both files are whole: changes go on, through the index they had.
            ::unlink(tmp.c_str());
            errno_ = renameError;
            return ctERR_WRITE;
        }
    }
    std::unique_ptr<IndexFile> placedIndex = makeIndexFile();
    if ((rc = placedIndex->open(path, true, indexOptions()))) return fail(rc, placedIndex->lastErrno());
    if (idx_) idx_->close();
    idx_ = std::move(placedIndex);
    if (replaced) *replaced = true;
    idxMarked_ = true;
    idxSuspect_ = false;
    for (KeyCursor& c : keyWalk_) c.valid = false;
    return renameError ? fail(ctERR_WRITE, renameError) : 0;
}

int DataFile::rebuildIndex(size_t index) {
    if (!idx_ || index >= def_.indexes.size()) return 0;
    int rc = ensureChanging();
    if (rc) return rc;
    if ((rc = idx_->clear(index))) return fail(rc, idx_->lastErrno());
    KeySorter sorter(keys_.keyLength(index), tempPrefixFor(config_, base_), config_.sortBudget, !keys_.duplicates(index));
    std::vector<uint8_t> key(keys_.keyLength(index));
    ScanResult scanned;
    rc = rec_.scan(
        false,
        [&](uint64_t offset, const std::vector<uint8_t>& record) {
            if (!keys_.qualifies(index, record.data(), record.size())) return 0;
            if (keys_.extract(index, record.data(), record.size(), offset, key.data()) != 0) return 0;
            return sorter.add(key.data(), offset);
        },
        scanned);
    if (rc == 0) rc = sorter.finish();
    if (rc == 0) rc = idx_->bulkLoad(index, sorter);
    if (rc) idxSuspect_ = true;
    keyWalk_[index].valid = false;
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Definition, schema, conditions, modes, resources
// ---------------------------------------------------------------------------------------------

int DataFile::storeDefinition(const Definition& def) {
    if (!writable_) return fail(ctERR_BAD_PARAMETER, 0);
    bool sameKeys = def_.sameKeysAs(def);
    Definition previous = def_;
    def_ = def;
    int rc = buildKeys();
    if (rc == 0) rc = writeDefinition();
    if (rc) {
        // The open file keeps the definition its file still holds.
        def_ = previous;
        buildKeys();
        return rc;
    }
    if (!sameKeys && idx_) {
        bool replaced = false;
        rc = rebuildIndexes(&replaced);
        if (rc && !replaced) {
            // The index in use still has the keys before: so has the open file again, and so has
            // the data file where that write goes through. The index stays suspect either way, so
            // the next open rebuilds it for whichever definition the file holds.
            def_ = previous;
            buildKeys();
            told_ = writeDefinition() == 0 ? Refusal::Nothing : Refusal::Unknown;
        } else if (rc) {
            told_ = Refusal::Done; // the file holds the new definition and its index
        }
    }
    return rc;
}

int DataFile::putSchema(const DODA* doda, unsigned count) {
    judging();
    return judged(storeSchema(doda, count));
}

int DataFile::storeSchema(const DODA* doda, unsigned count) {
    Definition d = def_;
    int rc = d.takeDoda(doda, count);
    if (rc) return rc;
    KeyLayout probe;
    if ((rc = probe.build(d, rec_.variableLength(), rec_.eightByteOffsets()))) return rc;
    return storeDefinition(d);
}

int DataFile::setCondition(size_t index, const std::string& text) {
    if (index >= def_.indexes.size() || !writable_) return fail(ctERR_BAD_PARAMETER, 0);
    const std::string previous = def_.indexes[index].condition;
    int rc = keys_.setCondition(index, text);
    if (rc) return rc;
    Definition next = def_;
    next.indexes[index].condition = text;
    if ((rc = commitDefinition(next))) {
        keys_.setCondition(index, previous);
        return rc;
    }
    if ((rc = rebuildIndex(index)) == 0) return 0;
    // Refused, the file keeps the condition it had, as where the store itself failed: a caller
    // that logged the change takes it back. The index is rebuilt for it again (suspect still, so
    // the next open rebuilds it whatever this one does).
    keys_.setCondition(index, previous);
    next.indexes[index].condition = previous;
    if (commitDefinition(next) == 0) rebuildIndex(index);
    return rc;
}

int DataFile::putFileMode(uint32_t mode) {
    if (!writable_) return fail(ctERR_BAD_PARAMETER, 0);
    rec_.setFileMode(mode);
    return ensureChanging();
}

namespace {
bool resourceIdentity(const uint8_t* bytes, uint32_t length, uint32_t& type, int32_t& number) {
    if (!bytes || length < 8) return false;
    std::memcpy(&type, bytes, 4);
    std::memcpy(&number, bytes + 4, 4);
    return true;
}
} // namespace

int DataFile::addResource(const uint8_t* bytes, uint32_t length) {
    uint32_t type;
    int32_t number;
    if (!writable_ || !resourceIdentity(bytes, length, type, number)) return fail(ctERR_BAD_PARAMETER, 0);
    if (def_.findResource(type, number)) return ctERR_RES_EXISTS;
    Definition next = def_;
    next.resources.push_back(Resource{type, number, std::vector<uint8_t>(bytes, bytes + length)});
    return commitDefinition(next);
}

int DataFile::updateResource(const uint8_t* bytes, uint32_t length) {
    uint32_t type;
    int32_t number;
    if (!writable_ || !resourceIdentity(bytes, length, type, number)) return fail(ctERR_BAD_PARAMETER, 0);
    if (!def_.findResource(type, number)) return ctERR_RES_NOT_FOUND;
    Definition next = def_;
    next.findResource(type, number)->bytes.assign(bytes, bytes + length);
    return commitDefinition(next);
}

int DataFile::getResource(uint32_t type, uint8_t* buffer, uint32_t size, uint32_t& index) {
    Resource* r = def_.findResource(type, -1);
    if (!r) return ctERR_RES_NOT_FOUND;
    if (!buffer || size < r->bytes.size()) return ctERR_RES_BUFFER;
    std::memcpy(buffer, r->bytes.data(), r->bytes.size());
    index = uint32_t(r - def_.resources.data()) + 1;
    return 0;
}

} // namespace isam
