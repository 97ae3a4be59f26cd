/*
 * Sorts the lines of a file that may be larger than memory. init records the paths and order, and
 * sort refuses to run until it has succeeded. sort cuts the input into runs at line ends, sorts
 * them on threads, and moves them to files in a work folder once enough text has gathered. A heap
 * then merges the runs, in memory or spilled, into the output. Failures reach the caller as -1,
 * with a text in fatalErrMsg.
 */
#include "base/BatchSort.h"
#include "base/PrivateNames.h"
#include "base/RyThread.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <queue>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A view that owns nothing. It is valid while its run's buffer lives or, when it comes from a
// RunReader, until that reader's next call.
struct Line {
    const char* text; // NUL-terminated in its run's buffer
    uint32_t length;
};

// One sorted run: in memory, or spilled to a file of its own.
struct Run {
    // Moving a Run moves only the pointer, not the characters, so the views in lines stay valid
    // when the run goes into the deque.
    std::unique_ptr<char[]> buffer;
    std::vector<Line> lines;
    // Empty while the run is in memory. Once set, the merge reads the run through a RunReader, and
    // the file is unlinked at the end.
    std::string spillPath;
};

// Compares the common length as unsigned bytes, then puts the shorter line first: "ab" comes
// before "abc". Because lengths are used, a zero byte inside a line takes part in the order.
int byteOrder(const Line& a, const Line& b) {
    int c = std::memcmp(a.text, b.text, std::min(a.length, b.length));
    if (c != 0) return c;
    return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
}

// Gathers lines in a 1 MiB buffer for a descriptor it does not own. The destructor writes nothing,
// so the caller must call flush before closing the descriptor.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) { buffer_.reserve(kSize); }
    bool put(const char* text, size_t length) {
        if (buffer_.size() + length + 1 > kSize && !flush()) return false;
        // A line that cannot fit even an empty buffer goes straight out. The check above has
        // flushed the earlier lines by then, so the order holds.
        if (length + 1 > kSize) return writeAll(text, length) && writeAll("\n", 1);
        buffer_.append(text, length);
        buffer_.push_back('\n');
        return true;
    }
    bool flush() {
        bool ok = writeAll(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }

private:
    // Goes on after a partial write or an interrupted call. On failure errno is left for the
    // caller's message.
    bool writeAll(const char* data, size_t size) {
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    static const size_t kSize = 1 << 20;
    int fd_;
    std::string buffer_;
};

// Reads a spilled run back line by line.
class RunReader {
public:
    bool open(const std::string& path) {
        file_ = std::fopen(path.c_str(), "rb");
        if (file_) setvbuf(file_, nullptr, _IOFBF, 1 << 18);
        return file_ != nullptr;
    }
    ~RunReader() {
        if (file_) std::fclose(file_);
        std::free(line_);
    }
    // The view points into the one buffer that getline reuses and may move, so the previous line
    // is gone after each call. "abc" with its newline reads as n = 4 and is handed out with length
    // 3.
    bool next(Line& out) {
        ssize_t n = getline(&line_, &capacity_, file_);
        if (n <= 0) return false;
        if (line_[n - 1] == '\n') line_[--n] = 0;
        out = Line{line_, static_cast<uint32_t>(n)};
        return true;
    }

private:
    FILE* file_ = nullptr;
    char* line_ = nullptr;
    size_t capacity_ = 0;
};

// Copied into each BatchSort when it is constructed, so a change affects only objects made later.
// The initial value is 8 MiB.
std::atomic<size_t> defaultRunBytes{size_t(8) << 20};

} // namespace

BatchSort::BatchSort()
    : ascendingOrder(1), secondFlag(0), thirdFlag(0), runBytes(defaultRunBytes.load()), ready(false) {}

void BatchSort::setDefaultRunBytes(size_t bytes) { defaultRunBytes.store(bytes); }

BatchSort::~BatchSort() = default;

// Returns false so that a caller can assign the result to its ok flag, or return -1 after it
// through the comma operator.
bool BatchSort::fail(const std::string& message) {
    fatalErrMsg = message;
    return false;
}

int BatchSort::init(char* inFile, char* outFile, char* workFolder, int flag1, int flag2, int flag3, long) {
    // Cleared first, so a failed second init also blocks sort instead of leaving it to run with
    // the earlier success.
    ready = false;
    if (!inFile || !outFile || !workFolder) {
        fatalErrMsg = "missing file or folder name";
        return -1;
    }
    inPath = inFile;
    outPath = outFile;
    workPath = workFolder;
    ascendingOrder = flag1;
    secondFlag = flag2;
    thirdFlag = flag3;
    if (::access(inPath.c_str(), R_OK) != 0) {
        fatalErrMsg = "cannot read " + inPath + ": " + std::strerror(errno);
        return -1;
    }
    ready = true;
    return 0;
}

