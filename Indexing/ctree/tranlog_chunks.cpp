// The chunk files of a table's transaction log: which chunk a table writes (the newline count of
// "TL_RST.cfg" plus one), opening and committing a chunk, the list "current_chunk" of what a
// backup of the log must take, the golden copies of the table's files taken before its first
// chunk, and the removal of a table's log files. Nothing here fails the table operation it runs
// in: failures are logged and the table goes on.
#include "ctree.h"
#include "ctree/tranlog_names.h"
#include "base/AppendWhole.h"
#include "base/PrivateNames.h"
#include "base/RyClock.h"
#include "base/StorageFaults.h"
#include "icommon/PathHelpers.h"
#include "idxport/ZBDirectory.h"
#include "isam/EngineTesting.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const int kTextFileTries = 10;
const unsigned kTextFileRetryMs = 1000;
const size_t kCountBlock = 65536;
const char kRestartFile[] = "TL_RST.cfg";
const char kChunkList[] = "current_chunk";

// The text files of the log are shared with other programs, which may hold them for a moment.
// The restart file is opened only to be read: the program that writes it, under another account,
// may let this one read it and no more.
bool openTextFile(COzFile& file, const char* path, int flags = O_RDWR | O_CREAT) {
    for (int attempt = 1;; ++attempt) {
        if (!file.Open(path, flags, 0600).IsError()) return true;
        if (attempt == kTextFileTries) return false;
        OZSLEEP(kTextFileRetryMs);
    }
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Whether a text file of the log is there but this process's account may not open it so: the
// restart file to be read, the chunk list to be added to.
bool textFileRefused(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EACCES || errno == EPERM;
}

// The size of an open file, leaving it positioned at its start.
bool sizeAndRewind(COzFile& file, uint64_t& size) {
    int64_t end = 0;
    if (file.Seek(0, 2, &end).IsError() || file.Seek(0, 0).IsError()) return false;
    size = static_cast<uint64_t>(end);
    return true;
}

// A golden copy appears under its name only whole and on the disk: it is written under a private
// name of fixed length (it fits wherever the copy's own name does), synced, and renamed (with a
// sync of the folder). A crash leaves at most that private file, which the next attempt removes
// (the caller, once for all the copies it makes).
bool copyWhole(const std::string& from, const std::string& to) {
    std::string part = privatenames::privateNameFor(to);
    bool done = TCtreeTable::TranLog_copyFile(from.c_str(), part.c_str()) == 0;
    if (done) {
        COzFile copy;
        done = !copy.Open(part.c_str(), O_RDWR, 0600).IsError() && !copy.Sync().IsError();
        copy.Close();
    }
    done = done && storagefaults::renameDurably(part, to) == 0;
    if (!done) unlink(part.c_str());
    return done;
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The chunk list beside a chunk file.
std::string chunkListOf(const std::string& chunk) {
    size_t slash = chunk.rfind('/');
    return slash == std::string::npos ? kChunkList : chunk.substr(0, slash) + "/" + kChunkList;
}

bool fileState(const std::string& path, uint64_t& inode, uint64_t& size, int64_t& modified) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    inode = static_cast<uint64_t>(info.st_ino);
    size = static_cast<uint64_t>(info.st_size);
    modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

bool sameAsLeft(const std::string& path, uint64_t inode, uint64_t size, int64_t modified) {
    uint64_t nowInode = 0, nowSize = 0;
    int64_t nowModified = 0;
    return fileState(path, nowInode, nowSize, nowModified) && nowInode == inode && nowSize == size &&
           nowModified == modified;
}

// A chunk's first `size` bytes read through a window, not field by field; `read(at, into, n)`
// gives the bytes read, or -1.
class ChunkWindow {
public:
    ChunkWindow(uint64_t size, std::function<int64_t(uint64_t, char*, size_t)> read)
        : size_(size), read_(std::move(read)), window_(kWindow) {}
    bool get(uint64_t at, void* out, size_t n) {
        if (at + n > size_) return false;
        if (at < windowAt_ || at + n > windowAt_ + windowHas_) {
            const int64_t got = read_(at, window_.data(), kWindow);
            if (got < 0) return false;
            windowAt_ = at;
            windowHas_ = static_cast<uint64_t>(got);
            if (n > windowHas_) return false;
        }
        memcpy(out, window_.data() + (at - windowAt_), n);
        return true;
    }
    uint64_t size() const { return size_; }

private:
    static constexpr size_t kWindow = 1 << 16;
    uint64_t size_;
    std::function<int64_t(uint64_t, char*, size_t)> read_;
    std::vector<char> window_;
    uint64_t windowAt_ = 0, windowHas_ = 0;
};

// A chunk file opened to be read (not open() where it cannot be), through a window.
class ChunkReader {
public:
    explicit ChunkReader(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)),
          window_(sizeOf(fd_), [this](uint64_t at, char* into, size_t n) -> int64_t {
              return ::pread(fd_, into, n, static_cast<off_t>(at));
          }) {}
    ~ChunkReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;
    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    ChunkWindow& window() { return window_; }

private:
    static uint64_t sizeOf(int fd) {
        struct stat info;
        return fd >= 0 && ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    }
    int fd_;
    ChunkWindow window_;
};

// A number of a chunk's line in the other byte order where `swap`.
int32_t inOrder(int32_t value, bool swap) {
    return swap ? static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(value))) : value;
}

// Walks a chunk's lines from `at` (numbers in the other byte order where `swap`): `onHeader`
// sees each line's header before its fields and returns false to stop there. Returns the end of
// the last whole line; `lines` counts the whole lines.
template <class OnHeader>
uint64_t walkLines(ChunkWindow& window, uint64_t at, bool swap, int& lines, OnHeader onHeader) {
    auto number = [swap](int32_t value) { return inOrder(value, swap); };
    uint64_t end = at;
    lines = 0;
    for (;;) {
        TCTreeTable_TranLogHeader line;
        if (!window.get(at, &line, sizeof line) || !onHeader(line, at)) return end;
        const int32_t fields = number(line.fieldCount);
        if (fields < 0) return end;
        at += sizeof line;
        for (int32_t i = 0; i < fields; ++i) {
            int32_t length = 0;
            if (!window.get(at, &length, sizeof length) || number(length) < 0) return end;
            at += sizeof length + static_cast<uint64_t>(number(length));
            if (at > window.size()) return end;
        }
        end = at;
        ++lines;
    }
}

