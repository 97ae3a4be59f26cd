// A logged writer storing its schema (replaceDoda) or its index definition (rebuildTable) over a
// table whose data file holds older ones: the replay of the log ends with what the live table
// holds, whether the new index took its name, was refused it, or took it with the folder's sync
// failing, and when the writer is killed at any call of it.
#include "LogTables.h"

#include "base/StorageFaults.h"
#include "isam/Definition.h"
#include "isam/EngineTesting.h"
#include "isam/RecordFile.h"
#include "base/RecordLock.h"
#include "support/ForkedHolder.h"

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <set>
#include <unistd.h>

using T = TCtreeTable;

namespace {

const RYIndexing::TAccessEnum kWrite = RYIndexing::TAccessReadWrite;

// The fixed sample table as an older build declared it: one field had another name, and the name
// index did not fold letters. Its records are the same; a schema or index definition stored over
// it changes the keys' definition, so the engine rebuilds the index.
class OlderFixedTable : public FixedTable {
public:
    int initialize(const char* name) override {
        int code = FixedTable::initialize(name);
        if (code != 0) return code;
        static const char older[] = "Ident";
        delete[] doda[1].fsymb;
        doda[1].fsymb = new char[sizeof older];
        memcpy(doda[1].fsymb, older, sizeof older);
        fieldInfo[1].name = doda[1].fsymb;
        segments[1].segmode = ctSEG_SCHEMA; // names were not folded
        return 0;
    }
};

// The field names and the modes of the key segments a table's data file holds, read from the
// file itself: "Name Id Uid ... / 12 13".
std::string storedSchema(const std::string& table) {
    isam::RecordFile file;
    std::vector<uint8_t> meta;
    isam::Definition stored;
    if (file.open(table + ".dat", false) != 0) return "no data file";
    const bool read = file.readMeta(meta) == 0 && stored.decode(meta.data(), meta.size());
    file.abandon();
    if (!read) return "no schema";
    std::string text;
    for (const isam::FieldDef& field : stored.fields) text += field.name + " ";
    text += "/";
    for (const isam::IndexDefinition& index : stored.indexes)
        for (const isam::SegmentDef& segment : index.segments) text += " " + std::to_string(segment.mode);
    return text;
}

// Unlinks the new index at the rebuild's rename, once: the rename is refused.
void refuseTheNextIndexRename(const std::string& folder) {
    auto once = std::make_shared<bool>(false);
    isam::testOnStep([folder, once](const char* step) {
        if (std::string(step) != "index-rename" || *once) return;
        *once = true;
        for (const std::string& name : idxtest::listFolder(folder))
            if (name.compare(0, 2, ".~") == 0) ::unlink((folder + "/" + name).c_str());
    });
}

class SchemaChangeLog : public TranLogFixture {
protected:
    // Table "t" of ids 0 to 9 in a new `folder`, made by the older build without the log.
    static void olderTable(const std::string& folder) {
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        T::setTranLogEnabled(false);
        OlderFixedTable older;
        ASSERT_EQ(0, older.initialize((folder + "/t").c_str()));
        ASSERT_EQ(0, older.create());
        ASSERT_EQ(0, fillFixed(older, 0, 10));
        ASSERT_EQ(0, older.close(true));
        T::setTranLogEnabled(true);
    }
    // Table "t" of ids 0 to 9 in a new `folder`, made by a logged create and left open.
    static void loggedTable(Probe<FixedTable>& t, const std::string& folder) {
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
        ASSERT_EQ(0, t.create());
        ASSERT_EQ(0, fillFixed(t, 0, 10));
    }
    int replay(const std::string& folder) {
        Probe<FixedTable> caller;
        return caller.TranLog_PlayTransactions("t", folder.c_str(), 0, "out", false, nullptr, logTableFactory, false,
                                               false, nullptr);
    }
};

} // namespace

