// The chunk-list line file: exact bytes, reading back, and what the format cannot carry.
#include "ctree/TranLogChunkLineHelper.h"
#include "base/RyClock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using idxtest::readFile;
using idxtest::TempDir;
using idxtest::writeFile;

TEST(ChunkLine, AppendWritesTheExactLineAndReadsItBack) {
    TempDir dir;
    std::string path = dir.file("chunks");
    {
        TCtreeTranLogChunkLineHelper writer;
        ASSERT_TRUE(writer.setFile(path.c_str()));
        writer.chunkId = 7;
        writer.pairs = {{"b", "2"}, {"a", "1"}};
        writer.fileNames = {"x", "y"};
        ASSERT_TRUE(writer.serializeAndAppend());
        writer.pairs.clear();
        writer.fileNames.clear();
        writer.setRestartString("r");
        ASSERT_TRUE(writer.serializeAndAppend());
        writer.setRestartString("");
        ASSERT_TRUE(writer.serializeAndAppend());
    }
    std::string bytes = readFile(path);
    EXPECT_EQ(bytes, "\"7  a!1 b!2\" \"x\" \"y\"\n\"7 r\"\n\"7 \"\n");
    EXPECT_EQ(bytes.find('\n') + 1, 21u);

    COzFile file;
    ASSERT_FALSE(file.Open(path.c_str(), 0x42, 0600).IsError());
    TCtreeTranLogChunkLineHelper reader(file);
    ASSERT_TRUE(reader.readNextLineAndParse());
    EXPECT_EQ(reader.chunkId, 7u);
    EXPECT_EQ(reader.pairs, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(reader.fileNames, (std::list<std::string>{"x", "y"}));
    EXPECT_TRUE(reader.restartString.empty());
    ASSERT_TRUE(reader.readNextLineAndParse());
    EXPECT_TRUE(reader.pairs.empty());
    EXPECT_TRUE(reader.fileNames.empty());
    ASSERT_TRUE(reader.readNextLineAndParse());
    EXPECT_FALSE(reader.readNextLineAndParse()); // end of file
    EXPECT_EQ(reader.chunkId, 0u);
}

// Writers of one list in two processes, each with the list open: every line lands whole.
TEST(ChunkLine, TwoProcessesAppendingAtOnceKeepEveryLine) {
    TempDir dir;
    std::string path = dir.file("chunks");
    const int kEach = 1000;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            TCtreeTranLogChunkLineHelper writer;
            if (!writer.setFile(path.c_str())) _exit(2);
            writer.fileNames = {"t" + std::to_string(c)};
            for (int i = 0; i < kEach; ++i) {
                writer.chunkId = uint64_t(i);
                if (!writer.serializeAndAppend()) _exit(1);
            }
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = -1;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    COzFile file;
    ASSERT_FALSE(file.Open(path.c_str(), 0x42, 0600).IsError());
    TCtreeTranLogChunkLineHelper reader(file);
    std::set<std::string> lines;
    while (reader.readNextLineAndParse()) lines.insert(reader.fileNames.front() + ":" + std::to_string(reader.chunkId));
    EXPECT_EQ(size_t(2 * kEach), lines.size());
}

TEST(ChunkLine, ReadCases) {
    struct Case {
        std::string text;
        bool ok;
        uint64_t id;
        size_t pairs;
        size_t files;
    } cases[] = {
        {"\"12\"\n", true, 12, 0, 0},
        {"\"x12\"\n", false, 0, 0, 0},
        {"\" 12\"\n", false, 0, 0, 0},
        {"12\n", false, 0, 0, 0},
        {"\n", false, 0, 0, 0},
        {"\"3 k!v w!\" \"f\"\n", true, 3, 2, 1},
        {"\"3 k!v\" \"f\n", false, 3, 1, 0},        // the last field never closes
        {"\"", false, 0, 0, 0},                     // a single quote
        {"\"5 \"", true, 5, 0, 0},                  // no newline at the end of the file
        {"\"5 \" \"", false, 5, 0, 0},              // ends right after an opening quote
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("c"), c.text);
        TCtreeTranLogChunkLineHelper h;
        ASSERT_TRUE(h.setFile(dir.file("c").c_str()));
        EXPECT_EQ(h.readNextLineAndParse(), c.ok) << c.text;
        EXPECT_EQ(h.chunkId, c.id) << c.text;
        EXPECT_EQ(h.pairs.size(), c.pairs) << c.text;
        EXPECT_EQ(h.fileNames.size(), c.files) << c.text;
    }
}