// The end of the last whole line of a chunk of `size` bytes written on this machine, read from
// just past its file header; `lines` gets the whole lines.
uint64_t wholeLinesEnd(COzFile& file, uint64_t size, int& lines) {
    ChunkWindow window(size, [&file](uint64_t at, char* into, size_t n) -> int64_t {
        uint64_t got = 0;
        if (file.Seek(static_cast<int64_t>(at), 0).IsError() || file.Read(into, n, &got).IsError()) return -1;
        return static_cast<int64_t>(got);
    });
    // A line header of zeros is none a writer writes (a line of type 0 has fields): it is a hole a
    // power cut left where the disk kept later sectors of the chunk and lost earlier ones.
    return walkLines(window, sizeof(TranLog_LogFileHeader), false, lines, [](const TCTreeTable_TranLogHeader& line, uint64_t) {
        return line.fieldCount != 0 || line.type != 0;
    });
}

// Where the last whole line of a chunk of `size` bytes written on this machine begins; -1
// without one.
int64_t lastWholeLineAt(COzFile& file, uint64_t size) {
    int lines = 0;
    const uint64_t end = wholeLinesEnd(file, size, lines);
    if (lines == 0) return -1;
    ChunkWindow window(end, [&file](uint64_t at, char* into, size_t n) -> int64_t {
        uint64_t got = 0;
        if (file.Seek(static_cast<int64_t>(at), 0).IsError() || file.Read(into, n, &got).IsError()) return -1;
        return static_cast<int64_t>(got);
    });
    int counted = 0, before = 0;
    const uint64_t at = walkLines(window, sizeof(TranLog_LogFileHeader), false, before,
                                  [&counted, lines](const TCTreeTable_TranLogHeader&, uint64_t) { return ++counted < lines; });
    return static_cast<int64_t>(at);
}

// The names of a folder's entries; empty when it cannot be listed (`listed` false then).
std::vector<std::string> listFolder(const std::string& folder, bool* listed = nullptr) {
    std::vector<std::string> names;
    ZBDirectory directory;
    if (listed) *listed = false;
    if (directory.open(folder.c_str()) != 0) return names;
    if (listed) *listed = true;
    while (const char* name = directory.read())
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) names.emplace_back(name);
    directory.close();
    return names;
}

bool magicPrefix(const char* bytes, size_t n) {
    return memcmp(bytes, kTranLogMagic, std::min(n, sizeof kTranLogMagic - 1)) == 0;
}

// Reads the chunk header of `file` from its start: whether it is whole and a chunk's.
bool readChunkHeader(COzFile& file, TranLog_LogFileHeader& header, COzError& err) {
    uint64_t got = 0;
    err = file.Seek(0, 0);
    if (!err.IsError()) err = file.Read(&header, sizeof header, &got);
    return !err.IsError() && got == sizeof header && memcmp(header.magic, kTranLogMagic, sizeof header.magic) == 0;
}

// How a chunk file begins: none (missing or empty), a beginning torn on its way (a piece of a
// header), no header at all before its bytes (a chunk of the release before whose beginning the
// disk refused), or a whole header, which may say the chunk misses lines.
// A whole header may also say that the log up to the chunk was read for marks no header tells.
enum class ChunkHead { None, Torn, Headerless, Whole, Checked, LinesLost };

// How the chunk file open on `fd` (-1: none) begins.
ChunkHead headOf(int fd) {
    TranLog_LogFileHeader header;
    const ssize_t got = fd < 0 ? -1 : ::pread(fd, &header, sizeof header, 0);
    if (got <= 0) return ChunkHead::None;
    const char* bytes = reinterpret_cast<const char*>(&header);
    if (!magicPrefix(bytes, static_cast<size_t>(got))) return ChunkHead::Headerless;
    if (static_cast<size_t>(got) < sizeof header) return ChunkHead::Torn;
    return header.reserved[0] == kTranLogChunkLinesLost       ? ChunkHead::LinesLost
           : header.reserved[1] == kTranLogChunkMarksChecked ? ChunkHead::Checked
                                                              : ChunkHead::Whole;
}

ChunkHead chunkHead(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const ChunkHead head = headOf(fd);
    if (fd >= 0) ::close(fd);
    return head;
}

// How the last chunk of the table's log that holds bytes begins, from chunk `current` down; its
// number in `number` (0: none).
ChunkHead lastChunkHead(const std::string& table, int current, int& number) {
    for (number = current; number >= 1; --number) {
        const ChunkHead head = chunkHead(tranlog::chunkPath(table, number));
        if (head != ChunkHead::None) return head;
    }
    number = 0;
    return ChunkHead::None;
}

} // namespace

std::string TCtreeTable::tranLogFolderPrefix() const {
    const char* slash = fileName ? strrchr(fileName, '/') : nullptr;
    return slash ? std::string(fileName, static_cast<size_t>(slash - fileName) + 1) : std::string();
}

// ---- Opening and closing a chunk. ----

void TCtreeTable::TranLog_openFile() {
    if (tranLogOpenChunk()) tranLogBeginChunk();
}

