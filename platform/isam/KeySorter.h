// Sorts the keys of one index for a rebuild: in memory up to a budget, then in sorted runs in
// temporary files (named from the instance's temporary-name prefix, removed at once) merged at
// the end. Entries come out in key order, equal keys in offset order.
#pragma once

#include "isam/FileIo.h"
#include "isam/IndexFile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace isam {

class KeySorter : public EntrySource {
public:
    // keepFirstOnly: of entries with equal keys only the one of the lowest offset comes out
    // (a unique index rebuilt from records that repeat a key); the rest are counted.
    KeySorter(uint32_t keyLength, std::string tempPrefix, size_t memoryBudget, bool keepFirstOnly);
    ~KeySorter() override;

    // 0, or an ISAM code when a run cannot be written (errno in lastErrno()).
    int add(const uint8_t* key, uint64_t offset);
    int finish();
    bool next(const uint8_t*& key, uint64_t& offset) override;

    uint64_t skipped() const { return skipped_; }
    int lastErrno() const { return errno_; }
    size_t runs() const { return runs_.size(); }

private:
    struct Run;
    int spill();
    void sortBuffer();
    bool nextRaw(const uint8_t*& entry);

    uint32_t keyLength_;
    size_t entrySize_;
    std::string prefix_;
    size_t budget_;
    bool keepFirstOnly_;
    std::vector<uint8_t> buffer_;
    std::vector<uint32_t> order_;
    size_t cursor_ = 0;
    std::vector<std::unique_ptr<Run>> runs_;
    std::vector<size_t> heap_;
    bool merging_ = false;
    std::vector<uint8_t> last_;
    std::vector<uint8_t> prevKey_;
    bool haveLast_ = false;
    uint64_t skipped_ = 0;
    int errno_ = 0;
};

} // namespace isam
