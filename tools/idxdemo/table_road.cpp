// The table road of the demo: a table of file records with its transaction log on, a few
// thousand random adds, changes and deletes, the log replayed into a fresh table, and the two
// tables compared record by record, with the rate of each step.
#include "ctree.h"
#include "icommon/PathHelpers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

#pragma pack(push, 1)
// Packed so that the struct matches the hard-coded field offsets in initialize: id 0, size 8, mode
// 16, name 20, path 85, 342 bytes in all. Each char array is one byte longer than its declared
// field length, which leaves room for the terminating zero. Changing a member means changing those
// offsets too.
struct FileRecord {
    uint64_t id;
    uint64_t size;
    int32_t mode;
    char name[65];
    char path[257];
};
#pragma pack(pop)

// Variable-length records: the two strings are stored as long as they are.
class FilesTable : public TCtreeTable {
public:
    int initialize(const char* name) override {
        // The counts 5, 2 and 2 must match the setNextField, setNextIndex and setNextSegment calls
        // below; 20 is the offset of name, the first variable-length field.
        int code = internalInitialize(name, 1, 5, 2, 2, sizeof(FileRecord), 20);
        if (code != 0) return code;
        int sum = setNextField("Id", 0, ctFT_UINT64, 8);
        sum += setNextField("Size", 8, ctFT_UINT64, 8);
        sum += setNextField("Mode", 16, ctFT_INT32, 4);
        sum += setNextField("Name", 20, ctFT_VSTRING, 64);
        sum += setNextField("Path", 85, ctFT_VSTRING, 256);
        sum += setNextIndex("ById", 8, TKeyTypeFixed, 0, 0, 0, 1, 0);
        sum += setNextIndex("ByName", 64, TKeyTypeFixed, 1, 0, 0, 1, 1);
        // Segments go to the indexes in order: field 0 (Id, 8 bytes) for ById, then field 3 (Name,
        // 64 bytes) for ByName.
        sum += setNextSegment(0, 8, 1);
        sum += setNextSegment(3, 64, 1);
        return sum != 0 ? -1 : initializeComplete();
    }
    void registerTable() override { internalRegisterTable(4, 2, 4); }
    const char* getTableType() override { return "Demo Files"; }
};

// Replay gets its table object here; a null name or one other than "files" yields null.
TCtreeTable* filesFactory(const char* name, const char*, FILE*, TDebuggable*) {
    return name && strcmp(name, "files") == 0 ? new FilesTable : nullptr;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long rate(size_t count, double seconds) { return seconds > 0 ? static_cast<long>(count / seconds) : 0; }

// The records of a table in id order; empty when it cannot be opened.
std::vector<std::string> recordsOf(const std::string& path) {
    std::vector<std::string> records;
    FilesTable table;
    if (table.initialize(path.c_str()) != 0 || table.open(RYIndexing::TAccessReadOnly) != 0) return records;
    FileRecord r;
    // The whole image is kept and compared, so the buffer is cleared before each read: bytes past
    // a short string must not carry over from the previous record.
    memset(&r, 0, sizeof r);
    for (int code = table.firstRecord(0, &r); code == 0; code = table.nextRecord(0, &r)) {
        records.emplace_back(reinterpret_cast<const char*>(&r), sizeof r);
        memset(&r, 0, sizeof r);
    }
    table.close();
    return records;
}

} // namespace

