// The console editor on a logged table: a set scan whose significant length the table refuses
// leaves nothing in the log, so a replay of the log ends equal to the live table.
#include "LogTables.h"
#include "editor/ConsoleCapture.h"
#include "tools/idxshell/ShellTables.h"

#include <sys/stat.h>

using tltest::readChunk;
using T = TCtreeTable;

namespace {

class EditorScanLog : public TranLogFixture {
protected:
    long chunkSize() {
        struct stat st {};
        return stat(path("catalog_0001.trn").c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }
    static CatalogRecord item(uint32_t id) {
        CatalogRecord record;
        memset(&record, 0, sizeof record);
        record.id = id;
        snprintf(record.name, sizeof record.name, "item%u", id);
        return record;
    }
    std::vector<std::string> contents(const char* name) {
        TCtreeTable::setTranLogEnabled(false);
        CatalogTable t;
        EXPECT_EQ(0, t.initialize(path(name).c_str()));
        EXPECT_EQ(0, t.open(RYIndexing::TAccessReadOnly));
        std::vector<std::string> records = recordsOf(t, sizeof(CatalogRecord), 0);
        t.close();
        TCtreeTable::setTranLogEnabled(true);
        return records;
    }
};

} // namespace

TEST_F(EditorScanLog, ARefusedSignificantLengthIsNotLoggedAndTheLogReplaysWhole) {
    CatalogTable table;
    ASSERT_EQ(0, table.initialize(path("catalog").c_str()));
    ASSERT_EQ(0, table.create());
    for (uint32_t id : {1u, 2u, 3u}) {
        CatalogRecord r = item(id);
        ASSERT_EQ(0, table.addRecord(&r));
    }
    // The key of index 1 is a 4-byte number: 2 ends inside it, 5 is past the key.
    for (const char* scan : {"1", "2"}) {
        for (const char* length : {"0", "2", "5", "100000", "2000000000"}) {
            long before = chunkSize();
            std::string out = idxtest::runOnConsole(std::string("v\n") + scan + "\n1\n1\n" + length + "\n0\nq\n",
                                                    [&] { table.shellPrompt(); });
            EXPECT_NE(std::string::npos, out.find("The significant length must be")) << scan << " " << length;
            EXPECT_EQ(std::string::npos, out.find("ISAM error code")) << scan << " " << length;
            EXPECT_EQ(before, chunkSize()) << "nothing logged for " << scan << " " << length;
        }
    }
    // A length the table takes is still scanned and logged.
    long before = chunkSize();
    std::string out = idxtest::runOnConsole("v\n1\n1\n2\n4\nn\nq\n", [&] { table.shellPrompt(); });
    EXPECT_NE(std::string::npos, out.find(" 2. Id             : 2\n"));
    EXPECT_GT(chunkSize(), before);

    CatalogRecord added = item(4);
    ASSERT_EQ(0, table.addRecord(&added));
    ASSERT_EQ(0, table.close(true));
    for (const tltest::Line& line : readChunk(read("catalog_0001.trn")).lines)
        if (line.type == T::TranLog_OperationLine_FirstInSet || line.type == T::TranLog_OperationLine_LastInSet)
            EXPECT_EQ(4u, line.fields.at(1).size()) << "only the whole-key set was logged";

    CatalogTable caller;
    EXPECT_EQ(0, caller.TranLog_PlayTransactions("catalog", dir.path().c_str(), 0, "copy", false, nullptr,
                                                 createShellTableByName, false, false, nullptr));
    std::vector<std::string> live = contents("catalog");
    EXPECT_EQ(4u, live.size());
    EXPECT_EQ(live, contents("copy"));
}

TEST_F(EditorScanLog, AnOlderLogsRefusedSetStartIsPassedOverAndTheRestReplays) {
    // Lines as the writer made them before set starts were checked: a start of each refused
    // length (the key field holding that many bytes), then an add.
    CatalogTable table;
    ASSERT_EQ(0, table.initialize(path("catalog").c_str()));
    ASSERT_EQ(0, table.create());
    CatalogRecord first = item(1);
    ASSERT_EQ(0, table.addRecord(&first));
    for (int length : {0, 2, 5, 3000}) {
        std::string key(static_cast<size_t>(length), '\x01');
        table.TranLog_appendTransactionHeader(T::TranLog_OperationLine_FirstInSet, 2);
        table.TranLog_appendField(0);
        table.TranLog_appendField(length, length ? &key[0] : nullptr);
        table.TranLog_doneAppend();
    }
    CatalogRecord second = item(2);
    ASSERT_EQ(0, table.addRecord(&second));
    ASSERT_EQ(0, table.close(true));

    CatalogTable caller;
    EXPECT_EQ(0, caller.TranLog_PlayTransactions("catalog", dir.path().c_str(), 0, "copy", false, nullptr,
                                                 createShellTableByName, false, false, nullptr));
    EXPECT_EQ(contents("catalog"), contents("copy"));
    EXPECT_EQ(2u, contents("copy").size());
}
