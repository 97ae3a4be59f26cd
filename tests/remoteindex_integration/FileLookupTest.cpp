// The file look-up: the input file travels under a private name and gets its own name back
// however the look-up ends; the answer is taken only as the temporary output.
#include "LookupFixture.h"

#include <filesystem>
#include <sys/stat.h>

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

} // namespace
} // namespace lookuptest
