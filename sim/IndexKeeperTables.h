// The index tables of a simulated media server's index keeper: one table of entries (a logged
// record's path, kind and numbers) and one of their metadata, kept as the packed metadata
// buffer of the entry cut into fixed-size pieces. Paths are found through 64-bit hashes of
// their collapsed form (repeated delimiters count as one, no trailing delimiter), by the
// entry's own path or by its parent's.
//
// Threads: one caller at a time (the keeper holds its lock around every call).
#pragma once

#include "ctree.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

#pragma pack(push, 1)
struct KeeperEntryRecord {
    uint64_t id;
    uint64_t parentHash;
    uint64_t pathHash;
    uint64_t jobId;
    uint64_t mode;
    uint64_t flags;
    uint64_t size;
    uint64_t metadataBytes;
    int32_t isDirectory;
    char path[1101];
};
struct KeeperValueRecord {
    uint64_t entryId;
    uint32_t piece;
    uint32_t length;
    char data[8192];
};
#pragma pack(pop)

class KeeperEntryTable : public TCtreeTable {
public:
    int initialize(const char* name) override;
    void registerTable() override { internalRegisterTable(4, 2, 4); }
    const char* getTableType() override { return "Keeper Entries"; }
};

class KeeperValueTable : public TCtreeTable {
public:
    int initialize(const char* name) override;
    void registerTable() override { internalRegisterTable(4, 2, 4); }
    const char* getTableType() override { return "Keeper Values"; }
};

// One entry as the keeper hands it out.
struct KeptEntry {
    uint64_t jobId = 0;
    std::string path; // collapsed
    bool directory = false;
    uint64_t mode = 0, flags = 0, size = 0;
    std::string metadata; // the packed metadata buffer (empty: none)
};

class KeeperIndex {
public:
    // Creates or opens the two tables in `folder`; throws ScriptError when it cannot.
    explicit KeeperIndex(const std::string& folder);
    ~KeeperIndex();

    // Stores an entry, replacing one of the same collapsed path.
    void put(const KeptEntry& entry);
    // The entries directly below `path`, or the one entry at it, in path order.
    std::vector<KeptEntry> children(const std::string& path);
    std::vector<KeptEntry> at(const std::string& path);
    size_t count();

    // "a//b/" with delimiter '/' gives "a/b"; the delimiter alone stays.
    static std::string collapse(const std::string& path, char delimiter);

private:
    std::vector<KeptEntry> byHash(int index, uint64_t hash);
    KeptEntry load(const KeeperEntryRecord& record);
    void removeEntry(uint64_t id);

    KeeperEntryTable entries_;
    KeeperValueTable values_;
    uint64_t nextId_ = 1;
};

} // namespace sim
