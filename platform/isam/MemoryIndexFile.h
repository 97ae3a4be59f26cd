// A plain index file: every index held in memory as an ordered map, the whole file written at
// flush and close. It answers the IndexFile seam simply and exactly; the B+tree file is the
// one for large tables (see IndexFactory.cpp).
#pragma once

#include "isam/FileIo.h"
#include "isam/IndexFile.h"

#include <map>
#include <string>
#include <vector>

namespace isam {

class MemoryIndexFile : public IndexFile {
public:
    int create(const std::string& path, const std::vector<IndexDef>& defs, const IndexOptions& options) override;
    int open(const std::string& path, bool writable, const IndexOptions& options) override;
    int flush() override;
    int close() override;
    int lastErrno() const override { return errno_; }

    size_t indexCount() const override { return defs_.size(); }
    IndexDef indexDef(size_t index) const override { return defs_[index]; }
    uint64_t entryCount(size_t index) const override { return maps_[index].size(); }

    IndexState state() const override { return state_; }
    int setState(const IndexState& state) override;

    int insert(size_t index, const uint8_t* key, uint64_t offset) override;
    int erase(size_t index, const uint8_t* key, uint64_t offset) override;
    int seek(size_t index, Seek mode, const uint8_t* key, uint8_t* foundKey, uint64_t& offset) override;
    int first(size_t index, uint8_t* foundKey, uint64_t& offset) override;
    int last(size_t index, uint8_t* foundKey, uint64_t& offset) override;
    int bulkLoad(size_t index, EntrySource& source) override;
    int clear(size_t index) override;

    IndexStats stats() const override { return stats_; }

private:
    using Map = std::map<std::string, uint64_t>;
    int writeHeader();
    int writeBody();
    int fail(int code, int err);
    std::string keyOf(size_t index, const uint8_t* key) const {
        return std::string(reinterpret_cast<const char*>(key), defs_[index].keyLength);
    }
    void give(size_t index, Map::const_iterator it, uint8_t* foundKey, uint64_t& offset) const;

    File file_;
    bool writable_ = false;
    bool changed_ = false;
    int errno_ = 0;
    std::vector<IndexDef> defs_;
    std::vector<Map> maps_;
    IndexState state_;
    IndexStats stats_;
};

} // namespace isam