// The table is made by the older build without the log; the logged writer's first open takes the
// golden copies (older schema and keys), adds, stores its own schema (replaceDoda) or definition
// (rebuildTable), opens again, adds and closes. The replay starts from the copies: where the live
// table kept the older schema or keys, so must it.
TEST_F(SchemaChangeLog, AStoredSchemaReplaysAsTheLiveTableKeptIt) {
    enum Road { Stored, RenameRefused, RenamedSyncFailing, RenamedSyncFailingReaderComes };
    const char* roads[] = {"stored", "the new index refused its name", "the new index named, the folder's sync failing",
                           "the same, a reader of another process opening the table after the close"};
    const struct {
        bool schema; // replaceDoda, else rebuildTable storing the definition
        Road road;
        bool newFields, newKeys; // what the live table holds after
    } cases[] = {
        {true, Stored, true, false},         {true, RenameRefused, false, false},
        {true, RenamedSyncFailing, true, false}, {false, Stored, false, true},
        {false, RenameRefused, false, true}, {false, RenamedSyncFailing, false, true},
        {true, RenamedSyncFailingReaderComes, true, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.schema ? "replaceDoda, " : "rebuildTable, ") + roads[c.road]);
        const std::string folder = dir.file(std::to_string(++round));
        const std::string table = folder + "/t";
        olderTable(folder);
        if (HasFatalFailure()) return;
        ASSERT_EQ("Name Ident Uid S16 U16 I8 U8 Blob Big Real / 12 12", storedSchema(table));

        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize(table.c_str()));
        ASSERT_EQ(0, t.open(kWrite));
        ASSERT_EQ(0, fillFixed(t, 10, 15));
        if (c.road == RenameRefused) refuseTheNextIndexRename(folder);
        bool once = false; // the rebuild of the index the failed close leaves is not this one
        std::unique_ptr<idxtest::ForkedHolder> reader;
        if (c.road >= RenamedSyncFailing)
            isam::testOnStep([&](const char* step) {
                if (std::string(step) == "index-rename" && !once) {
                    once = true;
                    storagefaults::failCall(1, EIO); // the sync of the folder after the rename
                } else if (std::string(step) == "open-lock" && once && !reader && c.road == RenamedSyncFailingReaderComes) {
                    // The first open after the failed close: a reader's lock on the data file comes first.
                    reader = std::make_unique<idxtest::ForkedHolder>([&] {
                        const int fd = ::open((table + ".dat").c_str(), O_RDONLY);
                        return fd >= 0 && recordlock::tryLock(fd, F_RDLCK) == 0;
                    });
                    EXPECT_TRUE(reader->holding());
                }
            });
        const int stored = c.schema ? t.replaceDoda() : t.rebuildTable(true);
        isam::testOnStep(nullptr);
        storagefaults::off();
        if (reader) EXPECT_EQ(0, reader->release());
        // A store whose close failed is made again through the table opened anew, where no other
        // process has it meanwhile.
        EXPECT_EQ(c.road == RenameRefused || c.road == RenamedSyncFailingReaderComes ||
                      (!c.schema && c.road == RenamedSyncFailing),
                  stored != 0)
            << stored;
        ASSERT_EQ(0, t.open(kWrite));
        ASSERT_EQ(0, fillFixed(t, 15, 17));
        ASSERT_EQ(0, t.close(true));

        const std::string live = storedSchema(table);
        EXPECT_NE(std::string::npos, live.find(c.newFields ? " Id " : " Ident ")) << live;
        EXPECT_EQ(c.newKeys ? "12 13" : "12 12", live.substr(live.size() - 5)) << live;
        EXPECT_EQ(0, replay(folder));
        EXPECT_EQ(live, storedSchema(folder + "/out"));
        const std::set<std::string> records = fixedRows(table);
        EXPECT_EQ(17u, records.size());
        EXPECT_EQ(records, fixedRows(folder + "/out"));
    }
}

