// One open data file with its index file: the records, the keys of every index kept in step
// with them, and the current positions (the file's own and one per position context).
#pragma once

#include "isam/Definition.h"
#include "isam/FileIo.h"
#include "isam/IndexFile.h"
#include "isam/KeyLayout.h"
#include "isam/RecordFile.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace isam {

// What the instance lends to its files.
struct EngineConfig {
    uint32_t nodeSize = 4096;      // index node size in bytes
    uint32_t indexCachePages = 1024;
    uint32_t dataCacheBlocks = 1024; // 4 KiB blocks of a data file kept in memory for reads
    std::string tempPrefix;        // prefix of temporary files; empty: next to the table
    size_t sortBudget = 64u << 20; // memory of a rebuild's key sort before it spills to files
};

// A current position: the current record, and the key through which it was reached.
struct Position {
    bool valid = false;   // there is a current record ...
    bool deleted = false; // ... which was deleted (or could not be read) since
    uint64_t offset = 0;
    std::vector<uint8_t> record; // its bytes as last read (empty when unreadable)
    int keyIndex = -1;           // the index whose stored key `key` is (-1: none)
    std::vector<uint8_t> key;
};

// A key-prefix set of one index.
struct KeySet {
    std::vector<uint8_t> prefix; // normalised
    size_t length = 0;           // significant bytes
    bool positioned = false;
    std::vector<uint8_t> key;    // stored key of the set's current entry
};

struct OpenOptions {
    bool writable = false;
    bool withIndexes = true;  // false: the data file alone (adds keep no index)
    bool forceRebuild = false;
    bool rebuildIfStale = true;
    // The files are a private copy under names of their own, which no other opener looks for: a
    // rebuilt index is made under its own name, where what removes the copy finds it too.
    bool privateCopy = false;
};

class DataFile {
public:
    explicit DataFile(const EngineConfig& config) : config_(config) {}
    ~DataFile();
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;

    // Makes base.dat and base.idx from a definition and opens both for writing. Without `place`
    // both stay under private names until placeNames: what is stored meanwhile (the schema, the
    // resources) is in the data file before it takes its name, and a close before that removes
    // them, so a create is whole or absent at any death.
    int create(const std::string& base, const Definition& def, const RecordFileSetup& setup, bool place = true);
    // Gives the files of an unplaced create their names, the data file first (a data file alone
    // opens, its index made again from it). EEXIST's code when the table was made meanwhile.
    int placeNames();
    bool placed() const { return datMade_.empty(); }
    // Opens base.dat and (withIndexes) base.idx, rebuilding a stale index when it may.
    int open(const std::string& base, const OpenOptions& options);
    // Flushes, marks both files clean and closes. 0 or an ISAM code (closed either way).
    int close();

    const std::string& base() const { return base_; }
    bool writable() const { return writable_; }
    bool indexesOpen() const { return idx_ != nullptr; }
    size_t indexCount() const { return def_.indexes.size(); }
    const Definition& definition() const { return def_; }
    const KeyLayout& keys() const { return keys_; }
    RecordFile& records() { return rec_; }
    IndexFile* index() { return idx_.get(); }
    int lastErrno() const { return errno_; }
    bool variableLength() const { return rec_.variableLength(); }
    uint32_t fixedLength() const { return rec_.fixedLength(); }
    uint32_t openFiles() const { return (rec_.isOpen() ? 1 : 0) + (idx_ ? 1 : 0); }

    // Definition changes (stored in the meta record).
    int storeDefinition(const Definition& def); // rebuilds the indexes when their keys change
    int putSchema(const DODA* doda, unsigned count);
    int setCondition(size_t index, const std::string& text);
    int putFileMode(uint32_t mode);
    int addResource(const uint8_t* bytes, uint32_t length);
    int updateResource(const uint8_t* bytes, uint32_t length);
    // 0 found (copied); 408 absent; 404 buffer too small.
    int getResource(uint32_t type, uint8_t* buffer, uint32_t size, uint32_t& index);

    // Records, all indexes in step. The add makes the new record current.
    int add(const uint8_t* data, uint32_t length);
    int deleteCurrent();
    int rewriteCurrent(const uint8_t* data, uint32_t length);

    // What the last refused add, delete, rewrite or schema store left for the next open to find:
    // nothing of it (the record file took none of its writes; an index it touched is as before,
    // or rebuilt from the records at that open), the change whole (a step after it failed), or
    // what cannot be told (some of its writes were made, or a refused one may have torn bytes).
    enum class Refusal : uint8_t { Nothing, Done, Unknown };
    Refusal lastRefusal() const { return lastRefusal_; }

