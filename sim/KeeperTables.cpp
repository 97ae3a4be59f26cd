/*
 * Keeps one job's index in three c-tree tables: its entries, their metadata, and its folder
 * listings together with its restart mark. Entries are found by 64-bit hashes of their path and
 * parent path, and a look-up then compares the stored text, since two paths may share a hash.
 * Metadata and listings vary in length, so they are cut into numbered pieces under an owner: the
 * entry's id, or the folder's hash. Ids ascend as entries are added, which lets a path's newest
 * copy win and lets dropAfter cut the job back to a mark. No lock is taken here, yet calls move
 * the tables' current record and nextId_, so calls on one JobTables must come one at a time.
 */
#include "sim/KeeperTables.h"

#include "base/HugePages.h"
#include "sim/PeerSession.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <string_view>


namespace sim {

namespace keeperpath {

// An empty path has no first character to go by, so it counts as delimited by '/'.
char delimiterOf(const std::string& path) { return path.empty() ? '/' : path[0]; }

// "/a//b/" becomes "/a/b". A path of delimiters alone, such as "//", becomes "/": the size check
// keeps the root from being trimmed to nothing.
std::string collapse(const std::string& path) {
    const char d = delimiterOf(path);
    std::string out;
    out.reserve(path.size());
    for (char c : path)
        if (!(c == d && !out.empty() && out.back() == d)) out += c;
    if (out.size() > 1 && out.back() == d) out.pop_back();
    return out;
}

// "/a/b" gives "/a", "/a" gives "/", and the root gives an empty string, so walking up a path ends
// there.
std::string parentOf(const std::string& collapsed) {
    const char d = delimiterOf(collapsed);
    size_t cut = collapsed.rfind(d);
    if (cut == std::string::npos || collapsed.size() <= 1) return std::string();
    return cut == 0 ? std::string(1, d) : collapsed.substr(0, cut);
}

// The root's name is empty, as its only character is the delimiter.
std::string nameOf(const std::string& collapsed) {
    size_t cut = collapsed.rfind(delimiterOf(collapsed));
    return cut == std::string::npos ? collapsed : collapsed.substr(cut + 1);
}

namespace {
// 64-bit FNV-1a.
constexpr uint64_t kHashBasis = 1469598103934665603ull;
constexpr uint64_t kHashPrime = 1099511628211ull;
} // namespace

// Bytes are taken unsigned, so that those above 0x7F hash alike whether char is signed or not. The
// results are stored as keys in the tables: a change to the constants or to this step would leave
// existing entries and listings unfindable.
uint64_t hashOf(std::string_view text) {
    uint64_t h = kHashBasis;
    for (unsigned char c : text) h = (h ^ c) * kHashPrime;
    return h;
}

// Each name is ended, not separated, by a NUL: "a" and "bc" give five bytes, and no names give
// none. A name that itself held a NUL would read back as two.
std::string listingBytes(const std::vector<std::string>& names) {
    std::string bytes;
    for (const std::string& name : names) {
        bytes += name;
        bytes += '\0';
    }
    return bytes;
}

// Gets hashOf(path) and hashOf(parentOf(path)) in one pass and without allocating. Returns false,
// with both results untouched, when the path has a repeated or trailing delimiter; the caller then
// collapses it and asks again. For "/a/b" the parent is first the hash of "/", then at the second
// delimiter the hash of "/a", which stands.
bool hashesOfCollapsed(const std::string& path, uint64_t& pathHash, uint64_t& parentHash) {
    const char d = delimiterOf(path);
    uint64_t h = kHashBasis;
    uint64_t parent = kHashBasis;
    for (size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (path[i] == d) {
            if (i > 0 && path[i - 1] == d) return false;
            // The parent is the path up to its last delimiter, or the delimiter alone.
            parent = i == 0 ? (h ^ c) * kHashPrime : h;
        }
        h = (h ^ c) * kHashPrime;
    }
    if (path.size() > 1 && path.back() == d) return false;
    pathHash = h;
    // The loop leaves the root with its own hash as parent, which would make it its own child. The
    // hash of an empty text, matching what parentOf gives, takes its place.
    parentHash = path.size() > 1 ? parent : kHashBasis;
    return true;
}

} // namespace keeperpath

using namespace keeperpath;

// Indexes refer to fields by their number in the order defined here: 0 is Id, 1 ParentHash, 2
// PathHash. A field put before these shifts the segments below, and the field and segment counts
// passed first must follow any change.
int KeeperEntryTable::initialize(const char* name) {
    int code = internalInitialize(name, 1, 15, kEntryIndexes, 4, sizeof(KeeperEntryRecord), offsetof(KeeperEntryRecord, path));
    if (code != 0) return code;
    int sum = setNextField("Id", offsetof(KeeperEntryRecord, id), ctFT_UINT64, 8);
    sum += setNextField("ParentHash", offsetof(KeeperEntryRecord, parentHash), ctFT_UINT64, 8);
    sum += setNextField("PathHash", offsetof(KeeperEntryRecord, pathHash), ctFT_UINT64, 8);
    sum += setNextField("Mode", offsetof(KeeperEntryRecord, mode), ctFT_UINT64, 8);
    sum += setNextField("Flags", offsetof(KeeperEntryRecord, flags), ctFT_UINT64, 8);
    sum += setNextField("Size", offsetof(KeeperEntryRecord, size), ctFT_UINT64, 8);
    sum += setNextField("Mtime", offsetof(KeeperEntryRecord, mtime), ctFT_UINT64, 8);
    sum += setNextField("Offset", offsetof(KeeperEntryRecord, offset), ctFT_UINT64, 8);
    sum += setNextField("Afile0", offsetof(KeeperEntryRecord, afile), ctFT_UINT64, 8);
    sum += setNextField("Afile1", offsetof(KeeperEntryRecord, afile) + 8, ctFT_UINT64, 8);
    sum += setNextField("Afile2", offsetof(KeeperEntryRecord, afile) + 16, ctFT_UINT64, 8);
    sum += setNextField("MetadataBytes", offsetof(KeeperEntryRecord, metadataBytes), ctFT_UINT64, 8);
    sum += setNextField("Kind", offsetof(KeeperEntryRecord, kind), ctFT_INT32, 4);
    sum += setNextField("Path", offsetof(KeeperEntryRecord, path), ctFT_VSTRING, kKeeperPathRoom - 1);
    sum += setNextField("Link", offsetof(KeeperEntryRecord, link), ctFT_VSTRING, kKeeperPathRoom - 1);
    // The id in each key keeps the keys unique and a path's copies in the order added.
    sum += setNextIndex("ByParent", 16, TKeyTypeFixed, 0, 0, 0, 2, 0);
    sum += setNextIndex("ByPath", 16, TKeyTypeFixed, 0, 0, 0, 2, 2);
    // The first two segments make ByParent (parent hash, id) and the last two ByPath (path hash,
    // id), 16 bytes each. With the hash leading, all records of one hash lie together, and a seek
    // to (hash, 0) finds the first of them.
    sum += setNextSegment(1, 8, 1);
    sum += setNextSegment(0, 8, 1);
    sum += setNextSegment(2, 8, 1);
    sum += setNextSegment(0, 8, 1);
    return sum != 0 ? -1 : initializeComplete();
}

// The offsets are written as numbers and must match the layout of KeeperPieceRecord. The key is
// owner then piece number, 8 + 4 bytes, so a walk meets an owner's pieces side by side.
int KeeperPieceTable::initialize(const char* name) {
    int code = internalInitialize(name, 0, 4, 1, 2, sizeof(KeeperPieceRecord), sizeof(KeeperPieceRecord));
    if (code != 0) return code;
    int sum = setNextField("Owner", 0, ctFT_UINT64, 8);
    sum += setNextField("Piece", 8, ctFT_UINT32, 4);
    sum += setNextField("Length", 12, ctFT_UINT32, 4);
    sum += setNextField("Data", 16, ctFT_BINARY, sizeof(KeeperPieceRecord::data));
    sum += setNextIndex("ByOwner", 12, TKeyTypeFixed, 0, 0, 0, 2, 0);
    sum += setNextSegment(0, 8, 1);
    sum += setNextSegment(1, 4, 1);
    return sum != 0 ? -1 : initializeComplete();
}

void openOrCreateTable(TCtreeTable& table, const std::string& path) {
    if (table.initialize(path.c_str()) != 0) throw ScriptError("keeper table cannot be defined: " + path);
    // The data file's presence decides between opening and creating, so `path` comes without an
    // extension.
    int code = std::filesystem::exists(path + ".dat") ? table.open(RYIndexing::TAccessReadWrite) : table.create();
    if (code != 0 || !table.tableOpened()) throw ScriptError("keeper table cannot be opened: " + path);
}

namespace {

// A key of the segments given (each as wide as its value), for index `index`.
template <typename... Parts>
std::vector<char> keyOf(TCtreeTable& table, int index, const Parts&... parts) {
    // Sixteen bytes a part and sixteen over: 48 for two parts, well above the 16 and 12 bytes of
    // the keys built here.
    std::vector<char> key(16 * sizeof...(Parts) + 16);
    char* cursor = key.data();
    int left = int(key.size());
    // The fold below runs left to right, so the parts must be given in the index's segment order.
    // Each is handed over by address, so its type must have the segment's width: a piece number
    // has to be a uint32_t, an id or hash a uint64_t.
    int segment = 0;
    (table.fillKeySegment(&cursor, &left, &parts, 0, index, segment++), ...);
    table.finishKey(&cursor, &left, index, 0);
    return key;
}

// A text field of a record: its bytes up to the first NUL or the field's room.
std::string_view viewOf(const char* field) { return std::string_view(field, strnlen(field, kKeeperPathRoom)); }
std::string textOf(const char* field) { return std::string(viewOf(field)); }

} // namespace

namespace {
// The constructor opens its tables by position in this list and copies the empty set by the same
// names, so the order matters.
const char* const kTableNames[] = {"entries", "values", "listings"};
} // namespace

// Constructing a set with no source to copy from creates the tables, and its destructor closes
// them on return, which leaves whole files for later jobs to copy.
void JobTables::makeEmptySet(const std::string& folder) {
    if (std::filesystem::exists(folder + "/entries.dat")) return;
    JobTables made(folder, 0, std::string());
}

JobTables::JobTables(const std::string& folder, uint64_t jobId, const std::string& emptySet) : jobId_(jobId) {
    std::filesystem::create_directories(folder);
    // A new job starts from copies of the empty set's files, which spares it creating three
    // tables. A folder that already has its entries file is left as it is, since copying would
    // overwrite the job's data.
    if (!emptySet.empty() && !std::filesystem::exists(folder + "/entries.dat")) {
        // The first copy that fails sets `ec`, which skips the remaining ones, so the error
        // reported is the first.
        std::error_code ec;
        for (const char* name : kTableNames)
            for (const char* ext : {".dat", ".idx"})
                if (!ec)
                    std::filesystem::copy_file(emptySet + "/" + name + ext, folder + "/" + name + ext,
                                               std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) throw ScriptError("keeper cannot start the tables of job " + std::to_string(jobId) + ": " + ec.message());
    }
    openOrCreateTable(entries_, folder + "/" + kTableNames[0]);
    openOrCreateTable(values_, folder + "/" + kTableNames[1]);
    openOrCreateTable(listings_, folder + "/" + kTableNames[2]);
    // Gathers which owners have pieces, so that listedNames can answer for an unlisted folder
    // without reading the table. A restart mark kept earlier lies in the same table, so its owner
    // gets in too.
    KeeperPieceRecord piece;
    for (int code = listings_.firstRecord(0, &piece); code == 0; code = listings_.nextRecord(0, &piece))
        listed_.insert(piece.owner);
}

JobTables::~JobTables() {
    listings_.close(true);
    values_.close(true);
    entries_.close(true);
}

namespace {
// A count read back from the tables sizes a text only up to this much.
constexpr size_t kMostReserved = size_t(1) << 28;
} // namespace

// Seeks to the owner's piece 0 and appends until another owner's piece or the table's end. An
// owner without pieces gives an empty text. `expected` only sizes the buffer: 0 is fine, and a
// wrong value does not change the result.
std::string JobTables::readPieces(KeeperPieceTable& table, uint64_t owner, size_t expected) {
    KeeperPieceRecord v;
    const uint32_t first = 0;
    std::vector<char> key = keyOf(table, 0, owner, first);
    // The key orders an owner's pieces, so they come back in their own order.
    std::string out;
    rymem::reserve(out, std::min(expected, kMostReserved));
    for (int code = table.getGTERecord(0, key.data(), &v); code == 0 && v.owner == owner;
         code = table.nextRecord(0, &v))
        out.append(v.data, std::min<size_t>(v.length, sizeof v.data));
    return out;
}

// The owner must have no pieces yet, as numbering starts at 0: setListing drops the old ones
// first, and add uses a new id.
void JobTables::writePieces(KeeperPieceTable& table, uint64_t owner, const std::string& bytes) {
    KeeperPieceRecord v;
    // Every piece but the last is full: a text one byte longer than `data` makes two, the second
    // of length 1. An empty text still makes one piece of length 0, for which the loop needs its
    // extra condition and the break at its end.
    for (size_t at = 0, piece = 0; at < bytes.size() || (piece == 0 && bytes.empty()); at += sizeof v.data, ++piece) {
        std::memset(&v, 0, sizeof v);
        v.owner = owner;
        v.piece = uint32_t(piece);
        v.length = uint32_t(std::min(sizeof v.data, bytes.size() - at));
        std::memcpy(v.data, bytes.data() + at, v.length);
        if (table.addRecord(&v) != 0) throw ScriptError("keeper cannot add a piece");
        if (bytes.empty()) break;
    }
}

// Reads the metadata from the values table only when the record counts some. children relies on
// this: it sets the count to 0 to put that read off.
KeptEntry JobTables::load(const KeeperEntryRecord& r) {
    KeptEntry e;
    e.jobId = jobId_;
    e.path = textOf(r.path);
    e.link = textOf(r.link);
    e.directory = (r.kind & kKindDirectory) != 0;
    e.symlink = (r.kind & kKindSymlink) != 0;
    copyEntryNumbers(r, e);
    if (r.metadataBytes != 0) e.metadata = readPieces(values_, r.id, r.metadataBytes);
    return e;
}

// An empty table gives 0, so a job's first id is 1 and 0 is free to mean "not known yet" in
// nextId_.
uint64_t JobTables::highestId() {
    // Once per opening, before its first add: a walk of the records in the order they lie.
    uint64_t highest = 0;
    std::unique_ptr<KeeperEntryRecord> r(new KeeperEntryRecord);
    int code = entries_.firstRecord(KeeperEntryTable::kPhysicalOrder, r.get());
    for (; code == 0; code = entries_.nextRecord(KeeperEntryTable::kPhysicalOrder, r.get())) highest = std::max(highest, r->id);
    // Only running out of records is a proper end. Taking a failed read for it could give too low
    // an id, and new entries would then reuse ids already stored.
    if (code != ctERR_NO_RECORD) throw ScriptError("keeper cannot read the entries of job " + std::to_string(jobId_));
    return highest;
}

void JobTables::add(const KeptEntry& entry) {
    uint64_t pathHash = 0, parentHash = 0;
    std::string collapsed;
    // A path already in collapsed form is used as it came, with no copy. Otherwise it is collapsed
    // and hashed again, and `collapsed` being non-empty tells the two cases apart below.
    if (!hashesOfCollapsed(entry.path, pathHash, parentHash)) {
        collapsed = collapse(entry.path);
        hashesOfCollapsed(collapsed, pathHash, parentHash);
    }
    const std::string& path = collapsed.empty() ? entry.path : collapsed;
    // The field must also hold the ending NUL, so the longest path that fits is kKeeperPathRoom -
    // 1 bytes; the same goes for the link.
    if (path.size() >= kKeeperPathRoom) throw ScriptError("keeper entry path too long: " + path);
    if (entry.link.size() >= kKeeperPathRoom) throw ScriptError("keeper link target too long: " + path);
    // Filled field by field: the record is large and only its texts' used bytes are stored.
    KeeperEntryRecord r;
    std::memset(&r, 0, offsetof(KeeperEntryRecord, path));
    if (nextId_ == 0) nextId_ = highestId() + 1;
    // The id is used up before the record is written, so an add that the table refuses leaves a
    // gap and its id is not given out again by this object.
    r.id = nextId_++;
    r.parentHash = parentHash;
    r.pathHash = pathHash;
    copyEntryNumbers(entry, r);
    r.metadataBytes = entry.metadata.size();
    r.kind = (entry.directory ? kKindDirectory : 0) | (entry.symlink ? kKindSymlink : 0);
    std::memcpy(r.path, path.c_str(), path.size() + 1);
    std::memcpy(r.link, entry.link.c_str(), entry.link.size() + 1);
    if (entries_.addRecord(&r) != 0) throw ScriptError("keeper cannot add entry " + path);
    if (!entry.metadata.empty()) writePieces(values_, r.id, entry.metadata);
}

// Deleting takes away the current record, so each round seeks the owner's lowest remaining piece
// afresh. The seek takes the next key at or above the one asked for, so once the pieces are gone
// it lands on another owner, and the owner check ends the loop. An owner with no pieces is no
// error.
void JobTables::dropPieces(KeeperPieceTable& table, uint64_t owner) {
    KeeperPieceRecord v;
    const uint32_t first = 0;
    for (;;) {
        std::vector<char> key = keyOf(table, 0, owner, first);
        if (table.getGTERecord(0, key.data(), &v) != 0 || v.owner != owner) break;
        if (table.deleteRecord() != 0) throw ScriptError("keeper cannot drop the pieces of " + std::to_string(owner));
    }
}

namespace {
// The owner of the restart mark among the listings: a text that starts with a NUL, so no folder
// path (whose first byte is its delimiter) has it, and its bytes start the same way, so no
// listing that shares the hash takes it for its own.
const std::string kMarkKey("\0restart mark", 13);
} // namespace

void JobTables::keepMark(const Mark& mark) {
    // key, last kept id, run base, state ('v' valid: the point's text follows; 'w' writing: the
    // folders follow, each ended by a NUL; 'W' writing, folders not named).
    const std::string head = kMarkKey + '\0' + std::to_string(mark.lastKept) + '\0' + std::to_string(mark.runBase) + '\0';
    KeeperPieceRecord v;
    std::string bytes = head + (mark.writing ? "w" : "v") + '\0';
    if (!mark.writing) bytes += mark.text;
    else if (mark.folders) bytes += listingBytes(*mark.folders);
    // The mark must fit one piece, because it is replaced by writing a single record. Folder names
    // can be given up for the 'W' state, but a restart point's text cannot, so that case throws.
    if (bytes.size() > sizeof v.data) {
        if (!mark.writing) throw ScriptError("keeper: a restart point's text is too long");
        bytes = head + "W" + '\0';
    }
    const uint64_t owner = hashOf(kMarkKey);
    const uint32_t first = 0;
    std::vector<char> key = keyOf(listings_, 0, owner, first);
    // The read matters for its position, not its contents: it makes the old mark the current
    // record, which modifyRecord then rewrites, and it tells whether there is one to rewrite.
    const bool kept = listings_.getRecord(0, key.data(), &v) == 0;
    std::memset(&v, 0, sizeof v);
    v.owner = owner;
    v.length = uint32_t(bytes.size());
    std::memcpy(v.data, bytes.data(), bytes.size());
    if ((kept ? listings_.modifyRecord(&v) : listings_.addRecord(&v)) != 0)
        throw ScriptError("keeper cannot keep the restart mark of job " + std::to_string(jobId_));
}

// Returns false, leaving `mark` untouched, when no mark was kept or its first fields are
// incomplete.
bool JobTables::mark(Mark& mark) {
    const std::string bytes = readPieces(listings_, hashOf(kMarkKey), 0);
    // Also turns away a folder listing that happens to share the mark's hash, since its bytes
    // start with a folder path.
    if (bytes.compare(0, kMarkKey.size() + 1, kMarkKey + '\0') != 0) return false;
    std::vector<std::string> fields; // last kept, run base, state, then the rest
    size_t at = kMarkKey.size() + 1;
    for (int i = 0; i < 3; ++i) {
        const size_t end = bytes.find('\0', at);
        if (end == std::string::npos) return false;
        fields.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    mark = Mark();
    mark.lastKept = std::strtoull(fields[0].c_str(), nullptr, 10);
    mark.runBase = std::strtoull(fields[1].c_str(), nullptr, 10);
    const std::string rest = bytes.substr(at);
    if (fields[2] == "v") {
        mark.text = rest;
        return true;
    }
    mark.writing = true;
    if (fields[2] == "w") {
        // Set even when no names follow: an empty list says that no folders were named, while an
        // unset one, from state 'W', says that they are unknown.
        mark.folders.emplace();
        anyListed(rest, [&](std::string_view name) {
            mark.folders->emplace_back(name);
            return false;
        });
    }
    return true;
}

// Walks a copy of listed_, since erasing from the set being walked would break the loop. The
// restart mark shares the table and must survive.
void JobTables::dropListings() {
    const uint64_t markOwner = hashOf(kMarkKey);
    for (uint64_t owner : std::set<uint64_t>(listed_))
        if (owner != markOwner) {
            // Pieces go first and the owner after them, so when a drop throws, listed_ still names
            // this listing and those not reached.
            dropPieces(listings_, owner);
            listed_.erase(owner);
        }
}

void JobTables::dropListing(const std::string& folder) {
    const uint64_t owner = hashOf(collapse(folder));
    dropPieces(listings_, owner);
    listed_.erase(owner);
}

// Replaces the folder's listing whole. The old pieces must go first: their keys would clash with
// the new ones, and a shorter listing would keep the tail of a longer one. Folder "/a" with names
// b and c is stored as "/a", "b" and "c", each ended by a NUL. With no names the path is still
// stored, so an empty folder differs from one never listed.
void JobTables::setListing(const std::string& folder, const std::vector<std::string>& names) {
    const std::string path = collapse(folder);
    const uint64_t owner = hashOf(path);
    dropPieces(listings_, owner);
    // The folder's own path first, so that a hash two folders share is told apart.
    std::string bytes = path;
    bytes += '\0';
    bytes += listingBytes(names);
    writePieces(listings_, owner, bytes);
    listed_.insert(owner);
}

// `folder` must be collapsed already, as it is hashed and compared as it stands. No value means
// the folder has no listing; an empty string means it was listed with nothing in it.
std::optional<std::string> JobTables::listedNames(const std::string& folder) {
    const uint64_t owner = hashOf(folder);
    if (listed_.count(owner) == 0) return std::nullopt;
    std::string bytes = readPieces(listings_, owner, 0);
    // The listing starts with its folder's own path: a folder that only shares the hash has none.
    const size_t at = bytes.find('\0');
    if (at == std::string::npos || bytes.compare(0, at, folder) != 0) return std::nullopt;
    bytes.erase(0, at + 1);
    // Makes sure the last name is ended like the others, so that whoever walks the bytes can rely
    // on the NUL.
    if (!bytes.empty() && bytes.back() != '\0') bytes += '\0';
    return bytes;
}

// The names come as a set, and `names` is emptied even when the folder has no listing.
bool JobTables::listing(const std::string& folder, std::set<std::string>& names) {
    names.clear();
    const std::optional<std::string> bytes = listedNames(folder);
    if (!bytes) return false;
    keeperpath::anyListed(*bytes, [&](std::string_view name) {
        names.emplace(name);
        return false;
    });
    return true;
}

namespace {

// Whether the collapsed `path` lies directly below the collapsed `folder` (no allocation: this
// runs once for every entry a listing reads).
bool directlyBelow(const std::string& path, const std::string& folder) {
    // With folder "/a" a name would start at 3: "/a/b" passes, "/abc" fails for lack of a
    // delimiter at 2, and "/a/b/c" fails on the later one. The root already ends in its delimiter,
    // so there the name starts at 1.
    const char d = delimiterOf(folder);
    const bool root = folder.size() == 1 && folder[0] == d;
    const size_t from = root ? 1 : folder.size() + 1;
    if (path.size() <= from || path.compare(0, folder.size(), folder) != 0 || (!root && path[folder.size()] != d))
        return false;
    return path.find(d, from) == std::string::npos;
}

} // namespace

// `folder` must be collapsed. Works in three steps: collect the records under the parent hash,
// sort them by name, then hand out the newest copy of each name with its metadata. Metadata is
// read last, so that neither older copies nor entries `wanted` turns down cost a read.
std::vector<KeptEntry> JobTables::children(const std::string& folder, const MetadataWanted& wanted) {
    const uint64_t hash = hashOf(folder);
    const uint64_t start = 0;
    std::vector<char> key = keyOf(entries_, KeeperEntryTable::kByParent, hash, start);
    struct Found {
        uint64_t id;
        uint64_t metadataBytes;
        KeptEntry entry;
    };
    // A deque: entries never move while the listing grows; they are ordered by index below.
    std::deque<Found> found;
    std::unique_ptr<KeeperEntryRecord> r(new KeeperEntryRecord);
    for (int code = entries_.getGTERecord(KeeperEntryTable::kByParent, key.data(), r.get()); code == 0 && r->parentHash == hash;
         code = entries_.nextRecord(KeeperEntryTable::kByParent, r.get())) {
        const uint64_t metadataBytes = r->metadataBytes;
        r->metadataBytes = 0; // read below, for the copies handed out only
        found.push_back(Found{r->id, metadataBytes, load(*r)});
        // The record came by hash alone, so an entry of another folder with the same hash is taken
        // out again here.
        if (!directlyBelow(found.back().entry.path, folder)) found.pop_back();
    }
    // Every path found starts with the folder and its delimiter: the names alone decide the
    // order. Each name's first eight bytes, big-endian, settle most comparisons without
    // reaching into the entries.
    const size_t nameAt = folder.size() == 1 ? 1 : folder.size() + 1;
    // `name` looks into the path held in `found`, so it is good only while that entry stays
    // unmoved.
    struct Sorted {
        uint64_t head;
        std::string_view name;
        uint64_t id;
        uint32_t index;
    };
    std::vector<Sorted> sorted(found.size());
    for (uint32_t i = 0; i < sorted.size(); ++i) {
        const std::string& path = found[i].entry.path;
        const std::string_view name(path.data() + nameAt, path.size() - nameAt);
        uint64_t head = 0;
        // Shorter names are filled up with zeros: "ab" gives 0x6162000000000000. Bytes are taken
        // unsigned to agree with string_view's order. Names alike in their first eight bytes, such
        // as "document1" and "document2", tie here and go on to the full comparison.
        for (size_t k = 0; k < 8; ++k) head = head << 8 | (k < name.size() ? uint8_t(name[k]) : 0);
        sorted[i] = Sorted{head, name, found[i].id, i};
    }
    // A path sent twice: the later copy (higher id) wins.
    std::sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
        if (a.head != b.head) return a.head < b.head;
        const int c = a.name.compare(b.name);
        return c != 0 ? c < 0 : a.id < b.id;
    });
    std::vector<KeptEntry> out;
    out.reserve(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
        // Copies of a name lie side by side with ids rising, so of ids 3 and 9 the first is passed
        // over and 9 is kept. This compares only entries not yet moved out below, whose names are
        // still good.
        if (i + 1 < sorted.size() && sorted[i + 1].name == sorted[i].name) continue;
        Found& f = found[sorted[i].index];
        // `wanted` is asked only about entries that have metadata, and sees them without it.
        if (f.metadataBytes != 0 && (!wanted || wanted(f.entry)))
            f.entry.metadata = readPieces(values_, f.id, f.metadataBytes);
        out.push_back(std::move(f.entry));
    }
    return out;
}

