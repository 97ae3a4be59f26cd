// A logged writer storing its schema over a table whose data file holds an older one: the replay
// of the log ends with the schema the live table holds, whether the new index took its name, was
// refused it, or took it with the folder's sync failing.
#include "LogTables.h"

#include "base/StorageFaults.h"
#include "isam/Definition.h"
#include "isam/EngineTesting.h"
#include "isam/RecordFile.h"

#include <set>

using T = TCtreeTable;

namespace {

const RYIndexing::TAccessEnum kWrite = RYIndexing::TAccessReadWrite;

// The fixed sample table as an older build declared it: one field had another name. Its records
// and keys are the same; a schema stored over it changes the keys' definition, so the engine
// rebuilds the index.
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
        return 0;
    }
};

// The field names a table's data file holds, read from the file itself.
std::vector<std::string> storedFieldNames(const std::string& table) {
    isam::RecordFile file;
    std::vector<uint8_t> meta;
    isam::Definition stored;
    if (file.open(table + ".dat", false) != 0) return {"no data file"};
    const bool read = file.readMeta(meta) == 0 && stored.decode(meta.data(), meta.size());
    file.abandon();
    if (!read) return {"no schema"};
    std::vector<std::string> names;
    for (const isam::FieldDef& field : stored.fields) names.push_back(field.name);
    return names;
}

class SchemaChangeLog : public TranLogFixture {
protected:
    int replay(const std::string& folder) {
        Probe<FixedTable> caller;
        return caller.TranLog_PlayTransactions("t", folder.c_str(), 0, "out", false, nullptr, logTableFactory, false,
                                               false, nullptr);
    }
};

} // namespace

// The table is made by the older build without the log; the logged writer's first open takes the
// golden copies (older schema), adds, stores its own schema, opens again, adds and closes. The
// replay starts from the copies: where the live table kept the older schema, so must it.
TEST_F(SchemaChangeLog, AStoredSchemaReplaysAsTheLiveTableKeptIt) {
    enum Road { Stored, RenameRefused, RenamedSyncFailing };
    const struct {
        Road road;
        const char* what;
        int replaced; // replaceDoda's answer: 0, or not 0
    } cases[] = {
        {Stored, "stored", 0},
        {RenameRefused, "the new index refused its name", 1},
        {RenamedSyncFailing, "the new index named, the folder's sync failing", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir.file(std::to_string(c.road));
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        const std::string table = folder + "/t";
        T::setTranLogEnabled(false);
        {
            OlderFixedTable older;
            ASSERT_EQ(0, older.initialize(table.c_str()));
            ASSERT_EQ(0, older.create());
            ASSERT_EQ(0, fillFixed(older, 0, 10));
            ASSERT_EQ(0, older.close(true));
        }
        T::setTranLogEnabled(true);
        const std::vector<std::string> before = storedFieldNames(table);
        ASSERT_EQ("Ident", before.at(1));

        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize(table.c_str()));
        ASSERT_EQ(0, t.open(kWrite));
        ASSERT_EQ(0, fillFixed(t, 10, 15));
        bool once = false; // the rebuild of the index the failed close leaves is not this one
        isam::testOnStep([&](const char* step) {
            if (std::string(step) != "index-rename" || once) return;
            once = true;
            if (c.road == RenamedSyncFailing) {
                storagefaults::failCall(1, EIO); // the sync of the folder after the rename
            } else if (c.road == RenameRefused) {
                for (const std::string& name : idxtest::listFolder(folder)) // the new index goes
                    if (name.compare(0, 2, ".~") == 0) ::unlink((folder + "/" + name).c_str());
            }
        });
        const int replaced = t.replaceDoda();
        isam::testOnStep(nullptr);
        storagefaults::off();
        EXPECT_EQ(c.replaced, replaced != 0) << replaced;
        ASSERT_EQ(0, t.open(kWrite));
        ASSERT_EQ(0, fillFixed(t, 15, 17));
        ASSERT_EQ(0, t.close(true));

        const std::vector<std::string> live = storedFieldNames(table);
        EXPECT_EQ(c.road == RenameRefused ? "Ident" : "Id", live.at(1));
        EXPECT_EQ(0, replay(folder));
        EXPECT_EQ(live, storedFieldNames(folder + "/out"));
        const std::set<std::string> records = fixedRows(table);
        EXPECT_EQ(17u, records.size());
        EXPECT_EQ(records, fixedRows(folder + "/out"));
    }
}