bool TCtreeTable::tranLogOpenChunk(bool goldenCopies) {
    tranLogAccessRefused = false;
    if (!tranLogActive() || tranLogFile.IsValid() || !fileName) return false;
    tranLogChunkNumber = TranLog_getChunkNumber(nullptr);
    std::string path = tranlog::chunkPath(fileName, tranLogChunkNumber);
    // The chunk the restart file names is not known where this account may not read it: chunk 1
    // would be a chunk beside the log's. Where it may not add to the chunk list, a chunk it begins
    // is never listed, and a backup goes without it.
    if (textFileRefused(tranLogFolderPrefix() + kRestartFile, O_RDONLY) ||
        textFileRefused(chunkListOf(path), O_WRONLY | O_APPEND)) {
        debug(1, "No TranLog chunk for '%s': this account may not read the restart file or add to the chunk list", fileName);
        tranLogAccessRefused = true;
        return false;
    }
    // A loss this table could not mark before its close is marked on its next line: in the chunk
    // it closed, or right after the beginning of the next one, so that no later line follows it
    // unmarked.
    // A loss this table marked in the chunk it closed is told by the next chunk it begins.
    if (tranLogLoss == TranLogLoss::Marked && path != tranLogClosed.path) tranLogCarryLoss = true;
    if (tranLogLoss != TranLogLoss::Owed) tranLogLoss = TranLogLoss::None;
    tranLogBeginOwed = tranLogPreviousMarked = tranLogBegunAnew = false;
    tranLogLastLineAt = tranLogLastLineEnd = -1;
    // Golden copies are owed while no chunk of the table holds a byte, and the chunk is begun
    // only once they are whole: an open that fails or dies before leaves them owed to the next.
    if (goldenCopies && TranLog_isInitialDumpEnabled && TranLog_firstChunkOfExistingTable()) {
        if (!tranLogTakeGoldenCopies(path)) {
            debug(1, "No TranLog chunk for '%s' before its golden copies are whole", fileName);
            return false;
        }
        // A log kept aside may be held by a backup: the new one begins with the mark a replay of
        // the old one meets.
        tranLogBegunAnew = tranLogKeptAside();
    }

    COzError err = tranLogFile.Open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (err.IsError()) {
        debug(1, "Failed to open TranLog file '%s', error=%s", path.c_str(), err.AsString().c_str());
        // Whatever the reason (the chunk made for another account alone, no descriptor left, no
        // room for a new one), a writer without its chunk would change the table unlogged.
        tranLogAccessRefused = true;
        return false;
    }
    return true;
}

void TCtreeTable::tranLogBeginChunk() {
    if (!tranLogFile.IsValid()) return;
    tranLogLine.clear();
    tranLogHeader.fieldCount = 0;
    uint64_t size = 0;
    if (!tranLogFile.Size(&size).IsError() && size == 0) {
        TranLog_putHeader();
        return;
    }
    tranLogCutToWholeLines();
    if (!TranLog_setChunkStatus('O')) {
        // A committed chunk taking more lines is open again until its next commit: a crash
        // in between leaves a status that says its tail may be cut.
        debug(1, "Failed to mark '%s' open again", tranLogFile.GetName());
    }
}

bool TCtreeTable::tranLogTakeGoldenCopies(const std::string& chunk) {
    static const char* const kCopies[] = {".start.dat", ".start.idx"};
    bool made = TranLog_copyGoldenCopies();
    for (const char* extension : kCopies)
        if (!fileExists(std::string(fileName) + extension)) return false;
    if (made && strchr(fileName, '/')) {
        const std::string base = getBasename(), list = chunkListOf(chunk);
        for (const char* extension : kCopies) {
            const std::string entry = quoted(base + extension);
            if (TranLog_addTextToFile(entry.c_str(), list.c_str(), true) != 0) tranLogListOwed += entry + " ";
        }
    }
    return true;
}

bool TCtreeTable::tranLogKeptAside() {
    const std::string prefix = tranLogFolderPrefix();
    const std::string base = prefix.empty() ? std::string(fileName) : getBasename();
    for (const std::string& name : listFolder(prefix.empty() ? "." : prefix))
        if (tranlog::isSetAsideChunkOf(name.c_str(), base)) return true;
    return false;
}

void TCtreeTable::tranLogCutToWholeLines() {
    TranLog_LogFileHeader header;
    uint64_t got = 0, size = 0;
    std::string path = tranLogFile.GetName();
    if (tranLogClosed.path == path && tranLogClosedAsLeft()) return; // as this table closed it
    if (tranLogFile.Size(&size).IsError() || tranLogFile.Seek(0, 0).IsError() ||
        tranLogFile.Read(&header, sizeof header, &got).IsError()) {
        debug(1, "Failed to read '%s' for its last whole line", path.c_str());
        tranLogFile.Seek(0, 2);
        return;
    }
    bool headerWhole = got == sizeof header && memcmp(header.magic, kTranLogMagic, sizeof header.magic) == 0;
    if (!headerWhole && got > 0 && !magicPrefix(header.magic, got)) {
        // Lines with no header before them, left by the release before where the disk refused its
        // beginning: not a torn beginning of ours, and not to be cut (a replay stops at it, and the
        // next open begins the log anew).
        debug(1, "TranLog chunk '%s' holds lines with no header: left as it is", path.c_str());
        tranLogFile.Seek(0, 2);
        return;
    }
    if (headerWhole && (header.status != 'O' || header.byteOrder != kTranLogByteOrder)) {
        // Committed: synced whole before its status said so. Of the other byte order: not ours
        // to cut, and no writer here appends whole lines to it either.
        tranLogFile.Seek(0, 2);
        return;
    }
    int lines = 0;
    uint64_t end = headerWhole ? wholeLinesEnd(tranLogFile, size, lines) : 0;
    if (lines < 3) {
        // Its first lines were never whole: the chunk is begun again.
        debug(1, "TranLog chunk '%s' had no whole beginning: begun again", path.c_str());
        if (tranLogCutTo(0)) TranLog_putHeader();
        return;
    }
    if (end == size) {
        tranLogFile.Seek(0, 2);
        return;
    }
    debug(1, "TranLog chunk '%s' ends inside a line: cut back from %llu to %llu bytes", path.c_str(),
          static_cast<unsigned long long>(size), static_cast<unsigned long long>(end));
    if (tranLogCutTo(static_cast<int64_t>(end)) && tranLogFile.Sync().IsError())
        debug(1, "Failed to sync '%s' after its cut", path.c_str());
}