// The store of the same schema, its new index refused its name, by a writer of another process
// killed at each of its calls (the store, the line taken back, the close, a session after), then
// a later writer: the replay answers 0 with the live table's records, and its schema is the live
// table's, or the new one where the writer died before the store was refused (a change logged,
// never made, as a killed writer's logged records).
TEST_F(SchemaChangeLog, AStoreKilledAtEachCallReplaysToTheLiveTable) {
    const std::string made = dir.file("made");
    olderTable(made);
    if (HasFatalFailure()) return;
    {
        Probe<FixedTable> first; // takes the golden copies
        ASSERT_EQ(0, first.initialize((made + "/t").c_str()));
        ASSERT_EQ(0, first.open(kWrite));
        ASSERT_EQ(0, fillFixed(first, 10, 15));
        ASSERT_EQ(0, first.close(true));
    }
    long n = 1, wrong = 0;
    std::string first;
    for (bool killed = true; killed; ++n) {
        const std::string folder = dir.file("k" + std::to_string(n));
        std::filesystem::copy(made, folder);
        const int child = idxtest::runInChild([&] {
            Probe<FixedTable> t;
            if (t.initialize((folder + "/t").c_str()) != 0 || t.open(kWrite) != 0) return 2;
            refuseTheNextIndexRename(folder);
            storagefaults::dieAtCall(n);
            if (t.replaceDoda() == 0) return 3;
            return t.open(kWrite) != 0 || fillFixed(t, 15, 17) != 0 || t.close(true) != 0 ? 4 : 0;
        });
        ASSERT_TRUE(child == -1 || child == 0) << "child answered " << child << " at call " << n;
        killed = child == -1;
        {
            Probe<FixedTable> later;
            ASSERT_EQ(0, later.initialize((folder + "/t").c_str()));
            ASSERT_EQ(0, later.open(kWrite)) << "after call " << n;
            ASSERT_EQ(0, fillFixed(later, 20, 21));
            ASSERT_EQ(0, later.close(true));
        }
        const int status = replay(folder);
        const std::string live = storedSchema(folder + "/t"), replayed = storedSchema(folder + "/out");
        std::string what;
        if (status != 0) what += " status " + std::to_string(status);
        // The killed writer's session logs ids 15 and 16 before it adds them.
        auto aside = [](std::set<std::string> rows) {
            for (auto it = rows.begin(); it != rows.end();) {
                FixedRecord r;
                memcpy(&r, it->data(), sizeof r);
                it = r.id == 15 || r.id == 16 ? rows.erase(it) : std::next(it);
            }
            return rows;
        };
        if (aside(fixedRows(folder + "/t")) != aside(fixedRows(folder + "/out"))) what += " other records";
        const bool olderLive = live.find(" Ident ") != std::string::npos;
        if (live != replayed && !(killed && olderLive && replayed.find(" Id ") != std::string::npos))
            what += " live '" + live + "', replayed '" + replayed + "'";
        if (!killed && !olderLive) what += " the refused schema stored";
        if (!what.empty() && wrong++ == 0) first = "killed at call " + std::to_string(n) + ":" + what;
    }
    EXPECT_EQ(0, wrong) << "of " << n - 1 << " rounds; the first: " << first;
    EXPECT_GE(n - 1, 5);
}

namespace {

// The conditions of a table's indexes as its data file holds them: "[][Id >= 5]".
std::string storedConditions(const std::string& table) {
    isam::RecordFile file;
    std::vector<uint8_t> meta;
    isam::Definition stored;
    if (file.open(table + ".dat", false) != 0) return "no data file";
    const bool read = file.readMeta(meta) == 0 && stored.decode(meta.data(), meta.size());
    file.abandon();
    if (!read) return "no schema";
    std::string text;
    for (const isam::IndexDefinition& index : stored.indexes) text += "[" + index.condition + "]";
    return text;
}

// Deletes the first record of the name index's set "even": the one the index's condition lets in.
int deleteFirstEven(TCtreeTable& t) {
    FixedRecord r;
    char key[sizeof r.name] = "even";
    const int code = t.firstInSet(1, key, &r, 4);
    return code != 0 ? code : t.deleteRecord();
}

} // namespace