void tableRoad() {
    std::printf("== table transaction log\n");
    char tmpl[] = "/tmp/idxdemo-tables.XXXXXX";
    // mkdtemp writes the final name over the X's, so tmpl has to be a writable array.
    if (!mkdtemp(tmpl)) {
        std::printf("no temporary folder\n");
        return;
    }
    std::string folder = tmpl, path = folder + "/files";
    TCtreeTable::setTranLogEnabled(true);

    const int operations = 3000;
    int counts[3] = {0, 0, 0};
    // The fixed seed repeats the same sequence of operations on every run.
    std::mt19937 random(7);
    std::vector<uint64_t> live;
    uint64_t next = 1;
    auto start = std::chrono::steady_clock::now();
    bool ok = true;
    {
        FilesTable table;
        ok = table.initialize(path.c_str()) == 0 && table.create() == 0;
        for (int i = 0; ok && i < operations; ++i) {
            if (i == operations / 2) {
                // A new chunk from here on: the restart file gains a line.
                ok = table.close(true) == 0;
                TCtreeTable::TranLog_addTextToFile("demo restart point\n", (folder + "/TL_RST.cfg").c_str(), false);
                ok = ok && table.open(RYIndexing::TAccessReadWrite) == 0;
            }
            // Half adds, a quarter changes, a quarter deletes.
            unsigned draw = random() % 4;
            // Draws 0 and 1 add, 2 changes, 3 deletes. Below 50 live records every draw adds,
            // which also keeps the modulo by live.size() away from zero.
            int kind = live.size() < 50 || draw < 2 ? 0 : static_cast<int>(draw - 1);
            std::string text = std::to_string(random() % 100000);
            FileRecord r;
            memset(&r, 0, sizeof r);
            if (kind == 0) {
                r.id = next;
                r.size = random();
                r.mode = 0644;
                snprintf(r.name, sizeof r.name, "file%s.dat", text.c_str());
                snprintf(r.path, sizeof r.path, "/home/user/%s/file%s.dat", text.c_str(), text.c_str());
                ok = table.addRecord(&r) == 0;
                // Ids count up and are not reused after a delete, so live holds distinct keys.
                live.push_back(next++);
            } else {
                size_t at = random() % live.size();
                // Looks the record up by id through index 0. deleteRecord below takes no argument:
                // it acts on the record found here.
                ok = table.getRecord(0, &live[at], &r) == 0;
                if (ok && kind == 1) {
                    r.size += 4096;
                    // The id stays the same, so live remains valid, while the new path can change
                    // the stored record's length.
                    snprintf(r.path, sizeof r.path, "/archive/%s/%s", text.c_str(), r.name);
                    ok = table.modifyRecord(&r) == 0;
                } else if (ok) {
                    ok = table.deleteRecord() == 0;
                    live.erase(live.begin() + static_cast<long>(at));
                }
            }
            ++counts[kind];
        }
        ok = ok && table.close(true) == 0;
    }
    // The time covers creation, the reopening halfway and the final close, not just the
    // operations.
    double logged = secondsSince(start);
    // Switched off ahead of the check, so the early return also leaves the shared setting off, and
    // the replay runs without it.
    TCtreeTable::setTranLogEnabled(false);
    if (!ok) {
        std::printf("the logged table could not be built\n");
        deleteDir(folder.c_str());
        return;
    }
    std::printf("logged %d random operations (%d adds, %d changes, %d deletes) in 2 chunks: %ld records/s\n",
                operations, counts[0], counts[1], counts[2], rate(operations, logged));

    start = std::chrono::steady_clock::now();
    // Serves only to make the replay call; it is never initialized or opened itself.
    FilesTable caller;
    int status = caller.TranLog_PlayTransactions("files", folder.c_str(), 0, "files_replayed", false, nullptr,
                                                 filesFactory, false, false, nullptr);
    double replayed = secondsSince(start);
    std::printf("replayed the log into a fresh table: status %d, %ld records/s\n", status,
                rate(operations, replayed));

    start = std::chrono::steady_clock::now();
    // Both lists come in id order, so the comparison does not depend on where records lie in the
    // files.
    std::vector<std::string> original = recordsOf(path), copy = recordsOf(folder + "/files_replayed");
    double compared = secondsSince(start);
    std::printf("compared the two tables: %zu and %zu records, %s (%ld records/s)\n", original.size(), copy.size(),
                original == copy ? "the same records" : "DIFFERENT records", rate(original.size() + copy.size(), compared));
    deleteDir(folder.c_str());
}
