// Writers short of file descriptors: an open or create that gets the table's files but cannot open
// its log chunk is refused, as it would change the table unlogged; one with a descriptor for the
// chunk logs as ever. A first logged open that cannot take its golden copies goes on owing them.
// Whatever the case, the log replays to the live table or stops loudly.
#include "LogTables.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <vector>

namespace {

const RYIndexing::TAccessEnum kWrite = RYIndexing::TAccessReadWrite;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool limitDescriptors(rlim_t limit) {
    rlimit tight;
    if (getrlimit(RLIMIT_NOFILE, &tight) != 0) return false;
    tight.rlim_cur = limit;
    return setrlimit(RLIMIT_NOFILE, &tight) == 0;
}

// Leaves this process exactly `free` descriptors: the limit is set just above what is open, and
// the rest up to it taken by /dev/null. False where it cannot.
bool leaveDescriptors(int free) {
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    if (!limitDescriptors(static_cast<rlim_t>(highest + 1 + free + 8))) return false;
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
    if (errno != EMFILE || static_cast<int>(taken.size()) < free) return false;
    for (int i = 0; i < free; ++i) {
        close(taken.back());
        taken.pop_back();
    }
    return true;
}

class FewDescriptors : public TranLogFixture {
protected:
    std::string tableOf(bool logged, int n) {
        const std::string folder = path("case" + std::to_string(cases++));
        makeFixedTable(folder, logged, n);
        return folder;
    }
    // A writer that opens, adds ids from..to - 1 and closes with a commit: the open's code.
    static int writer(const std::string& folder, int from, int to) {
        Probe<FixedTable> t;
        if (t.initialize((folder + "/t").c_str()) != 0) return -1;
        int code = t.open(kWrite);
        if (code != 0) return code;
        fillFixed(t, from, to);
        t.close(true);
        return 0;
    }
    std::string verdict(const std::string& folder) { return replayedLikeLive(folder, "t", fixedRows, loudStops); }

    int cases = 0, loudStops = 0;
};

// Writer 1 added 10 and committed; writer 2, with k descriptors free, opens and adds 10; writer
// 3 adds one with room. The open that cannot have its chunk is refused (12); with room for it,
// or where golden copies are still owed (a table made unlogged), it goes on as ever.
TEST_F(FewDescriptors, ASecondWriterAtEachCountOfFreeDescriptors) {
    for (bool logged : {true, false}) {
        for (int free = 0; free <= 12; ++free) {
            const std::string folder = tableOf(logged, 10);
            const int opened = idxtest::runInChild([&] {
                if (!leaveDescriptors(free)) return 254;
                return writer(folder, 100, 110);
            });
            ASSERT_NE(254, opened) << free << " descriptors could not be left free";
            const std::string where = std::string(logged ? "logged" : "golden copies owed") + ", " +
                                      std::to_string(free) + " descriptors free";
            if (logged && free >= 3) EXPECT_EQ(0, opened) << where << ": the open has its three files";
            if (logged && free < 3) {
                // The sanitizers' own checks open descriptors (a pipe to probe memory) in the
                // middle of the open, so there the refusal may come from another of its files.
                if (kSanitized) EXPECT_NE(0, opened) << where;
                else EXPECT_EQ(ctERR_FILE_OPEN, opened) << where;
            }
            ASSERT_EQ(0, writer(folder, 200, 201)) << where;
            EXPECT_EQ("", verdict(folder)) << where;
            if (logged && free >= 3) EXPECT_EQ(21u, fixedRows(folder + "/t").size()) << where;
        }
    }
    EXPECT_EQ(0, loudStops) << "every case replays";
}

// Forty logged tables opened in one process under a descriptor limit of 64 to 66: the opens past
// what the limit holds are refused, the tables opened are logged.
TEST_F(FewDescriptors, FortyTablesUnderADescriptorLimit) {
    std::vector<std::string> folders;
    for (int i = 0; i < 40; ++i) folders.push_back(tableOf(true, 3));
    for (rlim_t limit : {64, 65, 66}) {
        const int opened = idxtest::runInChild([&] {
            if (!limitDescriptors(limit)) return 254;
            std::vector<std::unique_ptr<Probe<FixedTable>>> tables;
            int count = 0;
            for (size_t i = 0; i < folders.size(); ++i) {
                auto t = std::make_unique<Probe<FixedTable>>();
                if (t->initialize((folders[i] + "/t").c_str()) != 0 || t->open(kWrite) != 0) continue;
                fillFixed(*t, 100 + static_cast<int>(limit) * 10, 105 + static_cast<int>(limit) * 10);
                tables.push_back(std::move(t));
                ++count;
            }
            for (auto& t : tables) t->close(true);
            return count;
        });
        ASSERT_NE(254, opened);
        EXPECT_GT(opened, 0) << "limit " << limit;
        EXPECT_LT(opened, 40) << "limit " << limit << ": the limit refuses some opens";
        for (size_t i = 0; i < folders.size(); ++i)
            EXPECT_EQ("", verdict(folders[i])) << "limit " << limit << ", table " << i;
    }
    EXPECT_EQ(0, loudStops);
}

} // namespace
