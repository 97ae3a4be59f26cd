// The file look-up: the input file travels under a private name and keeps its own name
// whatever happens to the look-up's process; the answer is taken only as the temporary output.
#include "LookupFixture.h"

#include <csignal>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lookuptest {
namespace {

namespace fs = std::filesystem;

class FileLookup : public LookupTest {
protected:
    void SetUp() override {
        ASSERT_EQ(0, session.initBySubclient(2, 11));
        fs::create_directories(dir.file("in"));
        fs::create_directories(dir.file("peer"));
        fs::create_directories(dir.file("scratch"));
        idxtest::writeFile(input, "/a\n/b\n");
    }
    int run(unsigned bits = 0) {
        return session.lookup(input, output, "t5", "t13", "t17", GETINDEXARCHINFO_FLAGS(bits), "t21", 4242);
    }
    const sim::RemoteIndexRequest& request() {
        requests = library.requests(Indexing::Tag_FetchIndexInfoLookupReq);
        EXPECT_FALSE(requests.empty());
        return requests.back();
    }

    // A look-up of the input by a session of its own, as another thread or process makes it.
    int runOwnSession(const std::string& answer) {
        FetchIndexInfo own;
        if (own.initBySubclient(2, 11) != 0) return 90;
        return own.lookup(input, answer, "t5", "t13", "t17", GETINDEXARCHINFO_FLAGS(0), "t21", 4242);
    }
    void scriptAnswer(const std::string& content) {
        library.script(Indexing::Tag_FetchIndexInfoLookupReq,
                       {RemoteIndexReply::takeFile(dir.file("peer")), RemoteIndexReply::ack(0),
                        RemoteIndexReply::putAnswer(dir.file("scratch"), content)});
    }

    FetchIndexInfo session;
    std::string input = dir.file("in/items.txt");
    std::string output = dir.file("out/sub/answer.txt");
    std::vector<sim::RemoteIndexRequest> requests;
};

TEST_F(FileLookup, TheAnswerArrivesAsTheOutputFile) {
    library.script(Indexing::Tag_FetchIndexInfoLookupReq,
                   {RemoteIndexReply::takeFile(dir.file("peer")), RemoteIndexReply::ack(0),
                    RemoteIndexReply::putAnswer(dir.file("scratch"), "/a 7 4096\n")});
    ASSERT_EQ(0, run());
    EXPECT_EQ("/a 7 4096\n", idxtest::readFile(output));
    EXPECT_EQ("/a\n/b\n", idxtest::readFile(input));
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.file("out/sub").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);

    const KZMessageBase& sent = *request().message;
    EXPECT_EQ(kLookupFileDefault, sent.getint64(3));
    EXPECT_EQ(4242, sent.getint64(4));
    EXPECT_EQ("t5", sent.getstring(5));
    EXPECT_EQ("t13", sent.getstring(13));
    EXPECT_EQ("t17", sent.getstring(17));
    EXPECT_EQ("t21", sent.getstring(21));
    std::string temp = sent.getstring(9);
    EXPECT_EQ(0u, temp.rfind(output + "_", 0)) << temp;
    EXPECT_FALSE(fs::exists(temp));
    // The media server received the input under its private name: the same suffix.
    std::string taken = requests.back().takenFile;
    EXPECT_EQ("items.txt" + temp.substr(output.size()), fs::path(taken).filename().string());
    EXPECT_EQ("/a\n/b\n", idxtest::readFile(taken));
    EXPECT_EQ(1u, library.sessions());
}

TEST_F(FileLookup, LookupBitsOfTheRequest) {
    const unsigned bits[][2] = {{0, kLookupFileDefault},
                                {kLookupFileAlternative, kLookupFileAlternative},
                                {kLookupFileDefault | 0x1, kLookupFileDefault | 0x1},
                                {0x4, 0x4 | kLookupFileDefault}};
    for (const auto& b : bits) {
        library.script(Indexing::Tag_FetchIndexInfoLookupReq, {RemoteIndexReply::takeFile(dir.file("peer")),
                                                               RemoteIndexReply::ack(3, "refused")});
        EXPECT_EQ(-1, run(b[0]));
        EXPECT_EQ(int64_t(b[1]), request().message->getint64(3)) << b[0];
        EXPECT_EQ("/a\n/b\n", idxtest::readFile(input));   // renamed back after the failure
    }
}

