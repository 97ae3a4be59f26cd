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
    // Table "t" of ids 0 to 9 in `folder`, made by the older build without the log.
    static void olderTable(const std::string& folder) {
        T::setTranLogEnabled(false);
        OlderFixedTable older;
        ASSERT_EQ(0, older.initialize((folder + "/t").c_str()));
        ASSERT_EQ(0, older.create());
        ASSERT_EQ(0, fillFixed(older, 0, 10));
        ASSERT_EQ(0, older.close(true));
        T::setTranLogEnabled(true);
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
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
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
        EXPECT_EQ(c.road != Stored, stored != 0) << stored;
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
    ASSERT_EQ(0, mkdir(made.c_str(), 0700));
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
