// An incremental of folders that lost a file and hold a name with a line break, or another
// awkward name: the backup completes at its first try and every file left is found. A folder
// whose listing could not be read back line by line goes unlisted, so what it lost stays seen.
#include "sim/agent/BackupStream.h"
#include "sim/agent/IndexLookup.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const bool scaled = [] { return setenv("IDX_TIME_SCALE", "100", 0) == 0; }();

class LineBreakNames : public ::testing::TestWithParam<int> {};

TEST_P(LineBreakNames, AnIncrementalOfAFolderThatLostAFileCompletesAtOnce) {
    ASSERT_TRUE(scaled);
    const int version = GetParam();
    struct Row {
        const char* folder;
        std::string name;
        bool listed; // the folder's listing reaches the index, so the lost file is gone
    };
    const Row rows[] = {
        {"cr", "Icon\r", version != 1},
        {"nl", "new\nline", false},
        {"crlf", "dos\r\n", false},
        {"tab", "tab\tinside, \"quoted\" \xff", true},
        {"plain", "plain", true},
    };
    idxtest::TempDir dir;
    const std::string root = dir.file("tree");
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    for (const Row& r : rows) {
        ASSERT_EQ(0, ::mkdir((root + "/" + r.folder).c_str(), 0755));
        for (const std::string& name : {r.name, std::string("report.txt"), std::string("old.txt")})
            idxtest::writeFile(root + "/" + r.folder + "/" + name, name);
    }
    sim::DemoSite site(dir.file("site"), version);
    const sim::WalkResult first = sim::walkTree(root);
    sim::BackupJob full;
    full.jobId = 1;
    ASSERT_EQ("", sim::backupTree(site, first, full).error);

    for (const Row& r : rows) ASSERT_EQ(0, ::unlink((root + "/" + r.folder + "/old.txt").c_str()));
    sim::BackupJob incremental;
    incremental.jobId = 2;
    incremental.level = 2;
    incremental.previous = &first;
    const sim::BackupFigures f = sim::backupFolder(site, root, incremental);
    ASSERT_EQ("", f.error);

    const sim::KeeperScope scope{std::to_string(sim::DemoSite::kOrbGridId), std::to_string(site.appId())};
    auto found = [&](const std::string& path) {
        return site.keeper().store().entry(scope, root + "/" + path, sim::AsOf::job(2)).has_value();
    };
    size_t unlisted = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.folder);
        EXPECT_TRUE(found(std::string(r.folder) + "/" + r.name));
        EXPECT_TRUE(found(std::string(r.folder) + "/report.txt"));
        EXPECT_EQ(!r.listed, found(std::string(r.folder) + "/old.txt"));
        unlisted += !r.listed;
    }
    EXPECT_EQ(unlisted, f.unlisted);
}

INSTANTIATE_TEST_SUITE_P(IndexVersions, LineBreakNames, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "v" + std::to_string(info.param); });

} // namespace
