// docs/formats/wire-messages.md is the wire schema table as tools/wireschema prints it: a change
// of the table without the document (or the other way round) fails here.
#include "net/WireSchemaMarkdown.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

TEST(FormatDocuments, WireMessagesDocumentIsTheSchemaTablePrinted) {
    std::string committed = idxtest::readFile(std::string(IDX_SOURCE_DIR) + "/docs/formats/wire-messages.md");
    EXPECT_TRUE(committed == rywire::wireSchemaMarkdown())
        << "docs/formats/wire-messages.md differs from the wire schema table; regenerate it with\n"
           "  build/tools/wireschema > docs/formats/wire-messages.md";
}