// `path` must be collapsed. Leaves `out` untouched when nothing is found; otherwise it ends up as
// the copy with the highest id.
bool JobTables::at(const std::string& path, KeptEntry& out) {
    const uint64_t hash = hashOf(path);
    const uint64_t start = 0;
    std::vector<char> key = keyOf(entries_, KeeperEntryTable::kByPath, hash, start);
    std::unique_ptr<KeeperEntryRecord> r(new KeeperEntryRecord);
    // The path's copies are loaded as they come (one, nearly always): no copy of a record.
    bool found = false;
    uint64_t bestId = 0;
    for (int code = entries_.getGTERecord(KeeperEntryTable::kByPath, key.data(), r.get()); code == 0 && r->pathHash == hash;
         code = entries_.nextRecord(KeeperEntryTable::kByPath, r.get())) {
        // The text check tells apart paths that share a hash. Loading a match reads the values
        // table, not this one, so the walk over the entries keeps its place.
        if ((found && r->id <= bestId) || viewOf(r->path) != path) continue;
        out = load(*r);
        bestId = r->id;
        found = true;
    }
    return found;
}

// Counts records, not paths: a path added twice counts twice.
size_t JobTables::count() { return size_t(entries_.getRecordCount()); }

// The newest id given out, or 0 for a job without entries. It shares nextId_ with add, so
// whichever is called first after opening pays for the walk.
uint64_t JobTables::lastId() {
    if (nextId_ == 0) nextId_ = highestId() + 1;
    return nextId_ - 1;
}