bool TCtreeTable::tranLogClosedAsLeft() const {
    return !tranLogClosed.path.empty() &&
           sameAsLeft(tranLogClosed.path, tranLogClosed.inode, tranLogClosed.size, tranLogClosed.modified);
}

int64_t TCtreeTable::tranLogEnd() {
    int64_t end = -1;
    if (!tranLogActive() || !tranLogFile.IsValid() || tranLogFile.Seek(0, 2, &end).IsError()) return -1;
    return end;
}

std::pair<int64_t, int64_t> TCtreeTable::tranLogLineOf(const std::function<void()>& write) {
    const int64_t at = tranLogEnd();
    write();
    return {at, at >= 0 ? tranLogEnd() : -1};
}

bool TCtreeTable::tranLogTakeBack(int64_t lineAt, int64_t lineEnd) {
    // Lines written after them by anyone are lines of another operation, which a replay needs
    // where they are: the lines stay then.
    if (lineAt < 0 || lineEnd < lineAt || tranLogEnd() != lineEnd) return false;
    return tranLogCutTo(lineAt);
}

namespace {

// Writes the byte `value` at `at` of `file`, synced where `synced`; the file is left at its end.
bool putByte(COzFile& file, int64_t at, uint8_t value, bool synced, COzError& err) {
    uint64_t put = 0;
    err = file.Seek(at, 0);
    if (!err.IsError()) err = file.Write(&value, 1, &put);
    if (synced && !err.IsError() && put == 1) err = file.Sync();
    file.Seek(0, 2);
    return !err.IsError() && put == 1;
}

// Sets kTranLogChunkLinesLost in the header of `file` and syncs it (nothing to write where it is
// set already); the file is left at its end.
bool flagLinesLost(COzFile& file, COzError& err) {
    TranLog_LogFileHeader header;
    const bool whole = readChunkHeader(file, header, err);
    if (whole && header.reserved[0] != kTranLogChunkLinesLost)
        return putByte(file, offsetof(TranLog_LogFileHeader, reserved), kTranLogChunkLinesLost, true, err);
    file.Seek(0, 2);
    return whole;
}

// Writes the type kTranLogLinesLost over the header of the line of `file` at `lineAt` (-1: its
// last whole line) and syncs it; the file is left at its end. The error, or none.
bool markLineAt(COzFile& file, int64_t lineAt, COzError& err) {
    uint64_t size = 0;
    if (lineAt < 0 && !file.Size(&size).IsError()) lineAt = lastWholeLineAt(file, size);
    // The header first: a mark without it would stop a replay there, and no writer would know.
    if (lineAt < 0 || !flagLinesLost(file, err)) {
        file.Seek(0, 2);
        return false;
    }
    return putByte(file, lineAt + static_cast<int64_t>(offsetof(TCTreeTable_TranLogHeader, type)), kTranLogLinesLost,
                   true, err);
}

} // namespace

bool TCtreeTable::tranLogMarkLineAt(int64_t lineAt) {
    if (!tranLogFile.IsValid()) return false;
    COzError err;
    const bool done = markLineAt(tranLogFile, lineAt, err);
    if (!done) debug(1, "Failed to mark TranLog chunk '%s' where the disk refused a line, error=%s", tranLogFile.GetName(), err.AsString().c_str());
    return done;
}

bool TCtreeTable::tranLogFlagLinesLost() {
    if (!tranLogFile.IsValid()) return false;
    COzError err;
    const bool done = flagLinesLost(tranLogFile, err);
    if (!done) debug(1, "Failed to say in TranLog chunk '%s' that the disk refused a line, error=%s", tranLogFile.GetName(), err.AsString().c_str());
    return done;
}

bool TCtreeTable::tranLogMarkBeforeEmptyChunk() {
    if (!fileName || !tranLogFile.IsValid()) return false;
    const std::string table = fileName;
    // The lines the chunk misses come right after the last line of the chunk before it: marked
    // there, a replay stops before them.
    for (int number = tranLogChunkNumber - 1; number >= 1; --number) {
        const std::string previous = tranlog::chunkPath(table, number);
        if (!tranlog::chunkHoldsBytes(previous)) continue;
        COzFile file;
        COzError err = file.Open(previous.c_str(), O_RDWR, 0600);
        const bool done = !err.IsError() && markLineAt(file, -1, err);
        if (!done) debug(1, "Failed to mark TranLog chunk '%s' before the lines the next one misses, error=%s", previous.c_str(), err.AsString().c_str());
        return done;
    }
    // No line of the log before them: the golden copies are of a moment before the lines missed,
    // and no start. The log is begun anew by the next open, from the table as it is then (both
    // copies owed while no chunk holds a byte), as where the copies could not be made: this
    // writer's chunk and copies go, and the table goes on with no chunk.
    const std::string chunk = tranLogFile.GetName();
    tranLogFile.Close();
    tranLogBeginOwed = false;
    tranLogLoss = TranLogLoss::None;
    const int synced = storagefaults::removeDurably({chunk, table + ".start.dat", table + ".start.idx"},
                                                    [this](const std::string& file, int err) {
        debug(1, "Failed to remove '%s' of a TranLog that misses its first lines, errno %d", file.c_str(), err);
    });
    if (synced != 0) debug(1, "Failed to sync the folder of '%s'", chunk.c_str());
    debug(1, "TranLog chunk '%s' took none of its first lines: the log begins anew at the next open", chunk.c_str());
    return true;
}

bool TCtreeTable::tranLogCutTo(int64_t offset) {
    tranLogLine.clear();
    tranLogLastLineAt = tranLogLastLineEnd = -1;
    bool done = !tranLogFile.Truncate(offset).IsError();
    if (!done) debug(1, "Failed to cut TranLog chunk '%s' back to %lld bytes", tranLogFile.GetName(), static_cast<long long>(offset));
    tranLogFile.Seek(0, 2);
    return done;
}

