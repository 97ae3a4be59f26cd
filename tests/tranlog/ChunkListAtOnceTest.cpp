// The chunk list of a folder is added to by every table there, from several processes at once:
// no entry is lost or torn.
#include "LogTables.h"

#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ChunkListAtOnce : public TranLogFixture {};

TEST_F(ChunkListAtOnce, TwoProcessesAddingAtOnceKeepEveryEntry) {
    const int kEach = 2000;
    std::string list = path("current_chunk");
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            int failed = 0;
            for (int i = 0; i < kEach; ++i) {
                std::string entry = "\"t" + std::to_string(c) + ".chunk_" + std::to_string(i) + "\"";
                if (TCtreeTable::TranLog_addTextToFile(entry.c_str(), list.c_str(), true) != 0) ++failed;
            }
            _exit(failed ? 1 : 0);
        }
    }
    for (pid_t child : children) {
        int status = -1;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream words(idxtest::readFile(list));
    std::set<std::string> seen;
    size_t count = 0;
    for (std::string w; words >> w; ++count) seen.insert(w);
    EXPECT_EQ(size_t(2 * kEach), count);
    EXPECT_EQ(size_t(2 * kEach), seen.size());
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kEach; i += 97)
            EXPECT_TRUE(seen.count("\"t" + std::to_string(c) + ".chunk_" + std::to_string(i) + "\"")) << c << " " << i;
}

} // namespace
