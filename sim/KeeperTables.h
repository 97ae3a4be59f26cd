// The index tables of one job at a simulated media server's index keeper: a table of entries
// (path, kind, attributes, where the data lies), a table of their metadata (the packed metadata
// buffer of an entry cut into fixed-size pieces) and a table of folder listings (the complete
// child list of a folder as of this job, see KeeperStore.h). Paths are found through 64-bit
// hashes of their collapsed form (repeated delimiters count as one, no trailing delimiter),
// by the entry's own path or by its parent's; the texts themselves decide, so a hash that two
// paths share never mixes them up.
//
// A path sent twice in one job (a stream that resumed from a restart point sends what followed
// it again) is kept twice: adds never read, and readers take the later one.
//
// Threads: one caller at a time (the store holds its lock around every call).
#pragma once

#include "ctree.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

constexpr size_t kKeeperPathRoom = 4096; // a path or link target of at most 4095 bytes

#pragma pack(push, 1)
// One entry. Fixed part up to `path`; `path` and `link` are packed as NUL-ended texts.
struct KeeperEntryRecord {
    uint64_t id;            // 1, 2, ... in the order added: the later of two copies wins
    uint64_t parentHash;
    uint64_t pathHash;
    uint64_t mode;
    uint64_t flags;
    uint64_t size;
    uint64_t mtime;
    uint64_t offset;        // data offset in the archive file
    uint64_t afile[3];      // the archive file
    uint64_t metadataBytes;
    int32_t kind;           // kKindDirectory | kKindSymlink
    char path[kKeeperPathRoom];
    char link[kKeeperPathRoom];
};
// One piece of a byte block that belongs to an owner (an entry's metadata, a folder's listing).
struct KeeperPieceRecord {
    uint64_t owner;
    uint32_t piece;
    uint32_t length;
    char data[8192];
};
#pragma pack(pop)

constexpr int32_t kKindDirectory = 1;
constexpr int32_t kKindSymlink = 2;

class KeeperEntryTable : public TCtreeTable {
public:
    // Its indexes: by parent hash and by path hash, each then by id. No index by id alone: the
    // next id after a reopening comes from one walk of the records (JobTables::highestId).
    static constexpr int kByParent = 0, kByPath = 1, kEntryIndexes = 2;
    static constexpr int kPhysicalOrder = -1;
    int initialize(const char* name) override;
    void registerTable() override { internalRegisterTable(4, 2, 4); }
    const char* getTableType() override { return "Keeper Entries"; }
};

class KeeperPieceTable : public TCtreeTable {
public:
    int initialize(const char* name) override;
    void registerTable() override { internalRegisterTable(4, 2, 4); }
    const char* getTableType() override { return "Keeper Pieces"; }
};

// One entry as the keeper hands it out.
struct KeptEntry {
    uint64_t jobId = 0;
    std::string path; // collapsed
    bool directory = false;
    bool symlink = false;
    uint64_t mode = 0, flags = 0, size = 0, mtime = 0, offset = 0;
    uint64_t afile[3] = {0, 0, 0};
    std::string link;     // target of a symbolic link
    std::string metadata; // the packed metadata buffer (empty: none)
};

// Which entries of a listing come with their metadata (null: every entry). The entry it is
// asked about holds everything but its metadata.
using MetadataWanted = std::function<bool(const KeptEntry&)>;

// Copies the numbers an entry shares, under the same names, with the records that carry it
// (the update-index record, the keeper's table record).
template <class From, class To>
void copyEntryNumbers(const From& from, To& to) {
    to.mode = from.mode;
    to.flags = from.flags;
    to.size = from.size;
    to.mtime = from.mtime;
    to.offset = from.offset;
    std::copy(from.afile, from.afile + 3, to.afile);
}

// Path helpers shared by the keeper's tables and queries. The delimiter of a path is its first
// character: every entry path starts with it.
namespace keeperpath {
char delimiterOf(const std::string& path);
// "a//b/" with delimiter '/' gives "a/b"; the delimiter alone stays.
std::string collapse(const std::string& path);
// The parent of a collapsed path ("" for the root or a path without a delimiter).
std::string parentOf(const std::string& collapsed);
// The last name of a collapsed path.
std::string nameOf(const std::string& collapsed);
uint64_t hashOf(std::string_view text);
// The names of a listing as its table holds them after the folder's own path: each ended by a NUL.
std::string listingBytes(const std::vector<std::string>& names);
// Calls `each` with every name of such bytes (a listing as listedNames gives it), in order, until
// one call gives true; gives whether one did.
template <class Each>
bool anyListed(std::string_view bytes, Each each) {
    for (size_t at = 0; at < bytes.size();) {
        const size_t end = std::min(bytes.find('\0', at), bytes.size());
        if (each(bytes.substr(at, end - at))) return true;
        at = end + 1;
    }
    return false;
}
// hashOf(path) and hashOf(parentOf(path)) in one pass, without a copy, when `path` is already
// collapsed (as entries mostly arrive); false, with nothing set, when it is not.
bool hashesOfCollapsed(const std::string& path, uint64_t& pathHash, uint64_t& parentHash);
} // namespace keeperpath