    // Positions. index -1 is the physical order. Each positioning reads the record into the
    // position in use; its bytes are then in current().record.
    Position& current() { return active_ < 0 ? plain_ : contexts_[active_]; }
    int first(int index);
    int last(int index);
    int next(int index);
    int previous(int index);
    int seek(int index, Seek mode, const uint8_t* target); // full caller key image
    int setCurrent(uint64_t offset);
    int reread();                                          // the current record from disk

    // Sets of an index.
    int setFirst(int index, KeySet& set, const uint8_t* target, size_t length);
    int setLast(int index, KeySet& set, const uint8_t* target, size_t length);
    int setNext(int index, KeySet& set);
    int setPrevious(int index, KeySet& set);

    // Key walks (apart from the record position): the key in caller form and the offset.
    int keyFirst(int index, uint8_t* key, uint64_t& offset);
    int keyLast(int index, uint8_t* key, uint64_t& offset);
    int keyNext(int index, uint8_t* key, uint64_t& offset);
    int keyPrevious(int index, uint8_t* key, uint64_t& offset);

    // Reads the record at an offset without moving any position.
    int readAt(uint64_t offset, std::vector<uint8_t>& out);

    // Position contexts.
    void openContext(int id);
    bool hasContext(int id) const { return contexts_.count(id) != 0; }
    void useContext(int id) { active_ = id; }
    void closeContext(int id);

    // Rebuilds every index from the records (repairing the data file first).
    int rebuildIndexes(bool* replaced = nullptr);
    // Rebuilds one index (its condition changed).
    int rebuildIndex(size_t index);

    // Bulk-build knobs for tests.
    const EngineConfig& config() const { return config_; }

private:
    int addRecord(const uint8_t* data, uint32_t length);
    int deleteRecord();
    int rewriteRecord(const uint8_t* data, uint32_t length);
    int storeSchema(const DODA* doda, unsigned count);
    // A change begun with `judging` and ended through `judged` keeps, when refused, what it left
    // (lastRefusal): a step may tell it (told_), else the record file's writes since it began do.
    void judging() {
        told_.reset();
        changesBefore_ = rec_.changes();
    }
    bool recordsUnchanged() const { return rec_.changes() == changesBefore_; }
    int judged(int rc);
    int ensureChanging();
    // Keeps err; a failed write (of either file) also ends the changes of this session.
    int fail(int code, int err);
    int failFrom(int code) { return fail(code, code ? rec_.lastErrno() : 0); }
    int writeDefinition();
    // Writes `next` and only then makes it the open file's definition: a failed write leaves the
    // open file with what its file still holds.
    int commitDefinition(const Definition& next);
    int buildKeys();
    int openIndex(bool writable, bool& stale);
    int positionAt(Position& p, uint64_t offset, int keyIndex, const uint8_t* key);
    int keyOfCurrent(int index, std::vector<uint8_t>& key);
    int physical(bool forward, bool fromStart);
    int end(int index, bool first);
    int step(int index, bool forward);
    int setStep(int index, KeySet& set, Seek mode, const uint8_t* from);
    int defineSet(int index, KeySet& set, const uint8_t* target, size_t length, bool fromFirst);
    int keyStep(int index, Seek mode, bool fromEnd, bool forward, uint8_t* key, uint64_t& offset);
    void forEachPosition(uint64_t offset, bool deleted, uint64_t movedTo);
    bool indexUsable(int index) const { return idx_ && index >= 0 && size_t(index) < def_.indexes.size(); }
    IndexOptions indexOptions() const;

    const EngineConfig& config_; // the instance's, which outlives its files
    std::string base_;
    std::string datMade_, idxMade_; // private names of a create not yet placed
    bool writable_ = false;
    bool privateCopy_ = false;
    RecordFile rec_;
    std::unique_ptr<IndexFile> idx_;
    bool idxMarked_ = false;  // the index file was marked not clean for this session
    bool idxSuspect_ = false; // an index was found out of step: leave it to a rebuild
    int writeFailed_ = 0;     // errno of a failed write of either file: no more changes
    Definition def_;
    KeyLayout keys_;
    int errno_ = 0;
    Refusal lastRefusal_ = Refusal::Nothing;
    std::optional<Refusal> told_; // what the running change told of itself
    uint64_t changesBefore_ = 0;

    Position plain_;
    std::map<int, Position> contexts_;
    int active_ = -1;

    struct KeyCursor {
        bool valid = false;
        std::vector<uint8_t> key;
    };
    std::vector<KeyCursor> keyWalk_;

    // Scratch buffers (no allocation per call once grown).
    std::vector<std::vector<uint8_t>> oldKeys_, newKeys_;
    std::vector<uint8_t> oldPresent_, newPresent_;
    std::vector<uint8_t> work_, found_, sought_;
};

} // namespace isam
