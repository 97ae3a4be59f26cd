// The hard-links table: for each link the device and inode it shares with its other links, its
// path and a change time, so that every path of one (device, inode) pair can be listed in the
// order the links were inserted. Opened for writing it loads in bulk, with the index built once
// at close (or at the first search).
#pragma once

#include "ctree.h"

#include <atomic>
#include <cstdint>
#include <string>

// The record image (1064 bytes).
struct HardLinksRecord {
    HardLinksRecord() { initialize(); }
    void initialize();
    uint64_t device;
    uint64_t inode;
    uint64_t nameHash; // the running number that keeps each key unique
    uint64_t ctime;
    char linkPath[1025];
};
static_assert(sizeof(HardLinksRecord) == 1064, "hard-links record is 1064 bytes");

// The running number of the process, shared by every hard-links table: each insert takes the
// next one. An existing table opened for writing raises it to its largest stored number first,
// so that a later process never makes a key that exists already.
extern std::atomic<unsigned long long> recordIndex;

class HardLinksTable : public TCtreeTable {
public:
    HardLinksTable();
    ~HardLinksTable() override;

    int initialize(const char* name) override;
    void registerTable() override;
    const char* getTableType() override;
    bool createHugeFile() override { return true; }
    int hugeFileIncr() override { return 0x40000; }

    // Once per object: the folder, read-only or writing, the base name (null: "hardLinks").
    int setDirectory(const char* directory, bool readOnly, const char* name);
    int openOrCreate();
    // 0 added, -1 failure; `name` is not used.
    int insert(unsigned long long device, unsigned long long inode, unsigned int changeTime, const char* linkPath,
               const char* name);
    // 1 found, 0 none, -1 failure.
    int searchFirst(unsigned long long device, unsigned long long inode, std::string& linkPath,
                    unsigned long long& changeTime, std::string& name);
    int searchNext(std::string& linkPath, unsigned long long& changeTime);
    // Builds the index when still loading, then closes.
    int close();
    // 0 both files deleted; -1 not set up or a file missing; -2 a deletion failed.
    int removeTable();

private:
    // Raises recordIndex to the largest running number stored in the open table.
    void seedRecordIndex();
    void clearSearch() { searchDevice = searchInode = 0; }

    bool initialized;
    bool readOnly;
    std::string tablePath;
    uint64_t searchDevice;
    uint64_t searchInode;
    HardLinksRecord* record;
};