// A writer whose add failed at a write (the table takes no more changes through those files)
// stores the schema next, at each call of the add, logged or not: the store takes it, as through
// the table opened anew, and the replay ends with the live table's schema and records (the failed
// add, logged, aside).
TEST_F(SchemaChangeLog, AStoreAfterAFailedWriteOfTheSessionReplaysAsTheLiveTableKeptIt) {
    int failedAdds = 0;
    for (bool logged : {true, false}) {
        for (long n = 1; n <= 4; ++n) {
            SCOPED_TRACE(std::string(logged ? "logged" : "not logged") + ", the add's call " + std::to_string(n) +
                         " failing");
            const std::string folder = dir.file(std::string(logged ? "w" : "u") + std::to_string(n));
            const std::string table = folder + "/t";
            olderTable(folder);
            if (HasFatalFailure()) return;
            T::setTranLogEnabled(logged);
            Probe<FixedTable> t;
            ASSERT_EQ(0, t.initialize(table.c_str()));
            ASSERT_EQ(0, t.open(kWrite));
            storagefaults::failCall(n, EIO);
            FixedRecord r = fixedRecord(10, "even");
            failedAdds += t.addRecord(&r) == 0 ? 0 : 1;
            storagefaults::off();
            t.replaceDoda();
            EXPECT_EQ("Name Id Uid S16 U16 I8 U8 Blob Big Real / 12 12", storedSchema(table));
            ASSERT_EQ(0, t.open(kWrite));
            ASSERT_EQ(0, fillFixed(t, 15, 17));
            ASSERT_EQ(0, t.close(true));
            T::setTranLogEnabled(true);
            if (!logged) continue;
            // Where the failed call was the log's own line, which the table went on without, the
            // open after it began the log anew: it replays as the others.
            EXPECT_FALSE(tltest::markedLost(folder + "/t_0001.trn"));

            EXPECT_EQ(0, replay(folder));
            EXPECT_EQ(storedSchema(table), storedSchema(folder + "/out"));
            auto aside = [](std::set<std::string> rows) {
                for (auto it = rows.begin(); it != rows.end();) {
                    FixedRecord row;
                    memcpy(&row, it->data(), sizeof row);
                    it = row.id == 10 ? rows.erase(it) : std::next(it);
                }
                return rows;
            };
            EXPECT_EQ(aside(fixedRows(table)), aside(fixedRows(folder + "/out")));
        }
    }
    EXPECT_GE(failedAdds, 2);
}

// A condition the table refused, for its text or at a failed write of each call of its store,
// is not replayed: the replay answers 0 with the live table's conditions, and a later delete of
// the first record the index lets in takes the same record in both. A failure of the log's own
// write (the table takes the condition, the line is lost) is not looked at here.
TEST_F(SchemaChangeLog, AConditionTheTableRefusedIsNotReplayed) {
    const std::string made = dir.file("made");
    {
        Probe<FixedTable> t;
        loggedTable(t, made);
        if (HasFatalFailure()) return;
        ASSERT_EQ(0, t.close(true));
    }
    long n = 0, refused = 0, wrong = 0;
    std::string first;
    for (bool failed = true; failed; ++n) {
        const std::string folder = dir.file("c" + std::to_string(n));
        std::filesystem::copy(made, folder);
        const std::string table = folder + "/t";
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize(table.c_str()));
        ASSERT_EQ(0, t.open(kWrite));
        const uintmax_t before = std::filesystem::file_size(folder + "/t_0001.trn");
        // Round 0: a text the engine cannot read; then each call of the store failing.
        if (n > 0) storagefaults::failCall(n, EIO);
        const int code = t.SetConditionalIndex(1, const_cast<char*>(n == 0 ? "Nosuch >= 5" : "Id >= 5"));
        failed = n == 0 || storagefaults::calls() >= n;
        storagefaults::off();
        const bool logged = std::filesystem::file_size(folder + "/t_0001.trn") > before;
        t.close();
        ASSERT_EQ(0, t.open(kWrite));
        ASSERT_EQ(0, deleteFirstEven(t));
        ASSERT_EQ(0, t.close(true));
        if (code == 0 && !logged) continue; // the log's own write failed
        // Where so it did, the chunk was marked there, and the open after began the log anew.
        EXPECT_FALSE(tltest::markedLost(folder + "/t_0001.trn"));
        refused += code != 0 ? 1 : 0;
        const int status = replay(folder);
        const std::string live = storedConditions(table), replayed = storedConditions(folder + "/out");
        std::string what;
        if (status != 0) what += " status " + std::to_string(status);
        if (live != replayed) what += " conditions live " + live + ", replayed " + replayed;
        if (fixedRows(table) != fixedRows(folder + "/out")) what += " other records";
        if (!what.empty() && wrong++ == 0)
            first = (n == 0 ? std::string("unreadable text") : "call " + std::to_string(n) + " failing") + ", answer " +
                    std::to_string(code) + ":" + what;
    }
    EXPECT_EQ(0, wrong) << "of " << n << " rounds; the first: " << first;
    EXPECT_GE(refused, 3);
}