bool TCtreeTable::TranLog_setChunkStatus(char status) {
    TranLog_LogFileHeader header;
    uint64_t got = 0, put = 0;
    COzError err = tranLogFile.Seek(0, 0);
    if (!err.IsError()) err = tranLogFile.Read(&header, sizeof header, &got);
    if (err.IsError() || got != sizeof header) {
        debug(1, "Failed to read log header, error=%s", err.AsString().c_str());
        tranLogFile.Seek(0, 2);
        return false;
    }
    bool done = true;
    if (header.status != static_cast<uint8_t>(status)) {
        // The lines reach the disk before a status that vouches for them, the status right after.
        header.status = static_cast<uint8_t>(status);
        err = tranLogFile.Sync();
        if (!err.IsError()) err = tranLogFile.Seek(0, 0);
        if (!err.IsError()) err = tranLogFile.Write(&header, sizeof header, &put);
        if (!err.IsError() && put == sizeof header) err = tranLogFile.Sync();
        done = !err.IsError() && put == sizeof header;
        if (!done) debug(1, "Failed to write status into log header, error=%s", err.AsString().c_str());
    }
    if (tranLogFile.Seek(0, 2).IsError()) {
        debug(1, "Failed to SEEK_END for '%s'", tranLogFile.GetName());
        return false;
    }
    return done;
}

void TCtreeTable::tranLogSettle(bool commit) {
    if (!tranLogActive() || !tranLogFile.IsValid() || tranLogSettled) return;
    // Before the engine lets the table go: a writer of another process may open it right after
    // and append to the chunk. Its reopen then finds the status this writer left and marks a
    // committed chunk open again, so a tear it leaves is cut by the next writer; and the state
    // recorded is this writer's own, never one holding the other's lines.
    if (tranLogHeader.fieldCount != 0) TranLog_doneAppend();
    if (tranLogLoss == TranLogLoss::Owed) tranLogMarkLoss();
    if (!tranLogFile.IsValid()) return; // let go where it took none of its first lines
    if (commit) TranLog_setChunkStatus('C');
    TranLog_flushFile();
    tranLogClosed.path = tranLogFile.GetName();
    if (!fileState(tranLogClosed.path, tranLogClosed.inode, tranLogClosed.size, tranLogClosed.modified))
        tranLogClosed.path.clear();
    tranLogSettled = true;
}

void TCtreeTable::TranLog_closeFile(bool commit) {
    if (!tranLogActive() || !tranLogFile.IsValid()) return;
    tranLogSettle(commit);
    tranLogSettled = false;
    if (!tranLogFile.IsValid()) return;
    std::string name = tranLogFile.GetName();
    tranLogFile.Close();
    if (commit) {
        size_t slash = name.rfind('/');
        // Entries refused before go in the same write as this one.
        const std::string entries =
            tranLogListOwed + quoted(slash == std::string::npos ? name : name.substr(slash + 1));
        tranLogListOwed = TranLog_addTextToCurrentChunkFile(entries.c_str()) == 0 ? std::string() : entries + " ";
    }
}

// ---- The chunk number. ----

int TCtreeTable::TranLog_getChunkNumber(char* restartText) {
    if (!tranLogActive()) return 1;
    TranLog_RestartInformation info;
    info.chunkNumber = 1;
    info.restartText[0] = 0;
    if (restartText) {
        strncpy(info.restartText, restartText, sizeof info.restartText - 1);
        info.restartText[sizeof info.restartText - 1] = 0;
    }
    return TranLog_getRestartInformation(info) ? info.chunkNumber : 1;
}

bool TCtreeTable::TranLog_getRestartInformation(TranLog_RestartInformation& info) {
    if (!tranLogActive()) return false;
    std::string path = tranLogFolderPrefix() + kRestartFile;
    int lines = TranLog_countBsNsInFile(const_cast<char*>(path.c_str()));
    if (lines < 0) return false;
    info.chunkNumber = lines + 1;
    return true;
}

int TCtreeTable::TranLog_countBsNsInFile(char* path) {
    if (!path || !fileExists(path)) return -1;
    COzFile file;
    uint64_t size = 0;
    if (!openTextFile(file, path, O_RDONLY) || !sizeAndRewind(file, size)) return -1;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCountBlock + 1]);
    if (!buffer) return -1;
    uint64_t position = 0;
    int count = 0;
    while (position < size) {
        uint64_t got = 0;
        if (file.Read(buffer.get(), kCountBlock, &got).IsError()) return -1;
        if (got < kCountBlock && position + got < size) return -1;
        for (uint64_t i = 0; i < got; ++i)
            if (buffer[i] == '\n') ++count;
        position += got;
        if (got == 0) break;
    }
    return count;
}

char* TCtreeTable::TranLog_allocateMemoryAndLoadFile(char* path) {
    if (!path) return nullptr;
    COzFile file;
    uint64_t size = 0;
    if (!openTextFile(file, path) || !sizeAndRewind(file, size)) return nullptr;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size + 1]);
    if (!buffer) return nullptr;
    uint64_t got = 0;
    if (file.Read(buffer.get(), size, &got).IsError() || got != size) return nullptr;
    buffer[size] = 0;
    if (file.Close().IsError()) return nullptr;
    return buffer.release();
}

// ---- The chunk list "current_chunk". ----

int TCtreeTable::TranLog_addTextToFile(const char* text, const char* path, bool appendSpace) {
    if (!text) return 0;
    if (!path) return 4;
    // The list is shared by every table of the folder, in this process and others: each entry
    // goes on whole at the end, never over another writer's.
    std::string entry = text;
    if (appendSpace) entry += ' ';
    for (int attempt = 1;; ++attempt) {
        appendwhole::Step failed = appendwhole::kOpen;
        if (appendwhole::append(path, entry, 0600, &failed) == 0) return 0;
        if (failed == appendwhole::kWrite) return 1;
        // The text files of the log are shared with other programs, which may hold them for a moment.
        if (attempt == kTextFileTries) return 4;
        OZSLEEP(kTextFileRetryMs);
    }
}

