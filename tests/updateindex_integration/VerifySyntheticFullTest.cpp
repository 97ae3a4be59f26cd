// verifySyntheticFull against the update-index peer in verify-synthetic-full mode: the streamed
// paths in the collect file, the failed-files list taken out of it, the ways a stream ends, and
// the path forms and merges on their own.
#include "StreamFixture.h"

#include "daverudifc/VerifySyntheticFull.h"
#include "net/WireMessageIds.h"
#include "support/TestSupport.h"

#include <dirent.h>
#include <unistd.h>

namespace {

class VerifySynthFull : public uitest::IndexingConnectionTest {
protected:
    VerifySynthFull() {
        answer(1);
        collect = dir.file("collect.txt");
        failed = dir.file("failed.txt");
    }
    int verify(const char* failedList, const char* collectName = nullptr) {
        return verifySyntheticFull(2, idxtest::kDatabaseApp, 64, "31:1:1", mangled.c_str(), failedList,
                                   collectName ? collectName : collect.c_str(), '/', nullptr);
    }
    void stream(std::vector<std::string> paths, sim::VerifyStream::End end = sim::VerifyStream::Done,
                uint64_t code = 0) {
        sim::VerifyStream s;
        s.paths = std::move(paths);
        s.end = end;
        s.doneCode = code;
        peer.setVerifyStream(s);
    }
    // The names in the folder (no temporary may be left).
    std::vector<std::string> files() {
        std::vector<std::string> out;
        DIR* d = ::opendir(dir.path().c_str());
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        ::closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }

    idxtest::TempDir dir;
    std::string collect, failed;
};

TEST_F(VerifySynthFull, StreamedPathsWithoutTheFailedOnesInDescendingOrder) {
    stream({"/data/b", "/data/e", "/data/a", "/data/d", "/data/c"});
    idxtest::writeFile(failed, "data//d/\n/data/a\n");
    EXPECT_EQ(0, verify(failed.c_str()));
    EXPECT_EQ("/data/e\n/data/c\n/data/b\n", idxtest::readFile(collect));
    EXPECT_EQ((std::vector<std::string>{"collect.txt", "failed.txt"}), files());
    EXPECT_EQ("data//d/\n/data/a\n", idxtest::readFile(failed));   // the caller's list stays as it was

    const auto& init = peer.message(rymsg::UiInit80Vsf)->as<FSIUpdateIndexInit80>();
    EXPECT_EQ(1u, init.appType);
    EXPECT_EQ(1u, init.backupLevel);
    EXPECT_EQ(31u, init.jobId);
    EXPECT_STREQ("uisn", init.mediaServerClientName);   // the client part of the mangled name
    EXPECT_EQ(0u, peer.count(rymsg::UiInit80));
}

// Only a done message with code 0 ends a verified list; every other end fails the check, and
// the collect file keeps the paths that came.
TEST_F(VerifySynthFull, OnlyACleanDoneEndsAVerifiedList) {
    struct Row {
        sim::VerifyStream::End end;
        uint64_t code;
        int result;
        const char* logLine;
    };
    const Row rows[] = {
        {sim::VerifyStream::Done, 0, 0, "received done message with code 0"},
        {sim::VerifyStream::Done, 7, -1, "received done message with code 7"},
        {sim::VerifyStream::Ack, 3, -1, "received ack message with code 3"},
        {sim::VerifyStream::OtherIndexing, 0, -1, "message type 0xE000204 not supported"},
        {sim::VerifyStream::Disconnect, 0, -1, nullptr},
        {sim::VerifyStream::Abort, 0, -1, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.end));
        capture.clear();
        stream({"/z", "/a"}, row.end, row.code);
        EXPECT_EQ(row.result, verify(nullptr));
        EXPECT_EQ("/z\n/a\n", idxtest::readFile(collect));   // unsorted: no list was applied
        if (row.logLine) {
            EXPECT_TRUE(capture.contains(row.logLine));
        }
        EXPECT_EQ(row.result != 0, capture.contains("failed to obtain collect file from indexing on SN"));
    }
}