// Cuts the job back to its entries up to `lastKept`; 0 drops them all. With ids 1 to 10 and 7
// kept, 8, 9 and 10 go, and an older copy of a dropped path becomes its newest again. nextId_
// stays as it was, so ids are not reused until the tables are opened anew.
void JobTables::dropAfter(uint64_t lastKept) {
    // Found in one walk, removed by path and id afterwards: no record is removed under the walk.
    std::vector<std::pair<uint64_t, uint64_t>> later;   // (path hash, id)
    std::unique_ptr<KeeperEntryRecord> r(new KeeperEntryRecord);
    int code = entries_.firstRecord(KeeperEntryTable::kPhysicalOrder, r.get());
    for (; code == 0; code = entries_.nextRecord(KeeperEntryTable::kPhysicalOrder, r.get()))
        if (r->id > lastKept) later.emplace_back(r->pathHash, r->id);
    if (code != ctERR_NO_RECORD) throw ScriptError("keeper cannot read the entries of job " + std::to_string(jobId_));
    for (const auto& entry : later) {
        std::vector<char> key = keyOf(entries_, KeeperEntryTable::kByPath, entry.first, entry.second);
        // The seek may land on the next key when the one asked for is missing, so the id is
        // checked before the current record is deleted.
        if (entries_.getGTERecord(KeeperEntryTable::kByPath, key.data(), r.get()) != 0 || r->id != entry.second ||
            entries_.deleteRecord() != 0)
            throw ScriptError("keeper cannot drop entry " + std::to_string(entry.second));
        // The metadata must go along: after a reopening, ids restart above the highest one left,
        // and a new entry given this id would meet the old pieces.
        dropPieces(values_, entry.second);
    }
}

} // namespace sim