int TCtreeTable::TranLog_addTextToCurrentChunkFile(const char* text) {
    if (!text || !*text) return 0;
    std::string path = chunkListOf(tranLogFile.GetName());
    int result = TranLog_addTextToFile(text, path.c_str(), true);
    if (result == 4)
        debug(1, "ERROR: failed to open '%s' for writing after %d attempts. Give up.", path.c_str(), kTextFileTries);
    else if (result == 1)
        debug(1, "Failed to add '%s' to '%s'", text, path.c_str());
    return result;
}

// ---- Golden copies. ----

int TCtreeTable::TranLog_copyFile(const char* from, const char* to) {
    TDebuggable log;
    log.setDebugPrefix("TranLog_copyFile");
    if (!from || !to) {
        log.debug(1, "ERROR: Mal-formed target path received 'NULL'");
        return -1;
    }
    COzError err = COzFile::Copy(from, to);
    if (err.IsError()) {
        // A copy fails where the target's folder is missing: make that folder and copy once more.
        recursiveMkdir(COzPath::GetParent(to).c_str(), 0700);
        err = COzFile::Copy(from, to);
        if (err.IsError()) {
            log.debug(1, "Failed to copy '%s' to '%s' with error [%s]", from, to, err.AsString().c_str());
            return 1;
        }
    }
    return 0;
}

bool TCtreeTable::TranLog_dumpExistingTable() {
    return TranLog_firstChunkOfExistingTable() && TranLog_copyGoldenCopies();
}

bool TCtreeTable::TranLog_firstChunkOfExistingTable() {
    if (!tranLogActive() || !fileName) return false;
    std::string prefix = tranLogFolderPrefix();
    std::string base = prefix.empty() ? std::string(fileName) : getBasename();
    // An empty chunk is none: a create that found the table named by another after it opened
    // the chunk, or an open that died before the chunk's first lines, leaves one.
    bool listed = false;
    for (const std::string& name : listFolder(prefix.empty() ? "." : prefix, &listed))
        if (tranlog::chunkNumberOf(name.c_str(), base) >= 0 && tranlog::chunkHoldsBytes(prefix + name)) return false;
    // A folder that cannot be listed now (no descriptor left, say): the chunks are looked for by
    // their names, which needs none (the restart file that numbers them cannot be read either).
    const int kNamedChunks = 9999;
    if (!listed)
        for (int number = 1; number <= kNamedChunks; ++number)
            if (tranlog::chunkHoldsBytes(tranlog::chunkPath(fileName, number))) return false;
    return fileExists(std::string(fileName) + ".dat");
}

namespace {

// Whether the line at `at` is the mark a log begun anew begins with (not a line a mark was
// written over, which has fields of its own).
bool begunAnewMark(ChunkWindow& window, uint64_t at, const TCTreeTable_TranLogHeader& line, bool swap) {
    auto number = [swap](int32_t value) { return inOrder(value, swap); };
    int32_t length = 0;
    char text[sizeof kTranLogBegunAnew];
    return line.type == kTranLogLinesLost && number(line.fieldCount) == 1 &&
           window.get(at + sizeof line, &length, sizeof length) && number(length) == static_cast<int32_t>(sizeof text) &&
           window.get(at + sizeof line + sizeof length, text, sizeof text) && memcmp(text, kTranLogBegunAnew, sizeof text) == 0;
}

// The type of the first operation line of the chunk at `path` (past its first lines and lines
// that replay as nothing); -1 where the chunk holds none before its end or a tear (a torn one is
// none: the next writer cuts it off); -2 where it cannot be read as a chunk of either byte order.
int firstOperationLine(const std::string& path) {
    ChunkReader chunk(path);
    if (!chunk.open()) return -2;
    ChunkWindow& window = chunk.window();
    int result = -2;
    TranLog_LogFileHeader header;
    if (window.get(0, &header, sizeof header) && memcmp(header.magic, kTranLogMagic, sizeof header.magic) == 0 &&
        (header.byteOrder == kTranLogByteOrder || header.byteOrder == kTranLogByteOrderSwapped)) {
        // The walk goes on into the operation line found, and stops at the line after it: the
        // line counts only when it is whole.
        int lines = 0, seen = 0, found = -1;
        walkLines(window, sizeof header, header.byteOrder != kTranLogByteOrder, lines,
                  [&seen, &found, &window, &header](const TCTreeTable_TranLogHeader& line, uint64_t at) {
                      if (found >= 0) return false;
                      ++seen;
                      switch (line.type) {
                      case TCtreeTable::TranLog_TableName:
                      case TCtreeTable::TranLog_ListOfFields:
                      case TCtreeTable::TranLog_ListOfIndexes:
                      case TCtreeTable::TranLog_UserDefinedLine:
                      case TCtreeTable::TranLog_DumpMemory: return true;
                      case kTranLogLinesLost:
                          if (begunAnewMark(window, at, line, header.byteOrder != kTranLogByteOrder)) return true;
                          found = line.type;
                          return true;
                      default: found = line.type; return true;
                      }
                  });
        result = lines == seen ? found : -1;
    }
    return result;
}

// Whether a chunk of the table's log, 1 to `last`, ends every replay: it says it misses lines, holds
// a mark of lines the disk refused (the release before marked its chunks so and left their headers
// as they were), or holds lines with no header before them.
bool unflaggedEndIn(const std::string& table, int last) {
    for (int number = 1; number <= last; ++number) {
        ChunkReader chunk(tranlog::chunkPath(table, number));
        const ChunkHead head = headOf(chunk.fd());
        if (head == ChunkHead::Headerless || head == ChunkHead::LinesLost) return true;
        ChunkWindow& window = chunk.window();
        TranLog_LogFileHeader header;
        if ((head != ChunkHead::Whole && head != ChunkHead::Checked) || !window.get(0, &header, sizeof header)) continue;
        const bool swap = header.byteOrder != kTranLogByteOrder;
        int lines = 0;
        bool found = false;
        walkLines(window, sizeof header, swap, lines, [&](const TCTreeTable_TranLogHeader& line, uint64_t at) {
            found = line.type == kTranLogLinesLost && !begunAnewMark(window, at, line, swap);
            return !found;
        });
        if (found) return true;
    }
    return false;
}

// Says in the header of the chunk at `path` (of this machine's byte order) that the log up to it
// holds no mark no header tells. Not synced: lost, it costs the next open one more read.
void flagMarksChecked(const std::string& path) {
    COzFile file;
    if (file.Open(path.c_str(), O_RDWR, 0600).IsError()) return;
    TranLog_LogFileHeader header;
    COzError err;
    if (readChunkHeader(file, header, err) && header.byteOrder == kTranLogByteOrder)
        putByte(file, offsetof(TranLog_LogFileHeader, reserved) + 1, kTranLogChunkMarksChecked, false, err);
    file.Close();
}

} // namespace