// An XML message in the stream carries no path: one of a non-indexing class is ignored and the
// stream goes on, one of an indexing class ends it as unsupported.
TEST_F(VerifySynthFull, AnXmlMessageInTheStreamIsKnownByItsClass) {
    struct Row {
        uint32_t tag;
        int result;
        const char* logLine;
    };
    const Row rows[] = {
        {0x30FFFE1C, 0, "ignoring non-indexing message 0x30FFFE1C"},
        {rymsg::UiPath, -1, "message type 0xE000219 not supported"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tag);
        capture.clear();
        sim::VerifyStream s;
        s.paths = {"/z", "/a"};
        s.xmlAfterPaths = {row.tag};
        peer.setVerifyStream(s);
        EXPECT_EQ(row.result, verify(nullptr));
        EXPECT_EQ("/z\n/a\n", idxtest::readFile(collect).substr(0, 6));
        EXPECT_TRUE(capture.contains(row.logLine));
    }
}

TEST_F(VerifySynthFull, FailedListsAndHowTheyMerge) {
    struct Row {
        const char* name;
        std::vector<std::string> paths;
        std::optional<std::string> failedList;   // unset: no list named
        std::string expected;
    };
    const Row rows[] = {
        {"no list: arrival order", {"/b", "/c", "/a"}, std::nullopt, "/b\n/c\n/a\n"},
        {"duplicates both go, empty lines go", {"/a", "", "/b", "/a", "/c"}, std::string("/a\n\n\n/c\n"), "/b\n"},
        {"carriage returns and repeated slashes", {"/a/b", "/a/c"}, std::string("a//b/\r\n"), "/a/c\n"},
        {"an empty list still sorts", {"/b", "/c", "/a"}, std::string(""), "/c\n/b\n/a\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        stream(row.paths);
        if (row.failedList) idxtest::writeFile(failed, *row.failedList);
        EXPECT_EQ(0, verify(row.failedList ? failed.c_str() : nullptr));
        EXPECT_EQ(row.expected, idxtest::readFile(collect));
        ::unlink(failed.c_str());
    }
    stream({"/b", "/a"});
    EXPECT_EQ(0, verify(dir.file("missing.txt").c_str()));
    EXPECT_EQ("/b\n/a\n", idxtest::readFile(collect));
    EXPECT_TRUE(capture.contains("Unable to locate list of failed files [" + dir.file("missing.txt") + "]"));
}

// A carriage return is a byte of a path like any other: only the caller's failed-files list
// drops one right before its line feed. The collect file and the normalised failed paths are
// read back exactly as written.
TEST_F(VerifySynthFull, ACarriageReturnInAPathStaysPartOfIt) {
    struct Row {
        const char* name;
        std::vector<std::string> paths;
        std::string failedList;
        std::string expected;
    };
    const Row rows[] = {
        {"a streamed path ending in CR", {"/data/a", "/data/report\r", "/data/b"}, "/data/b\n",
         "/data/report\r\n/data/a\n"},
        {"a failed path ending in CR", {"/data/x", "/data/x\r"}, "/data/x\r\r\n", "/data/x\n"},
        {"a CR that sorts before a failed path",
         {"/data/report", "/data/report\t", "/data/report\r"}, "/data/report\t\r\n",
         "/data/report\r\n/data/report\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        stream(row.paths);
        idxtest::writeFile(failed, row.failedList);
        EXPECT_EQ(0, verify(failed.c_str()));
        EXPECT_EQ(row.expected, idxtest::readFile(collect));
    }
}

TEST_F(VerifySynthFull, AFailedLineTooLongFailsTheCall) {
    stream({"/a"});
    idxtest::writeFile(failed, "/ok\n" + std::string(65536, 'x') + "\n");
    EXPECT_EQ(-1, verify(failed.c_str()));
    EXPECT_TRUE(capture.contains("cannot read '" + failed + "', code"));
    EXPECT_EQ((std::vector<std::string>{"collect.txt", "failed.txt"}), files());
}

TEST_F(VerifySynthFull, ACollectFileThatCannotBeWrittenFails) {
    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i) many.push_back("/some/longer/path/number/" + std::to_string(i));
    stream(many);
    EXPECT_EQ(-1, verify(nullptr, "/dev/full"));
    EXPECT_TRUE(capture.contains("unable to write to '/dev/full', errno 28"));
    EXPECT_TRUE(capture.contains("failed to obtain collect file from indexing on SN"));
    stream({"/few"});   // what fits the stream's buffer fails at the close
    EXPECT_EQ(-1, verify(nullptr, "/dev/full"));
    EXPECT_TRUE(capture.contains("fclose '/dev/full' failed, errno 28"));
    EXPECT_EQ(-1, verify(nullptr, "/no/such/folder/collect.txt"));
    EXPECT_TRUE(capture.contains("could not create '/no/such/folder/collect.txt', errno 2"));
}

// A streamed path with a line break would read back as two paths, one the synthetic full
// never held: the collect fails as a failed write does. A CR is no line break there: the
// collect file is read back byte for byte.
TEST_F(VerifySynthFull, AStreamedPathWithALineBreakFailsTheCollect) {
    stream({"/data/a", "/data/x\n/home/victim", "/data/b"});
    EXPECT_EQ(-1, verify(nullptr));
    EXPECT_TRUE(capture.contains("holding a line break cannot be a line of '" + collect + "', starting [/data/x]"));
    EXPECT_EQ(std::string::npos, idxtest::readFile(collect).find("/home/victim"));

    stream({"/data/a", "/data/x\r/home/x", "/data/b"});
    EXPECT_EQ(0, verify(nullptr));
    EXPECT_EQ("/data/a\n/data/x\r/home/x\n/data/b\n", idxtest::readFile(collect));
}

TEST_F(VerifySynthFull, IndexVersionTwoLeavesAnEmptyFileAndSendsNothing) {
    procedures.answer(uitest::kVersionTag, idxtest::versionReply(2));
    idxtest::writeFile(collect, "old\n");
    EXPECT_EQ(0, verify(nullptr));
    EXPECT_EQ("", idxtest::readFile(collect));
    EXPECT_EQ(0u, peer.messageCount());
    EXPECT_TRUE(capture.contains("Indexing V2 : Verify Synthetic Full is Deprecated"));
}

TEST(VerifySynthFullPaths, FixPath) {
    const std::pair<const char*, const char*> rows[] = {
        {"a//b/", "/a/b"}, {"//x", "/x"}, {"/", "/"}, {"", ""}, {"///", "/"}, {"/a/b", "/a/b"}};
    std::string out = "old";
    for (const auto& row : rows) {
        fixPath(row.first, out, '/');
        EXPECT_EQ(row.second, out) << row.first;
    }
    fixPath("c:\\\\d\\", out, '\\');
    EXPECT_EQ("\\c:\\d", out);
    uint32_t size = 0;
    std::unique_ptr<char[]> buffer(allocPathBuffer(size));
    EXPECT_EQ(65536u, size);
    EXPECT_TRUE(buffer);
}

TEST(VerifySynthFullPaths, MergeDropsEveryFailedLine) {
    idxtest::TempDir dir;
    idxtest::writeFile(dir.file("c"), "z\ny\ny\nx\nb\n\n");
    idxtest::writeFile(dir.file("f"), "zz\ny\n\nc\nb\na\n");
    EXPECT_EQ(0, vsynthRemoveFailedFiles(dir.file("c").c_str(), dir.file("f").c_str(), dir.file("o").c_str()));
    EXPECT_EQ("z\nx\n", idxtest::readFile(dir.file("o")));
    EXPECT_EQ(-1, vsynthRemoveFailedFiles(dir.file("none").c_str(), dir.file("f").c_str(), dir.file("o").c_str()));
}

// The merge on its own: a CR is a byte of the sorted lines like any other, also where it
// decides their order.
TEST(VerifySynthFullPaths, MergeReadsLinesByteForByte) {
    const struct {
        const char* collect;
        const char* failed;
        const char* expected;
    } rows[] = {
        {"/data/report\r\n/data/a\n", "/data/b\n", "/data/report\r\n/data/a\n"},
        {"/data/x\r\n/data/x\n", "/data/x\r\n", "/data/x\n"},
        {"/data/report\r\n/data/report\t\n/data/report\n", "/data/report\t\n", "/data/report\r\n/data/report\n"},
    };
    idxtest::TempDir dir;
    for (const auto& row : rows) {
        idxtest::writeFile(dir.file("c"), row.collect);
        idxtest::writeFile(dir.file("f"), row.failed);
        EXPECT_EQ(0, vsynthRemoveFailedFiles(dir.file("c").c_str(), dir.file("f").c_str(), dir.file("o").c_str()));
        EXPECT_EQ(row.expected, idxtest::readFile(dir.file("o"))) << row.collect;
    }
}

} // namespace