TEST_F(FileLookup, AnAnswerUnderAnotherNameIsRefused) {
    idxtest::writeFile(dir.file("scratch/evil"), "x");
    library.script(Indexing::Tag_FetchIndexInfoLookupReq,
                   {RemoteIndexReply::takeFile(dir.file("peer")), RemoteIndexReply::ack(0),
                    RemoteIndexReply::putFile(dir.file("scratch"), "evil", dir.file("in"))});
    EXPECT_EQ(-3, run());
    EXPECT_EQ("/a\n/b\n", idxtest::readFile(input));
    EXPECT_FALSE(fs::exists(dir.file("in/evil")));
    EXPECT_FALSE(fs::exists(dir.file("out/sub/evil")));
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(FileLookup, MissingInputOrNoOutputName) {
    fs::remove(input);
    EXPECT_EQ(-4, run());
    EXPECT_EQ(0u, library.count(Indexing::Tag_FetchIndexInfoLookupReq));
    EXPECT_TRUE(fs::is_empty(dir.file("in")));

    idxtest::writeFile(input, "/a\n");
    EXPECT_EQ(-4, session.lookup(input, "", "", "", "", GETINDEXARCHINFO_FLAGS(0), "", 0));
    EXPECT_EQ("/a\n", idxtest::readFile(input));
    EXPECT_EQ(0u, library.count(Indexing::Tag_FetchIndexInfoLookupReq));
}

// A look-up whose process is killed while the media server works leaves the input at its own
// name; what it left under private names goes with the next look-up in those folders.
TEST_F(FileLookup, AKilledLookupLeavesTheInputInPlace) {
    if (!idxtest::kForkedChildMayStartThreads) GTEST_SKIP() << "the thread checker cannot follow the child";
    Hold working;
    library.script(Indexing::Tag_FetchIndexInfoLookupReq,
                   {RemoteIndexReply::takeFile(dir.file("peer")), working.reply()});
    fs::create_directories(dir.file("out/sub"));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(runOwnSession(output));
    ASSERT_TRUE(working.awaitEntered());
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    working.release();

    EXPECT_EQ("/a\n/b\n", idxtest::readFile(input));
    EXPECT_EQ(2u, idxtest::listFolder(dir.file("in")).size());   // the input and the dead look-up's folder
    scriptAnswer("/a 7 4096\n");
    ASSERT_EQ(0, run());
    EXPECT_EQ("/a 7 4096\n", idxtest::readFile(output));
    EXPECT_EQ(std::vector<std::string>{"items.txt"}, idxtest::listFolder(dir.file("in")));
    EXPECT_EQ(std::vector<std::string>{"answer.txt"}, idxtest::listFolder(dir.file("out/sub")));
}

// Two look-ups of one input file at once, the second from another thread or another process,
// while the media server still works on the first: both are answered, each its own answer.
TEST_F(FileLookup, TwoLookupsOfOneInputAtOnce) {
    for (bool otherProcess : {false, true}) {
        SCOPED_TRACE(otherProcess ? "another process" : "another thread");
        if (otherProcess && !idxtest::kForkedChildMayStartThreads) continue;
        Hold working;
        library.script(Indexing::Tag_FetchIndexInfoLookupReq,
                       {RemoteIndexReply::takeFile(dir.file("peer")), working.reply(), RemoteIndexReply::ack(0),
                        RemoteIndexReply::putAnswer(dir.file("scratch"), "first\n")});
        std::future<int> first = std::async(std::launch::async, [&] { return run(); });
        ASSERT_TRUE(working.awaitEntered());
        scriptAnswer("second\n");
        const std::string secondOutput = dir.file("out/second.txt");
        int second = otherProcess ? idxtest::runInChild([&] { return runOwnSession(secondOutput); })
                                  : runOwnSession(secondOutput);
        EXPECT_EQ(0, second);
        EXPECT_EQ("second\n", idxtest::readFile(secondOutput));
        working.release();
        EXPECT_EQ(0, first.get());
        EXPECT_EQ("first\n", idxtest::readFile(output));
        EXPECT_EQ(std::vector<std::string>{"items.txt"}, idxtest::listFolder(dir.file("in")));
        fs::remove(secondOutput);
    }
}

// An input named through a link of the caller's, to a file on the same file system (a link
// to the file is what travels) or on another one (a copy travels): the media server gets the
// file's bytes under the input's private name, and the caller's link and file stay as they were.
TEST_F(FileLookup, AnInputNamedThroughALink) {
    idxtest::TempDir elsewhere;
    idxtest::TempDir otherFileSystem("/dev/shm");
    for (const idxtest::TempDir* target : {&elsewhere, &otherFileSystem}) {
        SCOPED_TRACE(target->path());
        const std::string real = target->file("real.txt");
        idxtest::writeFile(real, "/x\n/y\n");
        fs::remove(input);
        ASSERT_EQ(0, ::symlink(real.c_str(), input.c_str()));
        scriptAnswer("/x 1 1\n");
        ASSERT_EQ(0, run());
        EXPECT_EQ("/x 1 1\n", idxtest::readFile(output));
        EXPECT_EQ("/x\n/y\n", idxtest::readFile(request().takenFile));
        EXPECT_EQ(0u, fs::path(request().takenFile).filename().string().rfind("items.txt_", 0));
        EXPECT_TRUE(fs::is_symlink(input));
        EXPECT_EQ("/x\n/y\n", idxtest::readFile(real));
        EXPECT_EQ(std::vector<std::string>{"items.txt"}, idxtest::listFolder(dir.file("in")));
        EXPECT_EQ(std::vector<std::string>{"real.txt"}, idxtest::listFolder(target->path()));
    }
}

} // namespace
} // namespace lookuptest
