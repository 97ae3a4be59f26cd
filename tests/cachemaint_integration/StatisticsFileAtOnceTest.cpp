// The index-cache statistics file is added to by the maintenance pass of every process that runs
// one: two processes adding at once keep one header and every line whole, and one whose writes
// the disk cuts short never takes the other's lines with its own piece.
#include "base/StorageFaults.h"
#include "base/WholeFile.h"
#include "site/IndexCacheGuid.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const kName = "IndexCacheStats_1.csv";

class StatisticsFileAtOnce : public ::testing::Test {
protected:
    std::string header() const { return I2::Utils::TIndexCacheStats::getCSVHeader(); }
    // Writer `who`'s line `i`, with the header's columns.
    std::string line(int who, int i) const {
        const std::string first = header();
        size_t columns = size_t(std::count(first.begin(), first.end(), ','));
        return "w" + std::to_string(who) + "-" + std::to_string(i) + std::string(columns, ',') + "0123456789";
    }
    int add(const std::string& text) { return wholefile::appendWhole(dir.path(), kName, header() + "\n", text + "\n", 0644); }

    // Runs each body in a child of its own; the children start together. Their exit statuses.
    std::vector<int> atOnce(const std::vector<std::function<int()>>& bodies) {
        int go[2];
        EXPECT_EQ(0, ::pipe(go));
        std::vector<pid_t> children;
        for (const auto& body : bodies) {
            pid_t child = ::fork();
            if (child == 0) {
                ::close(go[1]);
                char c;
                if (::read(go[0], &c, 1) != 0) _exit(90);
                _exit(body());
            }
            children.push_back(child);
        }
        ::close(go[0]);
        ::close(go[1]); // every child reads the end at once
        std::vector<int> statuses;
        for (pid_t child : children) {
            int status = -1;
            EXPECT_EQ(child, ::waitpid(child, &status, 0));
            statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
        return statuses;
    }
    // Each line of the file, counted.
    std::map<std::string, int> counted() const {
        std::map<std::string, int> seen;
        std::string text = idxtest::readFile(dir.file(kName)), current;
        for (char c : text) {
            if (c != '\n') {
                current += c;
                continue;
            }
            ++seen[current];
            current.clear();
        }
        if (!current.empty()) ++seen["(unended) " + current];
        return seen;
    }

    idxtest::TempDir dir;
};

TEST_F(StatisticsFileAtOnce, TwoProcessesFromAMissingOrEmptyFileWriteOneHeaderAndEveryLineWhole) {
    const int kRounds = 30, kLines = 200;
    int doubledHeaders = 0, lost = 0, torn = 0;
    for (int round = 0; round < kRounds; ++round) {
        ::unlink(dir.file(kName).c_str());
        if (round % 2) idxtest::writeFile(dir.file(kName), "");
        auto writer = [&](int who) {
            return [&, who] {
                int failed = 0;
                for (int i = 0; i < kLines; ++i) failed += add(line(who, i)) != 0;
                return failed ? 1 : 0;
            };
        };
        EXPECT_EQ((std::vector<int>{0, 0}), atOnce({writer(0), writer(1)}));
        auto seen = counted();
        if (seen[header()] != 1) ++doubledHeaders;
        for (int who = 0; who < 2; ++who)
            for (int i = 0; i < kLines; ++i) lost += seen[line(who, i)] != 1;
        torn += int(seen.size() - 1 - 2 * kLines);
        EXPECT_EQ(idxtest::readFile(dir.file(kName)).rfind(header() + "\n", 0), 0u) << "round " << round;
    }
    EXPECT_EQ(0, doubledHeaders) << "of " << kRounds << " rounds";
    EXPECT_EQ(0, lost);
    EXPECT_EQ(0, torn);
}

// One writer's disk is full (a size limit of its own): each of its writes is refused or cut and
// taken back, while the other adds its lines; none of the other's is lost with the piece.
TEST_F(StatisticsFileAtOnce, AWriterCutShortTakesBackOnlyItsOwnPiece) {
    const int kLines = 400;
    ASSERT_EQ(0, add(line(9, 0)));
    const size_t start = idxtest::readFile(dir.file(kName)).size();
    auto cutShort = [&] {
        rlimit was;
        if (!idxtest::limitFileSize(start + 5, was)) return 2; // room for a piece of its first line
        int refused = 0;
        for (int i = 0; i < kLines; ++i) refused += add(line(0, i)) != 0;
        return refused == kLines ? 0 : 4;
    };
    auto other = [&] {
        int failed = 0;
        for (int i = 0; i < kLines; ++i) failed += add(line(1, i)) != 0;
        return failed ? 1 : 0;
    };
    EXPECT_EQ((std::vector<int>{0, 0}), atOnce({cutShort, other}));
    auto seen = counted();
    int lost = 0;
    for (int i = 0; i < kLines; ++i) lost += seen[line(1, i)] != 1;
    EXPECT_EQ(0, lost) << "of " << kLines;
    EXPECT_EQ(1, seen[header()]);
    EXPECT_EQ(size_t(kLines + 2), seen.size()); // the header, the first line and the other's: no piece
}

// A writer killed between the steps of its append: after taking the lock and deciding its lead,
// before its write; and after a write cut short, before taking its piece back. The next writer
// finds the lock free, and its line stands whole on a line of its own under the one header.
TEST_F(StatisticsFileAtOnce, AWriterKilledBetweenItsStepsLeavesTheNextALineOfItsOwn) {
    const struct {
        const char* what;
        long dieAt;     // the storage call the child dies at: 1 its write, 2 the cut-back
        bool cutShort;  // the write cut short by a size limit, leaving a piece
    } rows[] = {{"killed before its write", 1, false}, {"killed before taking its piece back", 2, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ::unlink(dir.file(kName).c_str());
        ASSERT_EQ(0, add(line(9, 0)));
        const size_t start = idxtest::readFile(dir.file(kName)).size();
        pid_t child = ::fork();
        if (child == 0) {
            if (row.cutShort) {
                rlimit was;
                if (!idxtest::limitFileSize(start + 5, was)) _exit(2);
            }
            storagefaults::dieAtCall(row.dieAt);
            add(line(0, 0));
            _exit(4);   // not reached: the call kills it
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(row.cutShort ? start + 5 : start, idxtest::readFile(dir.file(kName)).size());
        ASSERT_EQ(0, add(line(1, 0)));
        auto seen = counted();
        EXPECT_EQ(1, seen[header()]);
        EXPECT_EQ(1, seen[line(9, 0)]);
        EXPECT_EQ(1, seen[line(1, 0)]);
        EXPECT_EQ(size_t(row.cutShort ? 4 : 3), seen.size());   // a piece stands on a line of its own
    }
}

} // namespace