// An older writer left the line of a condition the engine could not read. So would a text the
// live table took whose field a lost line kept from the replay's table: the replay stops there
// rather than answer 0 with another table.
TEST_F(SchemaChangeLog, AnUnreadableConditionStopsTheReplay) {
    const std::string folder = dir.file("older");
    Probe<FixedTable> t;
    loggedTable(t, folder);
    if (HasFatalFailure()) return;
    t.TranLog_appendTransactionHeader(T::TranLog_OperationLine_UpdateConditionalIndex, 2);
    t.TranLog_appendField(1);
    t.TranLog_appendField(const_cast<char*>("Nosuch >= 5"));
    t.TranLog_doneAppend();
    ASSERT_EQ(0, deleteFirstEven(t));
    ASSERT_EQ(0, t.close(true));
    EXPECT_EQ(3, replay(folder));
}

// A writer rebuilds its table storing its own definition; between its close and the rebuild a
// reader of another process opens the table, so the rebuild is refused and stores nothing: the
// replay answers 0 with the live table's keys, and a later delete of the first record of a name
// set takes the same record in both.
TEST_F(SchemaChangeLog, ARebuildRefusedForAReaderReplaysAsTheLiveTableKeptIt) {
    const std::string folder = dir.file("r");
    const std::string table = folder + "/t";
    olderTable(folder);
    if (HasFatalFailure()) return;
    Probe<FixedTable> t;
    ASSERT_EQ(0, t.initialize(table.c_str()));
    ASSERT_EQ(0, t.open(kWrite));
    ASSERT_EQ(0, fillFixed(t, 10, 15));
    std::unique_ptr<idxtest::ForkedHolder> reader;
    isam::testOnStep([&](const char* step) {
        if (std::string(step) != "open-lock" || reader) return;
        reader = std::make_unique<idxtest::ForkedHolder>([&] {
            const int fd = ::open((table + ".dat").c_str(), O_RDONLY);
            return fd >= 0 && recordlock::tryLock(fd, F_RDLCK) == 0;
        });
        EXPECT_TRUE(reader->holding());
    });
    EXPECT_NE(0, t.rebuildTable(true));
    isam::testOnStep(nullptr);
    ASSERT_TRUE(reader);
    EXPECT_EQ(0, reader->release());
    ASSERT_EQ(0, t.open(kWrite));
    ASSERT_EQ(0, deleteFirstEven(t));
    ASSERT_EQ(0, t.close(true));

    const std::string live = storedSchema(table);
    EXPECT_EQ("12 12", live.substr(live.size() - 5)) << live;
    EXPECT_EQ(0, replay(folder));
    EXPECT_EQ(live, storedSchema(folder + "/out"));
    EXPECT_EQ(fixedRows(table), fixedRows(folder + "/out"));
}

