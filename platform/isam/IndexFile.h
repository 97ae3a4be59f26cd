// The seam between the ISAM engine and its index file (".idx").
//
// One index file holds all indexes of one data file. Each index is an ordered set of
// fixed-length byte-string keys, compared with memcmp, each carrying the 64-bit offset of its
// record in the data file. Keys of one index are unique: the engine appends the record offset
// (big-endian) to the keys of an index that allows duplicates, so equal values still differ.
// The engine builds every key already normalised (memcmp order is the wanted order) and pads
// partial search keys to the full length itself.
//
// The index is derived data: the engine can always rebuild it from the data file. The header
// state below lets it tell whether the file covers the data file (clean close, same generation).
//
// Results are ISAM codes (ctree.h): 0; 2 key exists; 4 key missing; 12 cannot open;
// 17 cannot create; 35/36/37 seek/read/write failure with the errno in lastErrno()
// (36 with EBADMSG: the file's bytes are damaged); 101 no such entry; 749 bad argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace isam {

struct IndexDef {
    uint32_t keyLength = 0;  // bytes of every key of this index, 1 to 32767
    bool duplicates = false; // informational: the keys end in the record offset
};

struct IndexOptions {
    uint32_t nodeSize = 4096;   // node size the instance asks for; a file may use larger nodes for long keys
    uint32_t cachePages = 1024; // page-cache budget of this file, in nodes
};

// Stored in the file's header.
struct IndexState {
    bool clean = false;           // every change reached the file and it was closed (or flushed) after it
    uint64_t generation = 0;      // generation of the data file this index covers
    uint32_t nominalNodeSize = 0; // node size the instance asked for when the file was made
};

enum class Seek { Equal, GreaterEqual, Greater, LessEqual, Less };

struct IndexStats {
    uint64_t requests = 0; // node requests
    uint64_t hits = 0;     // of them answered by the cache
    uint64_t reads = 0, bytesRead = 0;
    uint64_t writes = 0, bytesWritten = 0;
};

// Entries for a bulk build, in strictly ascending key order.
class EntrySource {
public:
    virtual ~EntrySource() = default;
    // The next entry (key valid until the next call), or false at the end.
    virtual bool next(const uint8_t*& key, uint64_t& offset) = 0;
};

class IndexFile {
public:
    virtual ~IndexFile() = default;

    // Makes a new file (17 when it exists or cannot be made) with empty indexes, open for writing;
    // its state starts not clean, generation 0, nominal node size = options.nodeSize.
    virtual int create(const std::string& path, const std::vector<IndexDef>& defs, const IndexOptions& options) = 0;
    // Opens an existing file (12 when missing); a damaged header gives 36 with EBADMSG.
    virtual int open(const std::string& path, bool writable, const IndexOptions& options) = 0;
    // Writes every changed node to the file.
    virtual int flush() = 0;
    // Flushes and releases the file; the object can create or open again afterwards.
    virtual int close() = 0;
    virtual int lastErrno() const = 0;

    virtual size_t indexCount() const = 0;
    virtual IndexDef indexDef(size_t index) const = 0;
    virtual uint64_t entryCount(size_t index) const = 0;

    virtual IndexState state() const = 0;
    // Writes the state to the header and syncs it to the disk before returning. The engine sets
    // clean=false before the first change of a session, and clean=true after a flush at close.
    virtual int setState(const IndexState& state) = 0;

    // Adds an entry (2 when the key exists; nothing changed then).
    virtual int insert(size_t index, const uint8_t* key, uint64_t offset) = 0;
    // Removes the entry of that key when it carries that offset (4 otherwise; nothing changed).
    virtual int erase(size_t index, const uint8_t* key, uint64_t offset) = 0;
    // The entry that `mode` picks against `key` (keyLength bytes): its key into foundKey
    // (keyLength bytes) and its offset. 101 when there is none.
    virtual int seek(size_t index, Seek mode, const uint8_t* key, uint8_t* foundKey, uint64_t& offset) = 0;
    virtual int first(size_t index, uint8_t* foundKey, uint64_t& offset) = 0; // 101 when empty
    virtual int last(size_t index, uint8_t* foundKey, uint64_t& offset) = 0;  // 101 when empty
    // Fills an empty index from sorted entries (2 on a key out of order or repeated; the index
    // is then empty again).
    virtual int bulkLoad(size_t index, EntrySource& source) = 0;
    // Removes every entry of one index.
    virtual int clear(size_t index) = 0;

    virtual IndexStats stats() const = 0;
};

// The implementation the engine uses (defined in IndexFactory.cpp).
std::unique_ptr<IndexFile> makeIndexFile();

} // namespace isam
