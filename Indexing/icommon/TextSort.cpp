#include "icommon/TextSort.h"

#include "base/COzFile.h"
#include "base/PrivateNames.h"
#include "icommon/PathHelpers.h"
#include "idxport/ZBFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const unsigned long kLineBuffer = 4096;

// Calls `each` with the name of every entry of the open folder `fd` but "." and ".."; stops at
// the first false. False where the folder cannot be read.
template <typename Each>
bool everyEntry(int fd, Each each) {
    int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!dir) {
        if (listFd >= 0) ::close(listFd);
        return false;
    }
    bool all = true;
    while (struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && !(all = each(name))) break;
    }
    ::closedir(dir);
    return all;
}

// Whether the work folder `fd` holds only what sorts of builds before wrote there: folders
// "run.<…>.spill" of files named by their run's number.
bool holdsOnlyOlderRuns(int fd) {
    return everyEntry(fd, [fd](const std::string& name) {
        const std::string lead = "run.", tail = ".spill";
        if (name.size() <= lead.size() + tail.size() || name.compare(0, lead.size(), lead) != 0 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        int runsFd = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (runsFd < 0) return false;
        const bool runs = everyEntry(runsFd, [runsFd](const std::string& run) {
            struct stat st;
            return run.find_first_not_of("0123456789") == std::string::npos &&
                   ::fstatat(runsFd, run.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        });
        ::close(runsFd);
        return runs;
    });
}

// Sorts of builds before spilled into "<file>_folder.tmp/run.<stamp>.spill" and removed that
// work folder at their end: what one that died left there goes, and the work folder with it
// once nothing else is in it. A folder of that name holding anything else is not theirs and
// stays whole. A link at its name is not followed.
void removeOlderWork(const std::string& path) {
    const std::string work = path + "_folder.tmp";
    int fd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    const int removed =
        holdsOnlyOlderRuns(fd) ? privatenames::removeOlderDead(fd, "run", {{"spill", confined::Made::Folder}}) : 0;
    ::close(fd);
    if (removed > 0) ::rmdir(work.c_str());
}

// The work files of one sort: its output and its spill folder, each under a scratch name of
// its own beside the file (made new, no link followed), so that neither a link planted at a
// guessable name nor another sort of the same file meets them; what sorts of this file that
// died left behind is removed first.
struct SortFiles {
    std::string path, output, work;
    explicit SortFiles(const char* p) : path(p), work(COzPath::GetParent(path)) {
        privatenames::removeDead(path, {{"tmp", confined::Made::File},
                                        {"topn", confined::Made::File},
                                        {"spill", confined::Made::Folder}});
        removeOlderWork(path);
        int fd = privatenames::createFile(path, "tmp", 0600, output);
        if (fd >= 0) ::close(fd);
    }
    // The output, while not in the file's place, goes with the sort.
    ~SortFiles() {
        if (!output.empty()) ::unlink(output.c_str());
    }
    SortFiles(const SortFiles&) = delete;
    SortFiles& operator=(const SortFiles&) = delete;
};

// Runs the engine; false after logging its failure.
bool runEngine(BatchSort& engine, SortFiles& f, bool ascending, bool criterionZero, bool thirdFlag,
               TDebuggable& log, bool withEngineText) {
    if (engine.init(f.path.data(), f.output.data(), f.work.data(), ascending, criterionZero, thirdFlag, 0) != 0) {
        if (withEngineText)
            log.debug(1, "sort init failed for file '%s' tmpFile '%s' workdir '%s' with error '%s'", f.path.c_str(),
                      f.output.c_str(), f.work.c_str(), engine.getFatalErrMsg());
        else
            log.debug(1, "sort init failed for file '%s' tmpFile '%s' workdir '%s'", f.path.c_str(), f.output.c_str(),
                      f.work.c_str());
        return false;
    }
    if (engine.sort() != 0) {
        if (withEngineText)
            log.debug(1, "sort failed for file '%s' tmpFile '%s' workdir '%s' with error '%s'", f.path.c_str(),
                      f.output.c_str(), f.work.c_str(), engine.getFatalErrMsg());
        else
            log.debug(1, "sort failed for file '%s' tmpFile '%s' workdir '%s'", f.path.c_str(), f.output.c_str(),
                      f.work.c_str());
        return false;
    }
    return true;
}

// Puts `made` in the place of `path` with the mode and owner of the file it replaces: 0 or -1.
int keepModeAndPlace(const std::string& path, const std::string& made) {
    if (privatenames::takeModeOf(path, made) != 0) return -1;
    return safeRename(made.c_str(), path.c_str());
}

// Puts the sorted output in the file's place. The rename replaces the file in one step, so
// the file is never missing, also when the rename fails.
bool replaceWithOutput(SortFiles& f, TDebuggable& log) {
    if (keepModeAndPlace(f.path, f.output) != 0) {
        log.debug(1, "rename failed for file '%s' tmpFile '%s' workdir '%s'", f.path.c_str(), f.output.c_str(),
                  f.work.c_str());
        return false;
    }
    f.output.clear();
    return true;
}

// Keeps N lines of the sorted output: the last N (keepLast) or the first N. They are written
// beside the input and renamed over it only when every line was copied, so a failure leaves
// the input as it was. 0 or -1.
int copyTopN(SortFiles& f, int topN, bool keepLast, TDebuggable& log) {
    std::vector<long long> ring;
    std::unique_ptr<char[]> line(new (std::nothrow) char[kLineBuffer]);
    try {
        ring.resize(static_cast<size_t>(topN) + 1, 0);
    } catch (const std::bad_alloc&) {
        line.reset();
    }
    if (!line) {
        log.debug(1, "Exception thrown");
        return -1;
    }
    std::string kept;
    int keptFd = privatenames::createFile(f.path, "topn", 0600, kept);
    if (keptFd >= 0) ::close(keptFd);
    ZBFile sorted, out;
    if (keptFd < 0 || sorted.open(f.output.c_str(), sfOpenRead, 0, 0) != 0 ||
        out.open(kept.c_str(), sfOpenReadWrite, 0, 0600) != 0) {
        log.debug(1, "filed to open files '%s' and/or tmpFile '%s' workdir '%s'", f.path.c_str(), f.output.c_str(),
                  f.work.c_str());
        sorted.close();
        out.close();
        ::unlink(kept.c_str());
        return -1;
    }
    bool ok = true;
    auto copyLine = [&] {
        int rc = sorted.getLine(line.get(), kLineBuffer);
        if (rc != 1) return false; // the end, a failed read, or a line too long to keep whole
        return out.putLine(line.get(), false) >= 0;
    };
    if (keepLast) {
        log.debug(1, "Ascending - skip all but topN lines at the bottom of the file. Output all if < topN");
        size_t slot = 0;
        bool wrapped = false;
        for (;;) {
            ring[slot] = sorted.getCurOffset();
            int rc = sorted.getLine(line.get(), kLineBuffer);
            if (rc != 1) {
                ok = rc == 0; // the end of the output; anything else is a failure
                break;
            }
            if (slot == static_cast<size_t>(topN)) {
                slot = 0;
                wrapped = true;
            } else {
                ++slot;
            }
        }
        int from1 = -1, to1 = -1, from2 = -1, to2 = -1;
        int s = static_cast<int>(slot);
        if (!wrapped) {
            from1 = 0, to1 = s - 1;
        } else if (s == 0) {
            from1 = 1, to1 = topN;
        } else if (s == topN) {
            from1 = 0, to1 = topN - 1;
        } else {
            from1 = s + 1, to1 = topN, from2 = 0, to2 = s - 1;
        }
        log.debug(1, "From1=%d, to1=%d, from2=%d, to2=%d", from1, to1, from2, to2);
        for (auto range : {std::make_pair(from1, to1), std::make_pair(from2, to2)}) {
            for (int i = range.first; ok && range.first >= 0 && i <= range.second; ++i)
                ok = sorted.seek(ring[static_cast<size_t>(i)], sfSeekStart) == 0 && copyLine();
        }
    } else {
        log.debug(1, "Descending - copy topN lines from src do dst. Output all if < topN");
        int copied = 0;
        while (copied < topN) {
            int rc = sorted.getLine(line.get(), kLineBuffer);
            if (rc == 0) break;
            if (rc != 1 || out.putLine(line.get(), false) < 0) {
                ok = false;
                break;
            }
            ++copied;
        }
        log.debug(1, "%d lines were copied", copied);
    }
    sorted.close();
    if (out.bufWriteFlush() < 0 || out.close() != 0) ok = false;
    if (ok && keepModeAndPlace(f.path, kept) != 0) ok = false;
    if (!ok) {
        log.debug(1, "top lines of '%s' could not be kept; the file is left as it was", f.path.c_str());
        ::unlink(kept.c_str());
    }
    if (::unlink(f.output.c_str()) != 0)
        log.debug(1, "unlink failed for tmpFile '%s' workdir '%s'", f.output.c_str(), f.work.c_str());
    f.output.clear();
    return ok ? 0 : -1;
}

} // namespace

int sortAndReplace(const char* path, bool criterionZero, bool ascending, bool thirdFlag) {
    TDebuggable log;
    log.setDebugPrefix("SORTANDREPLACE");
    SortFiles f(path);
    {
        BatchSort engine;
        if (!runEngine(engine, f, ascending, criterionZero, thirdFlag, log, true)) return -1;
    }
    return replaceWithOutput(f, log) ? 0 : -1;
}

int sortAndReplaceEx(const char* path, BatchSortListSortCriteria criteria, int topN, bool ascending, bool thirdFlag,
                     unsigned int column, std::string delimiter, short columnType, unsigned long long extraValue) {
    const bool engineOrder = criteria == 0 || criteria == 1;
    if (topN <= 0 && engineOrder) return sortAndReplace(path, criteria == 0, ascending, thirdFlag);

    TDebuggable log;
    log.setDebugPrefix("SORTANDREPLACEEX");
    SortFiles f(path);
    {
        std::unique_ptr<BatchSort> engine;
        if (criteria == BatchSortColumn) {
            engine.reset(new BatchSortByColumn(column, delimiter, columnType, extraValue));
            log.debug(1, "BatchSortByColumn instantiated with ascendingOrder[%s]", ascending ? "true" : "false");
        } else {
            engine.reset(new BatchSort);
            log.debug(1, "BatchSort instantiated");
        }
        if (!runEngine(*engine, f, ascending, criteria == 0, thirdFlag, log, false)) return -1;
    }
    log.debug(1, "Sorted '%s' into '%s'", f.path.c_str(), f.output.c_str());
    if (topN <= 0) {
        log.debug(1, "No file count was set. Renaming.");
        if (!replaceWithOutput(f, log)) return -1;
    } else if (copyTopN(f, topN, ascending && !engineOrder, log) != 0) {
        return -1;
    }
    log.debug(1, "Finish sorting successfully");
    return 0;
}

BatchSortByColumn::BatchSortByColumn(unsigned int columnNumber, std::string delimiterText, short type,
                                     unsigned long long extra)
    : column(columnNumber), delimiter(std::move(delimiterText)), columnType(type), extraValue(extra) {}

COzString BatchSortByColumn::getColumnFromString(const char* line) {
    std::vector<COzString> fields = COzString(line).Tokenize('"', '"', '\\', delimiter.c_str(), true);
    if (column == 0 || fields.size() < column) return COzString("");
    return fields[column - 1];
}

int BatchSortByColumn::cmpFunc(const void* line1, const void* line2) {
    const char* a = static_cast<const char*>(line1);
    const char* b = static_cast<const char*>(line2);
    COzString fieldA = getColumnFromString(a), fieldB = getColumnFromString(b);
    unsigned long long numberA = 0, numberB = 0;
    if (columnType == 1) {
        unsigned int x = 0, y = 0;
        if (std::sscanf(fieldA.c_str(), "%u", &x) != 1) logger.debug(1, "Invalid ul1");
        if (std::sscanf(fieldB.c_str(), "%u", &y) != 1) logger.debug(1, "Invalid ul2");
        numberA = x, numberB = y;
    } else if (columnType == 2) {
        if (std::sscanf(fieldA.c_str(), "%llx", &numberA) != 1) numberA = 0, logger.debug(1, "Invalid ull1");
        if (std::sscanf(fieldB.c_str(), "%llx", &numberB) != 1) numberB = 0, logger.debug(1, "Invalid ull2");
    } else if (columnType == 3) {
        return std::strcmp(fieldA.c_str(), fieldB.c_str());
    } else {
        return std::strcmp(a, b);
    }
    if (numberA == numberB) return std::strcmp(a, b);
    if (ascendingOrder) return numberA < numberB ? -1 : 1;
    return numberA < numberB ? 1 : -1;
}

bool _ascending(const std::string& a, const std::string& b) { return std::atoi(a.c_str()) > std::atoi(b.c_str()); }
bool _descending(const std::string& a, const std::string& b) { return std::atoi(a.c_str()) < std::atoi(b.c_str()); }