// The same refused rebuild, its writer killed at each call from the rebuild on (the cut of its
// lines and the Close written again among them), then a later writer: the replay answers 0 with
// the live table's keys and records.
TEST_F(SchemaChangeLog, ARebuildRefusedForAReaderKilledAtEachCallReplaysAsTheLiveTable) {
    const std::string made = dir.file("made");
    olderTable(made);
    if (HasFatalFailure()) return;
    long n = 1, wrong = 0;
    std::string first;
    for (bool killed = true; killed; ++n) {
        const std::string folder = dir.file("k" + std::to_string(n));
        std::filesystem::copy(made, folder);
        const std::string table = folder + "/t";
        // The reader is this process, asked by the writer at its lock: it lets go as soon as the
        // writer has ended, killed or not, before the later writer comes. No thread answers: a
        // fork beside a running thread may copy a lock it holds into the child.
        int ask[2], told[2];
        ASSERT_EQ(0, ::pipe(ask));
        ASSERT_EQ(0, ::pipe(told));
        fflush(nullptr);
        const pid_t writer = fork();
        if (writer == 0) {
            ::close(ask[0]);
            Probe<FixedTable> t;
            if (t.initialize(table.c_str()) != 0 || t.open(kWrite) != 0 || fillFixed(t, 10, 15) != 0) _exit(2);
            bool asked = false, held = false;
            isam::testOnStep([&](const char* step) {
                if (std::string(step) != "open-lock" || asked) return;
                asked = true;
                char c = 0;
                held = ::write(ask[1], "?", 1) == 1 && ::read(told[0], &c, 1) == 1 && c == 'y';
            });
            storagefaults::dieAtCall(n);
            const int rebuilt = t.rebuildTable(true);
            isam::testOnStep(nullptr);
            storagefaults::off();
            _exit(!held ? 3 : rebuilt != 0 ? 0 : 4);
        }
        ::close(ask[1]); // a writer killed before its lock never asks: the read ends
        int readerFd = -1;
        char c;
        if (writer > 0 && ::read(ask[0], &c, 1) == 1) {
            readerFd = ::open((table + ".dat").c_str(), O_RDONLY);
            const char held = readerFd >= 0 && recordlock::tryLock(readerFd, F_RDLCK) == 0 ? 'y' : 'n';
            (void)!::write(told[1], &held, 1);
        }
        int waited = 0;
        const int child =
            writer > 0 && waitpid(writer, &waited, 0) == writer && WIFEXITED(waited) ? WEXITSTATUS(waited) : -1;
        for (int fd : {ask[0], told[0], told[1], readerFd})
            if (fd >= 0) ::close(fd);
        ASSERT_TRUE(child == -1 || child == 0) << "child answered " << child << " at call " << n;
        killed = child == -1;
        {
            Probe<FixedTable> later;
            ASSERT_EQ(0, later.initialize(table.c_str()));
            ASSERT_EQ(0, later.open(kWrite)) << "after call " << n;
            ASSERT_EQ(0, deleteFirstEven(later));
            ASSERT_EQ(0, later.close(true));
        }
        const int status = replay(folder);
        const std::string live = storedSchema(table), replayed = storedSchema(folder + "/out");
        std::string what;
        if (status != 0) what += " status " + std::to_string(status);
        // As for a store: a death after the line and before the engine's answer may leave the
        // line of a rebuild that never ran.
        const bool olderLive = live.substr(live.size() - 5) == "12 12";
        if (live != replayed && !(killed && olderLive)) what += " live '" + live + "', replayed '" + replayed + "'";
        if (fixedRows(table) != fixedRows(folder + "/out")) what += " other records";
        if (!what.empty() && wrong++ == 0) first = "killed at call " + std::to_string(n) + ":" + what;
    }
    EXPECT_EQ(0, wrong) << "of " << n - 1 << " rounds; the first: " << first;
    EXPECT_GE(n - 1, 3);
}