bool TCtreeTable::tranLogSetAsideUnreplayable() {
    tranLogMarksChecked = tranLogCarryLoss = false;
    if (!tranLogActive() || !TranLog_isInitialDumpEnabled || tranLogFile.IsValid() || !fileName) return false;
    const std::string table = fileName;
    if (!fileExists(table + ".dat")) return false;
    // A log whose last chunk misses lines ends there for every replay, and the sessions after it
    // with it; so does one whose last chunk holds lines with no header. Only the last chunk holding
    // bytes is looked at: every writing open with room begins such a log anew, so none older is, and
    // a chunk begun after one that misses lines says so too. A log no writer of today has read yet
    // (its last chunk says neither) is read whole once, for the marks and headerless chunks the
    // release before left, and its last chunk then says it was.
    const int current = TranLog_getChunkNumber(nullptr);
    int lastNumber = 0;
    const ChunkHead lastHead = lastChunkHead(table, current, lastNumber);
    bool linesLost = lastHead == ChunkHead::LinesLost || lastHead == ChunkHead::Headerless;
    // Said where the log replays as it is (a log kept aside, or one that could not be, stays as it was).
    std::string sayChecked;
    if (lastHead == ChunkHead::Whole) {
        linesLost = unflaggedEndIn(table, current);
        if (!linesLost) sayChecked = tranlog::chunkPath(table, lastNumber);
    }
    // Not read where the last chunk's header is torn.
    tranLogMarksChecked = !linesLost && lastHead != ChunkHead::Torn;
    // Until the log is begun anew, a chunk begun after it says it misses lines.
    tranLogCarryLoss = linesLost;
    const bool goldenData = fileExists(table + ".start.dat"), goldenIndex = fileExists(table + ".start.idx");
    if (goldenData && goldenIndex && !linesLost) {
        if (!sayChecked.empty()) flagMarksChecked(sayChecked);
        return false;
    }
    // One golden copy without the other is no start a replay takes, whatever the chunks hold:
    // the release before left one where its first logged open died between its two copies. The
    // log goes aside with its lone copy, the copy last (a death before leaves a log that is still
    // set aside by the next open), and the log begins anew with both copies taken at once.
    const std::string lone = !linesLost && (goldenData || goldenIndex) ? table + (goldenData ? ".start.dat" : ".start.idx") : "";
    // Without golden copies a replay starts from nothing: a log whose first operation is an Open
    // of the table stops there, whatever follows. The release before left such logs where its
    // first logged open failed after it had made the chunk. The chunks are read from the first
    // on, as the replay reads them; the folder is listed only for a log that is set aside.
    // A log with no whole operation line at all (the release before died before its first line
    // past the first ones was whole, its Open or its Create) is as far from replaying: the Open
    // this open logs would begin it once the torn line is cut. An empty chunk is none, as the
    // replay passes over it.
    int first = -1;
    bool any = false;
    for (int number = 1; number <= current && first == -1 && lone.empty() && !linesLost; ++number) {
        const std::string chunk = tranlog::chunkPath(table, number);
        if (!tranlog::chunkHoldsBytes(chunk)) continue;
        any = true;
        first = firstOperationLine(chunk);
    }
    if (!linesLost && lone.empty() && first != TranLog_OperationLine_Open && !(any && first == -1)) {
        if (!sayChecked.empty()) flagMarksChecked(sayChecked);
        return false;
    }
    const std::string prefix = tranLogFolderPrefix();
    const std::string base = prefix.empty() ? table : getBasename();
    std::vector<int> chunks;
    for (const std::string& name : listFolder(prefix.empty() ? "." : prefix)) {
        int number = tranlog::chunkNumberOf(name.c_str(), base);
        if (number >= 0) chunks.push_back(number);
    }
    // The last first: until the first goes, the chunks left still begin with that Open, and a death
    // on the way leaves the next open the same log to keep aside (never a tail with no beginning,
    // which would owe no golden copy and never replay).
    // A log that misses lines goes the other way, its golden copies first and its last chunk last:
    // until that chunk goes, the log left still says it misses lines, and the next open keeps
    // aside what a death on the way left.
    std::vector<std::string> files, asides;
    if (linesLost) {
        std::sort(chunks.begin(), chunks.end());
        if (goldenData) files.push_back(table + ".start.dat");
        if (goldenIndex) files.push_back(table + ".start.idx");
    } else {
        std::sort(chunks.rbegin(), chunks.rend());
    }
    // Every chunk's name aside is found before the first goes: one with none leaves the whole log
    // as it is, never a part of it aside.
    for (int number : chunks) files.push_back(tranlog::chunkPath(table, number));
    if (!lone.empty()) files.push_back(lone);
    for (const std::string& file : files) {
        asides.push_back(tranlog::freeSetAsideName(file));
        if (asides.back().empty()) {
            debug(1, "TranLog of '%s' could never replay and stays as it is: every name to keep '%s' aside under is taken",
                  fileName, file.c_str());
            return false;
        }
    }
    debug(1, "TranLog of '%s' %s: it could never replay, so its %zu chunks are kept aside%s and the log begins anew "
          "from the table as it is", fileName,
          linesLost      ? "misses lines the disk refused, or holds lines with no header"
          : lone.empty() ? "has no golden copy and begins with an Open or holds none"
                         : "has one golden copy of two",
          chunks.size(), linesLost ? " with its golden copies" : lone.empty() ? "" : " with the copy");
    for (size_t i = 0; i < files.size(); ++i) {
        if (int err = storagefaults::renameDurably(files[i], asides[i], false)) {
            // The files left still stand for the log: no golden copy is owed while one does.
            debug(1, "Failed to keep '%s' aside as '%s': %s", files[i].c_str(), asides[i].c_str(), strerror(err));
            return false;
        }
    }
    // A loss this table could not mark is behind the new beginning too.
    tranLogLoss = TranLogLoss::None;
    tranLogCarryLoss = false;
    tranLogMarksChecked = true;
    return true;
}