// Applies the direction itself, so sort uses its result as it is. Unlike byteOrder, it stops at
// the first zero byte in a line.
int BatchSort::cmpFunc(const void* line1, const void* line2) {
    int c = std::strcmp(static_cast<const char*>(line1), static_cast<const char*>(line2));
    return ascendingOrder ? c : -c;
}

int BatchSort::sort() {
    if (!ready) {
        fatalErrMsg = "sort called before a successful init";
        return -1;
    }
    const bool custom = customOrder();
    const bool ascending = ascendingOrder != 0;
    // Sorter threads call this at the same time, and so cmpFunc too when customOrder() is true. A
    // cmpFunc that changes shared state would race.
    auto less = [&](const Line& a, const Line& b) {
        if (custom) return cmpFunc(a.text, b.text) < 0;
        int c = byteOrder(a, b);
        return ascending ? c < 0 : c > 0;
    };

    int in = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("cannot open " + inPath + ": " + std::strerror(errno)), -1;

    // Cut the input into runs at line ends; sort each run on a thread of its own.
    std::deque<Run> runs; // stable: sorting threads hold pointers into it
    // Joined on every way out, an exception's included: a run's lines outlive their sorter.
    struct Sorters : std::deque<std::thread> {
        // Destroying a thread that is still joinable ends the process. This object is declared
        // after runs and less, so it is destroyed before them, while the sorters can still use
        // both.
        ~Sorters() {
            for (std::thread& t : *this)
                if (t.joinable()) t.join();
        }
    } sorting;
    // hardware_concurrency may return 0 when the count is unknown, which gives 1 here; 16
    // processors give 8.
    const size_t threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::string carry, spillFolder;
    bool readFailed = false, spill = false;
    size_t inMemory = 0;
    for (bool end = false; !end;) {
        // A line longer than a run is carried whole into a larger buffer, never cut.
        size_t chunk = std::max<size_t>(runBytes, 2 * carry.size());
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[chunk + 2]);
        if (!buffer) {
            readFailed = true;
            fatalErrMsg = "out of memory for a run";
            break;
        }
        size_t used = carry.size();
        std::memcpy(buffer.get(), carry.data(), used);
        carry.clear();
        while (used < chunk) {
            ssize_t n = ::read(in, buffer.get() + used, chunk - used);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                readFailed = true;
                fatalErrMsg = "read of " + inPath + " failed: " + std::strerror(errno);
                break;
            }
            if (n == 0) {
                end = true;
                break;
            }
            used += static_cast<size_t>(n);
        }
        if (readFailed) break;
        // Keep a partial last line for the next run.
        size_t cut = used;
        if (!end) {
            const void* nl = memrchr(buffer.get(), '\n', used);
            // Cuts just past the last newline. With "ab", a newline and "cd" read, used is 5, the
            // newline is at 2, cut is 3 and "cd" is carried over.
            cut = nl ? size_t(static_cast<const char*>(nl) - buffer.get() + 1) : 0;
            carry.assign(buffer.get() + cut, used - cut);
        }
        // Either the piece holds no line end and is carried whole, so that the next buffer is at
        // least twice its size, or the input ended with nothing left. The loop condition tells the
        // two apart.
        if (cut == 0) continue;
        // With this newline added, the memchr below finds a line end for each start before cut.
        // The output's last line therefore ends in a newline even if the input's did not.
        if (buffer[cut - 1] != '\n') buffer[cut++] = '\n'; // a last line without its newline
        Run run;
        for (size_t start = 0; start < cut;) {
            char* nl = static_cast<char*>(std::memchr(buffer.get() + start, '\n', cut - start));
            if (size_t(nl - (buffer.get() + start)) > UINT32_MAX) {
                readFailed = true;
                fatalErrMsg = "a line of " + inPath + " is longer than 4 GiB";
                break;
            }
            *nl = 0;
            run.lines.push_back(Line{buffer.get() + start, static_cast<uint32_t>(nl - (buffer.get() + start))});
            start = static_cast<size_t>(nl - buffer.get()) + 1;
        }
        if (readFailed) break;
        run.buffer = std::move(buffer);
        inMemory += cut;
        runs.push_back(std::move(run));
        Run* target = &runs.back();
        // At the limit, waits for the oldest sorter, which keeps the number of running sorters
        // within threads.
        if (sorting.size() >= threads) {
            sorting.front().join();
            sorting.pop_front();
        }
        std::vector<Line>* lines = &target->lines;
        auto sortRun = [lines, &less] { std::sort(lines->begin(), lines->end(), less); };
        std::thread sorter;
        if (rythread::start(sorter, sortRun) == 0)
            sorting.push_back(std::move(sorter));
        else
            sortRun(); // no thread to be had: this one sorts the run

        // Large inputs spill sorted runs to the work folder to bound memory.
        spill = inMemory > 32 * runBytes;
        // With the default run size the limit is 256 MiB of text, not counting the Line records.
        if (spill) {
            // The runs are written out and their buffers freed below, so no sorter may still be
            // working on them.
            for (std::thread& t : sorting) t.join();
            sorting.clear();
            for (size_t index = 0; index < runs.size(); ++index) {
                Run& r = runs[index];
                // A run without a buffer was spilled in an earlier round. Runs are only appended,
                // so its index, which names its file, stays unique.
                if (!r.buffer) continue;
                // The runs of this sort go to a folder of its own in the work folder, under a
                // scratch name of the input's, which another sort of the same file never takes;
                // the next sort of it removes the folder if we die.
                int fd = -1;
                if (spillFolder.empty()) {
                    const size_t slash = inPath.rfind('/');
                    const std::string leaf = slash == std::string::npos ? inPath : inPath.substr(slash + 1);
                    if (int e = privatenames::makeFolder(workPath + "/" + leaf, "spill", spillFolder)) {
                        // Handed on through errno so that the message below can say why the folder
                        // could not be made.
                        errno = e;
                        spillFolder.clear();
                    }
                }
                if (!spillFolder.empty()) {
                    r.spillPath = spillFolder + "/" + std::to_string(index);
                    fd = ::open(r.spillPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                }
                Writer w(fd);
                bool ok = fd >= 0;
                for (const Line& l : r.lines) ok = ok && w.put(l.text, l.length);
                ok = ok && w.flush();
                if (fd >= 0) ::close(fd);
                if (!ok) {
                    readFailed = true;
                    fatalErrMsg = "cannot write run " + r.spillPath + " in " + workPath + ": " + std::strerror(errno);
                    break;
                }
                r.buffer.reset();
                r.lines.clear();
                r.lines.shrink_to_fit();
            }
            // All runs so far are on disk now, so counting starts again. Runs read after the last
            // spill stay in memory and are merged with the spilled ones.
            inMemory = 0;
            if (readFailed) break;
        }
    }
    // The merge and the clean-up both need sorted, idle runs, so the remaining sorters finish
    // first, also after a failed read.
    for (std::thread& t : sorting) t.join();
    ::close(in);

    auto removeSpills = [&] {
        for (Run& r : runs)
            if (!r.spillPath.empty()) ::unlink(r.spillPath.c_str());
        // rmdir removes only an empty folder, so the run files have to go first.
        if (!spillFolder.empty()) ::rmdir(spillFolder.c_str());
    };
    if (readFailed) {
        removeSpills();
        return -1;
    }

    // Never through a link planted at the output's name.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The output is truncated only after the whole input has been read into runs and closed, so
    // both may name the same file.
    if (out < 0) {
        removeSpills();
        return fail("cannot create " + outPath + ": " + std::strerror(errno)), -1;
    }
    Writer writer(out);
    bool ok = true;

    // Merge: one cursor per run, the smallest head first.
    struct Cursor {
        size_t run;
        size_t index;
        Line head;
    };
    std::vector<std::unique_ptr<RunReader>> readers(runs.size());
    // Returns false when the run is used up; its cursor then stays out of the heap.
    auto advance = [&](Cursor& c) {
        Run& r = runs[c.run];
        if (!r.spillPath.empty()) return readers[c.run]->next(c.head);
        if (c.index >= r.lines.size()) return false;
        c.head = r.lines[c.index++];
        return true;
    };
    // priority_queue puts the greatest element on top, so the arguments are swapped to bring up
    // the line that sorts first.
    auto after = [&](const Cursor& a, const Cursor& b) { return less(b.head, a.head); };
    std::priority_queue<Cursor, std::vector<Cursor>, decltype(after)> heap(after);
    for (size_t i = 0; i < runs.size() && ok; ++i) {
        if (!runs[i].spillPath.empty()) {
            readers[i] = std::make_unique<RunReader>();
            if (!readers[i]->open(runs[i].spillPath)) ok = fail("cannot read run " + runs[i].spillPath);
        }
        Cursor c{i, 0, {}};
        if (ok && advance(c)) heap.push(c);
    }
    // A single run in memory is already the full result. It is written from its first line, and
    // the cursor in the heap is ignored.
    if (runs.size() == 1 && runs[0].spillPath.empty()) {
        for (const Line& l : runs[0].lines)
            if (!(ok = writer.put(l.text, l.length))) break;
    } else {
        while (ok && !heap.empty()) {
            Cursor c = heap.top();
            heap.pop();
            // The head must be written before advance, which overwrites the text of a spilled
            // run's line. With runs a, d and b, c the heap gives a, then b, c and d; equal lines
            // are all kept.
            ok = writer.put(c.head.text, c.head.length);
            if (ok && advance(c)) heap.push(c);
        }
    }
    ok = ok && writer.flush();
    if (!ok && fatalErrMsg.empty()) fatalErrMsg = "write of " + outPath + " failed: " + std::strerror(errno);
    // close can report a write error that the system had held back, so it counts as a failure too,
    // unless an earlier one is already recorded.
    if (::close(out) != 0 && ok) ok = fail("close of " + outPath + " failed");
    readers.clear();
    removeSpills();
    return ok ? 0 : -1;
}