// Defines `table` at `path` and opens its files, or creates them when there are none; throws
// ScriptError when it cannot.
void openOrCreateTable(TCtreeTable& table, const std::string& path);

class JobTables {
public:
    // Opens the job's tables in `folder`; a job without tables gets copies of the empty tables
    // of `emptySet` (made by makeEmptySet), which costs a few file copies where making new
    // tables writes and syncs each file several times. Throws ScriptError when it cannot.
    JobTables(const std::string& folder, uint64_t jobId, const std::string& emptySet);
    // Makes a set of empty tables in `folder` (when it has none) and closes them.
    static void makeEmptySet(const std::string& folder);
    ~JobTables();
    JobTables(const JobTables&) = delete;
    JobTables& operator=(const JobTables&) = delete;

    // Adds an entry (its path collapsed); throws ScriptError when the table refuses it.
    void add(const KeptEntry& entry);
    // The complete child list of `folder` as of this job (names, not paths); a later call for
    // the same folder replaces it.
    void setListing(const std::string& folder, const std::vector<std::string>& names);

    // The entries directly below the collapsed `folder`, one per path (the later copy), in
    // path order; the metadata of those `wanted` leaves out (when given) is not read.
    std::vector<KeptEntry> children(const std::string& folder, const MetadataWanted& wanted = nullptr);
    // The entry at the collapsed `path` (the later copy); false when the job has none.
    bool at(const std::string& path, KeptEntry& out);
    // Removes the job's listing of `folder` (none: nothing happens).
    void dropListing(const std::string& folder);
    // Whether the job gave a listing for the collapsed `folder`, and its names.
    bool listing(const std::string& folder, std::set<std::string>& names);
    // The names of the job's listing of the collapsed `folder`, each ended by a NUL (none when
    // the job gave no listing of it): one read of the listing, for KeeperListingIndex.
    std::optional<std::string> listedNames(const std::string& folder);
    size_t count();
    // The id of the newest entry (0 when none): the mark of a restart point.
    uint64_t lastId();
    // The job's restart mark as its tables keep it: the newest entry id a restart point made
    // valid and the point's text ("" where it is only where a stream began), and the newest id
    // before the job's run began. While the listings of a restart point or a commit are being
    // written, `writing` names their folders (all the job's listings when they did not fit):
    // until the mark is kept again, none of them is valid, nor is any entry of the run.
    struct Mark {
        uint64_t lastKept = 0;
        uint64_t runBase = 0;
        std::string text;
        bool writing = false;
        std::optional<std::vector<std::string>> folders; // of a writing mark (none: all)
    };
    // Keeps the mark (one record, replaced in place, so that a death at any step leaves the old
    // mark or the new one). Throws ScriptError when the table refuses it.
    void keepMark(const Mark& mark);
    // The mark keepMark kept; false where none was (tables of an older keeper).
    bool mark(Mark& mark);
    // Removes every listing of the job.
    void dropListings();
    // Drops every entry added after the one of id `lastKept`, with its metadata: what a failed
    // stream sent after its last restart point was never made valid.
    void dropAfter(uint64_t lastKept);
    uint64_t jobId() const { return jobId_; }

private:
    KeptEntry load(const KeeperEntryRecord& record);
    // Removes the owner's pieces from `table`.
    void dropPieces(KeeperPieceTable& table, uint64_t owner);
    // The highest id the entries hold (0 when none).
    uint64_t highestId();
    // The owner's bytes; `expected` (when known) sizes the text once.
    std::string readPieces(KeeperPieceTable& table, uint64_t owner, size_t expected);
    void writePieces(KeeperPieceTable& table, uint64_t owner, const std::string& bytes);

    uint64_t jobId_;
    KeeperEntryTable entries_;
    KeeperPieceTable values_;
    KeeperPieceTable listings_;
    std::set<uint64_t> listed_; // hashes of the folders with a listing
    uint64_t nextId_ = 0;       // 0: not known yet (found before the first add)
};

} // namespace sim
