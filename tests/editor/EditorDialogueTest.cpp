// The editor driven through standard input by a recorded dialogue: records are added, viewed,
// modified and deleted; the transcript must equal the recorded one and the table's text dump
// must show the rows that remain.
#include "editor/ConsoleCapture.h"
#include "editor/Dialogue.h"
#include "icommon/ShellConsole.h"
#include "support/TestSupport.h"
#include "tools/idxshell/ShellTables.h"

#include <gtest/gtest.h>

using idxtest::Dialogue;
using idxtest::readFile;
using idxtest::runOnConsole;
using idxtest::TempDir;

TEST(EditorDialogue, AddViewModifyDeleteThroughStandardInput) {
    TempDir dir;
    std::string path = dir.file("catalog");
    Dialogue dialogue = Dialogue::load(IDX_SOURCE_DIR "/tests/editor/catalog_dialogue.txt", path);
    ASSERT_EQ(60u, dialogue.lines.size());

    CatalogTable table;
    ASSERT_EQ(0, table.initialize(path.c_str()));
    EXPECT_EQ(12, table.open(RYIndexing::TAccessReadWrite)); // no files yet: the editor offers to add
    snprintf(m_shellIndexCache, sizeof m_shellIndexCache, "%s", dir.path().c_str());
    std::string console = runOnConsole(dialogue.input(), [&] { table.shellPrompt(); });
    m_shellIndexCache[0] = 0;

    EXPECT_EQ(dialogue.transcript, readFile(dir.file("SHELL.LOG")));
    EXPECT_EQ(dialogue.printed, console);

    ASSERT_EQ(0, table.dumpTableToFile(dir.file("rows.txt").c_str(), "|", "literal-run1", 0));
    EXPECT_EQ("run1,1|-5|A|1000|0.5|\"apple\"|\"red fruit\"\n"
              "run1,2|3|Z|2000|1.25|\"banana\"|\"ripe yellow\"\n",
              readFile(dir.file("rows.txt")));
    EXPECT_EQ(0, table.close());
}

TEST(EditorDialogue, TransactionLogCommandReplaysIntoAGeneratedTable) {
    TempDir dir;
    std::string path = dir.file("catalog");
    // The process-wide log switch and factory, for this test only.
    struct LoggingOn {
        TCtreeTableFactory saved = TCtreeTable::createCTreeTableByName;
        LoggingOn() {
            TCtreeTable::setCreateCTreeTableByNameFunction(createShellTableByName);
            TCtreeTable::setTranLogEnabled(true);
        }
        ~LoggingOn() {
            TCtreeTable::setTranLogEnabled(false);
            TCtreeTable::setCreateCTreeTableByNameFunction(saved);
        }
    } logging;
    CatalogTable table;
    ASSERT_EQ(0, table.initialize(path.c_str()));
    ASSERT_EQ(0, table.create());
    // Two items added at the editor, logged to the table's chunk, then replayed by the player
    // (G: every chunk file) into "catalog_generated" in the same folder.
    std::string console = runOnConsole("a\nfig\n7\n1\n70\n700\n0.7\nsweet\ny\ny\nkiwi\n8\n2\n75\n800\n0.8\nsour\ny\nn\n"
                                       "t\nG\nq\n",
                                       [&] { table.shellPrompt(); });
    EXPECT_EQ(0, table.close(true));
    EXPECT_NE(std::string::npos, console.find("File command [help]: ")) << console;

    CatalogTable generated;
    ASSERT_EQ(0, generated.initialize(dir.file("catalog_generated").c_str()));
    ASSERT_EQ(0, generated.open(RYIndexing::TAccessReadOnly));
    ASSERT_EQ(0, generated.dumpTableToFile(dir.file("rows.txt").c_str(), ",", "", 0));
    EXPECT_EQ("7,1,F,700,0.7,\"fig\",\"sweet\"\n8,2,K,800,0.8,\"kiwi\",\"sour\"\n", readFile(dir.file("rows.txt")));
    EXPECT_EQ(0, generated.close());
}