bool TCtreeTable::TranLog_copyGoldenCopies() {
    if (!tranLogActive() || !fileName) return false;
    // Made only when every copy attempted succeeded: a golden copy of one file without the other
    // is no starting point for a replay.
    std::vector<std::string> tables, goldens;
    for (const char* extension : {"dat", "idx"}) {
        std::string table = std::string(fileName) + "." + extension;
        std::string golden = std::string(fileName) + ".start." + extension;
        if (!fileExists(table) || fileExists(golden)) continue;
        tables.push_back(table);
        goldens.push_back(golden);
    }
    if (goldens.empty()) return false;
    // What a copy killed on the way left goes first: one look through the folder for both.
    privatenames::removeStalePrivateFiles(goldens);
    std::vector<std::string> placed;
    for (size_t i = 0; i < goldens.size(); ++i) {
        if (copyWhole(tables[i], goldens[i])) {
            placed.push_back(goldens[i]);
            continue;
        }
        debug(1, "Failed to copy TranLog golden copy from '%s' to '%s'", tables[i].c_str(), goldens[i].c_str());
        // The copies are a pair of one moment: the one placed goes again, and the next attempt
        // takes both from the table as it is then.
        const int synced = storagefaults::removeDurably(placed, [this](const std::string& golden, int err) {
            debug(1, "Failed to remove TranLog golden copy '%s' of a failed pair, errno %d", golden.c_str(), err);
        });
        if (synced != 0) debug(1, "Failed to sync the folder of '%s'", placed.front().c_str());
        return false;
    }
    return true;
}

// ---- Removal. ----

int TCtreeTable::removeTranLogs() {
    std::string folder = getFolder();
    std::string base = getBasename();
    if (folder.empty()) {
        debug(1, "no folder in removeTranLogs");
        return -2;
    }
    if (base.empty()) {
        debug(1, "no basename in removeTranLogs");
        return -2;
    }
    if (access(folder.c_str(), F_OK) != 0 && errno == ENOENT) {
        debug(1, "no tran log folder '%s' to clean up", folder.c_str());
        return -1;
    }
    debug(1, "removing copy '%s'", folder.c_str());
    // The log goes from its beginning, each step on the disk before the next: the golden copies,
    // then the chunks in order. Chunks that begin with an Open go in one step with the chunks
    // after them; any other (the Create of a table made anew there) ends its step. A crash on the
    // way leaves the log whole, or chunks of which the first begins with an Open (the next open
    // keeps such a log aside and begins it anew), or a tail from a Create, which replays to the
    // table. Never golden copies or a Create with chunks missing after them, which would replay
    // to a table without the changes those chunks held.
    struct Listed {
        std::string path;
        dev_t device;
        ino_t inode;
    };
    std::vector<Listed> goldens, asides;
    std::vector<std::pair<int, Listed>> chunks;
    for (const std::string& name : listFolder(folder)) {
        const int number = tranlog::chunkNumberOf(name.c_str(), base);
        const bool golden = tranlog::isGoldenCopyOf(name.c_str(), base);
        if (number < 0 && !golden && !tranlog::isSetAsideChunkOf(name.c_str(), base)) continue;
        std::string path = folder + "/" + name;
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        Listed file{path, info.st_dev, info.st_ino};
        if (golden) goldens.push_back(file);
        else if (number >= 0) chunks.emplace_back(number, file);
        else asides.push_back(file);
    }
    std::sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::vector<Listed>> steps{goldens, {}};
    for (const auto& chunk : chunks) {
        steps.back().push_back(chunk.second);
        if (firstOperationLine(chunk.second.path) != TranLog_OperationLine_Open) steps.emplace_back();
    }
    steps.back().insert(steps.back().end(), asides.begin(), asides.end());
    bool first = true;
    for (const std::vector<Listed>& step : steps) {
        if (step.empty()) continue;
        if (!std::exchange(first, false)) isam::testStep("log-removal-step");
        // A writer of another process may have kept the log aside meanwhile and begun it anew:
        // a name listed here that holds another file now is that writer's log, which stays.
        std::vector<std::string> paths;
        bool replaced = false;
        for (const Listed& file : step) {
            struct stat now;
            if (lstat(file.path.c_str(), &now) != 0) continue; // gone already
            replaced = replaced || now.st_dev != file.device || now.st_ino != file.inode;
            paths.push_back(file.path);
        }
        if (replaced) {
            debug(1, "The TranLog of '%s' was begun anew meanwhile: the rest of the old one stays", base.c_str());
            break;
        }
        bool refused = false;
        const int synced = storagefaults::removeDurably(paths, [this, &refused](const std::string& path, int err) {
            debug(1, "Could not remove file '%s', errno %d", path.c_str(), err);
            refused = true;
        });
        if (synced != 0) debug(1, "Failed to sync the folder '%s', errno %d", folder.c_str(), synced);
        // A step not whole on the disk: the next could outlive it in a crash.
        if (synced != 0 || refused) {
            debug(1, "The rest of the TranLog of '%s' stays", base.c_str());
            break;
        }
    }
    return 0;
}