TEST(ChunkLine, LongLineAndTruncate) {
    TempDir dir;
    std::string longName(70000, 'n');
    writeFile(dir.file("c"), "\"1 \" \"" + longName + "\"\n\"2 \"\n");
    TCtreeTranLogChunkLineHelper h;
    EXPECT_TRUE(h.truncateFile()); // no file yet
    ASSERT_TRUE(h.setFile(dir.file("c").c_str()));
    ASSERT_TRUE(h.readNextLineAndParse());
    ASSERT_EQ(h.fileNames.size(), 1u);
    EXPECT_EQ(h.fileNames.front().size(), longName.size());
    EXPECT_TRUE(h.truncateFile()); // cut behind the first line
    EXPECT_FALSE(h.readNextLineAndParse());
    EXPECT_EQ(readFile(dir.file("c")).size(), longName.size() + 8);
}

TEST(ChunkLine, StateTheFormatCannotCarryIsRefused) {
    TempDir dir;
    TCtreeTranLogChunkLineHelper h;
    ASSERT_TRUE(h.setFile(dir.file("c").c_str()));
    h.chunkId = 1;
    h.fileNames = {"ok\n\"2 \""};
    EXPECT_FALSE(h.serializeAndAppend());
    h.fileNames = {""};
    EXPECT_FALSE(h.serializeAndAppend());
    h.fileNames = {"f"};
    h.pairs = {{"k", "a b"}};
    EXPECT_FALSE(h.serializeAndAppend());
    h.pairs = {{"k", "v"}};
    EXPECT_TRUE(h.serializeAndAppend());
    EXPECT_EQ(readFile(dir.file("c")), "\"1  k!v\" \"f\"\n");
    EXPECT_FALSE(TCtreeTranLogChunkLineHelper().isRestartStringsEqual(nullptr));
    h.setRestartString("x k!v");
    EXPECT_TRUE(h.isRestartStringsEqual(nullptr));
}

// A line the disk takes only in part is taken back, so the next line is not glued to a piece of
// it; past the bound of a stuck holder's lock the line is refused (a seek to the end and a write
// are one step only under the lock). Either way the list is left as it was.
TEST(ChunkLine, ALineCutShortOrPastAStuckHolderLeavesTheListAsItWas) {
    TempDir dir;
    const std::string path = dir.file("chunks"), first = "\"1 \" \"a\"\n";
    writeFile(path, first);
    auto oneLine = [&] {
        TCtreeTranLogChunkLineHelper writer;
        if (!writer.setFile(path.c_str())) return 2;
        writer.chunkId = 2;
        writer.fileNames = {"b"};
        return writer.serializeAndAppend() ? 0 : 1;
    };
    int status = idxtest::runInChild([&] {
        rlimit was;
        if (!idxtest::limitFileSize(first.size() + 4, was)) return 3; // room for a piece of the line
        return oneLine();
    });
    EXPECT_EQ(1, status);
    EXPECT_EQ(first, readFile(path));

    ryclock::FakeClock clock;
    ryclock::ScopedClock scoped(&clock);
    int held = ::open(path.c_str(), O_RDWR | O_CLOEXEC); // an open of its own: a lock of its own
    ASSERT_GE(held, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(0, ::fcntl(held, F_OFD_SETLK, &whole));
    const int64_t at = clock.nowMs();
    EXPECT_EQ(1, oneLine());
    EXPECT_GE(clock.nowMs() - at, 10000);
    EXPECT_EQ(first, readFile(path));
    ::close(held);
    EXPECT_EQ(0, oneLine());
    EXPECT_EQ(first + "\"2 \" \"b\"\n", readFile(path));
}