// A writer whose add failed at one of its writes (data file or index) stores the schema next,
// killed at each call of the store (its files let go, opened anew, the store made again), then a
// later writer: the replay answers 0 with the live table's records, and with its schema unless the
// writer died after logging a store it never made.
TEST_F(SchemaChangeLog, AStoreAfterAFailedWriteKilledAtEachCallReplaysAsTheLiveTable) {
    const std::string made = dir.file("made");
    olderTable(made);
    if (HasFatalFailure()) return;
    auto aside = [](std::set<std::string> rows) { // the failed add, logged
        for (auto it = rows.begin(); it != rows.end();) {
            FixedRecord row;
            memcpy(&row, it->data(), sizeof row);
            it = row.id == 10 ? rows.erase(it) : std::next(it);
        }
        return rows;
    };
    long rounds = 0, wrong = 0, newer = 0;
    std::string first;
    for (long failing : {2, 3, 4}) {
        bool killed = true;
        for (long n = 1; killed; ++n, ++rounds) {
            const std::string folder = dir.file("k" + std::to_string(failing) + "-" + std::to_string(n));
            std::filesystem::copy(made, folder);
            const std::string table = folder + "/t";
            const int child = idxtest::runInChild([&] {
                Probe<FixedTable> t;
                if (t.initialize(table.c_str()) != 0 || t.open(kWrite) != 0) return 2;
                storagefaults::failCall(failing, EIO);
                FixedRecord r = fixedRecord(10, "even");
                const int added = t.addRecord(&r);
                storagefaults::off();
                if (added == 0) return 3;
                storagefaults::dieAtCall(n);
                t.replaceDoda();
                return 0;
            });
            ASSERT_TRUE(child == -1 || child == 0)
                << "child answered " << child << " at call " << n << ", add's call " << failing;
            killed = child == -1;
            {
                Probe<FixedTable> later;
                ASSERT_EQ(0, later.initialize(table.c_str()));
                ASSERT_EQ(0, later.open(kWrite)) << "after call " << n;
                ASSERT_EQ(0, fillFixed(later, 15, 17));
                ASSERT_EQ(0, later.close(true));
            }
            const int status = replay(folder);
            const std::string live = storedSchema(table), replayed = storedSchema(folder + "/out");
            std::string what;
            if (status != 0) what += " status " + std::to_string(status);
            const bool olderLive = live.find(" Ident ") != std::string::npos;
            if (live != replayed && !(killed && olderLive))
                what += " live '" + live + "', replayed '" + replayed + "'";
            if (!killed && olderLive) what += " the store not made";
            newer += olderLive ? 0 : 1;
            if (aside(fixedRows(table)) != aside(fixedRows(folder + "/out"))) what += " other records";
            if (!what.empty() && wrong++ == 0)
                first = "add's call " + std::to_string(failing) + " failing, killed at call " + std::to_string(n) +
                        ":" + what;
        }
    }
    EXPECT_EQ(0, wrong) << "of " << rounds << " rounds; the first: " << first;
    EXPECT_GE(newer, 3);
}

// A schema store refused for want of room (the files may grow no further) at stepped limits, then
// a later writer: the replay answers 0 with the live table's schema and records.
TEST_F(SchemaChangeLog, AStoreRefusedForWantOfRoomReplaysAsTheLiveTableKeptIt) {
    int refused = 0, round = 0;
    for (long less : {8192L, 4096L, 1024L, 512L, 0L, -4096L}) {
        SCOPED_TRACE("limit " + std::to_string(less) + " below the data file");
        const std::string folder = dir.file("room" + std::to_string(++round));
        const std::string table = folder + "/t";
        olderTable(folder);
        if (HasFatalFailure()) return;
        {
            Probe<FixedTable> t;
            ASSERT_EQ(0, t.initialize(table.c_str()));
            ASSERT_EQ(0, t.open(kWrite));
            ASSERT_EQ(0, fillFixed(t, 10, 15));
            ASSERT_EQ(0, t.close(true));
        }
        idxtest::writeFile(folder + "/TL_RST.cfg", "1\n");
        const long limit = long(std::filesystem::file_size(table + ".dat")) - less;
        refused += idxtest::runInChild([&] {
            Probe<FixedTable> t;
            if (t.initialize(table.c_str()) != 0 || t.open(kWrite) != 0) return -1;
            rlimit was{};
            if (!idxtest::limitFileSize(uintmax_t(limit), was)) _exit(254);
            const int stored = t.replaceDoda();
            t.close(true);
            return stored != 0 ? 1 : 0;
        });
        {
            Probe<FixedTable> t;
            ASSERT_EQ(0, t.initialize(table.c_str()));
            ASSERT_EQ(0, t.open(kWrite));
            ASSERT_EQ(0, fillFixed(t, 15, 17));
            ASSERT_EQ(0, t.close(true));
        }
        // A store refused before it changed the files has its line taken back: no mark, no stop.
        ASSERT_EQ(0, replay(folder));
        EXPECT_EQ(storedSchema(table), storedSchema(folder + "/out"));
        EXPECT_EQ(fixedRows(table), fixedRows(folder + "/out"));
    }
    EXPECT_GT(refused, 0);
}
