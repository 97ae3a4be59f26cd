// The backed-up-items listing on index version 1: the "getBackupList" command through the
// message router to the simulated "RyMountdServer", its checks and the media server's answers.
#include "ListingFixture.h"

#include "sim/FakeMountd.h"
#include "xml/Common.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

namespace {

using namespace listingtest;

// Sends the listing command to a simulated media server and checks that the reply alone decides
// between 0 and -1. A test picks the reply through the fixture's answer member and calls list(),
// which fills in the remaining arguments. It then inspects the return code, the requests the peer
// recorded and the captured log. The peer's handler reads the choice afresh for each request on
// another thread, so a test can change it between calls. The file transfer test installs a handler
// of its own, and the tests of empty and null arguments call the library directly where list()
// would get in the way.
enum class Answer { Ack0, Ack5, AckWithoutCode, AckUnsigned, AckPast32Bits, Silence, OtherClass };

// The code put into an acknowledgement. Silence and OtherClass also end up at 0 here, but the
// handler returns before it asks for their code.
int64_t codeOf(Answer a) {
    switch (a) {
    case Answer::Ack5: return 5;
    // Held in 64 bits this is 3221225473, a positive number, so a test for negative codes would
    // not catch it.
    case Answer::AckUnsigned: return 0xC0000001LL;   // a 32-bit unsigned failure code
    case Answer::AckPast32Bits: return 1LL << 32;      // its low 32 bits are 0
    default: return 0;
    }
}

// The bases are constructed before the members, so SiteLoaded has done its part before the peer
// and the stored procedures are created.
class ListingV1 : public SiteLoaded, public ::testing::Test {
protected:
    ListingV1() : timeout("~Ryd", "nGETBBACKEDUPITEMSBYJOBTIMEOUT", 1) {
        idxtest::resetAppPropsCache();
        // The version reply of 1 is what sends the call down the road to the media server.
        procedures.answer(Indexing::GetIndexingVersionReq::Tag, idxtest::versionReply(1));
        // The type=2 line is the index archive file of job 55. It ties the job to application 10,
        // for which the index version is then asked.
        rysite::ArchiveDatabase::instance().load("afile id=7 orbGrid=2 group=3 app=10 type=2 created=1000 job=55\n");
        Common::RegisterSubsystem();
        mountd.onRequest(Common::RemoteIndexingCmd::Tag, [this](const KZMessageBase&) -> std::unique_ptr<KZMessageBase> {
            Answer a = answer.load();
            switch (a) {
            // A null reply stands for a peer that never answers, so the call can end only through
            // its time-out, which the fixture sets to 1.
            case Answer::Silence: return nullptr;
            // The request's own class sent back: a well-formed message, but not an
            // acknowledgement.
            case Answer::OtherClass: return std::make_unique<Common::RemoteIndexingCmd>();
            default: break;
            }
            auto ack = std::make_unique<Common::Ack>();
            // For AckWithoutCode the field stays unset, which is a different message from one that
            // carries 0.
            if (a != Answer::AckWithoutCode) ack->setint64(1, codeOf(a));
            ack->setstring(2, a == Answer::Ack0 ? "" : "no such job");
            return ack;
        });
    }

    int list(long long job = kJob, std::string folder = "/out/", std::string name = "list.txt",
             std::string server = "", char* first = nullptr, char* second = nullptr) {
        // An empty server name is replaced by the simulated peer's, so this helper cannot be used
        // to test a missing one.
        if (server == "") server = mountd.machine();
        return apiGetBackedUpItemsByJob(job, folder, name, "full_file_name,file_size", server, kDomain, 0x480, 17,
                                        "t1", first, second, "t2", "t3", "t4");
    }

    ryconfig::ScopedValue timeout;
    std::atomic<Answer> answer{Answer::Ack0};   // read by the peer's session threads, so kept until they end
    sim::StoredProcedures procedures;
    sim::FakeMountd mountd;
    rylog::Capture capture;
};

TEST_F(ListingV1, CommandCarriesEveryArgumentAndTheAckDecides) {
    ASSERT_EQ(list(), 0);
    auto sent = mountd.requests(Common::RemoteIndexingCmd::Tag);
    // Fatal, because sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    const KZMessageBase& c = sent[0];
    EXPECT_EQ(c.getstring(1), "getBackupList");
    EXPECT_EQ(c.getint64(9), kDomain);
    EXPECT_EQ(c.getint64(10), kJob);
    EXPECT_EQ(c.getstring(11), "/out");   // one trailing delimiter removed
    EXPECT_EQ(c.getstring(15), "list.txt");
    EXPECT_EQ(c.getstring(19), "full_file_name,file_size");
    EXPECT_EQ(c.getint64(23), 0x480);
    EXPECT_EQ(c.getint64(24), 17);
    // Compared with the peer's host name, not with the server text that was passed to the call.
    EXPECT_EQ(c.getstring(25), mountd.server().hostName());
    // The four texts differ, so two of them swapped on the way would be noticed.
    EXPECT_EQ(c.getstring(29), "t1");
    EXPECT_EQ(c.getstring(33), "t2");
    EXPECT_EQ(c.getstring(37), "t3");
    EXPECT_EQ(c.getstring(41), "t4");
    EXPECT_TRUE(capture.contains("Finished successfully"));
}

// An acknowledgement without a code is the media server's success; every other code, one that
// only a 32-bit unsigned reader sees as such, one past 32 bits, and any other answer fail.
TEST_F(ListingV1, AnswersOtherThanAckZeroFail) {
    for (Answer a : {Answer::Ack5, Answer::AckUnsigned, Answer::AckPast32Bits, Answer::Silence, Answer::OtherClass}) {
        answer = a;
        // Cleared in every round, so the check after the loop sees only the log of the last one,
        // the reply of another class.
        capture.clear();
        EXPECT_EQ(list(), -1) << int(a);
    }
    EXPECT_TRUE(capture.contains("ERROR - receiveObject() failed."));
    answer = Answer::AckWithoutCode;
    EXPECT_EQ(list(), 0);
}

// The time-out in milliseconds does not fit in 32 bits: the wait still lasts for the reply.
TEST_F(ListingV1, ATimeOutBeyondThirtyTwoBitsOfMillisecondsStillWaits) {
    // 2147484 seconds are 2147484000 milliseconds, 353 more than a signed 32-bit number holds.
    // This value takes the place of the fixture's 1 until the end of the test.
    ryconfig::ScopedValue longest("~Ryd", "nGETBBACKEDUPITEMSBYJOBTIMEOUT", "2147484");
    // The reply is held back a little, so a wait that ended at once would fail the call.
    mountd.setReplyDelays(100, 100);
    EXPECT_EQ(list(), 0);
    EXPECT_TRUE(capture.contains("timeout overridden by registry to 2147484 seconds"));
}

// Each row leaves out one argument and names the message expected for it. The server column only
// says whether a name is given: for "x" the real peer is used.
TEST_F(ListingV1, ArgumentChecksComeBeforeAnySend) {
    struct Case {
        long long job;
        const char* folder;
        const char* name;
        const char* server;
        const char* logged;
    } cases[] = {
        {0, "/out", "f", "x", "JobId was not specified"},
        {kJob, "/out", "", "x", "FileName was not specified"},
        {kJob, "", "f", "x", "Destination Folder was not specified"},
        {kJob, "/out", "f", "", "SN's Mangled name was not specified"},
    };
    for (const Case& c : cases) {
        capture.clear();
        std::string server = c.server;
        // Calls the library directly for the empty server, since list() would put the peer's name
        // in its place.
        int rc = server.empty() ? apiGetBackedUpItemsByJob(c.job, c.folder, c.name, "", "", kDomain, 0, 0, "", nullptr,
                                                           nullptr, "", "", "")
                                : list(c.job, c.folder, c.name, mountd.machine());
        EXPECT_EQ(rc, -1) << c.logged;
        EXPECT_TRUE(capture.contains(c.logged)) << c.logged;
    }
    // Taken after all four rows: a request sent before its arguments were checked would be counted
    // here.
    EXPECT_EQ(mountd.requestCount(Common::RemoteIndexingCmd::Tag), 0u);
    // A name that belongs to no known machine is not empty, but the call fails all the same.
    EXPECT_EQ(list(kJob, "/out", "f", "nosuchclient"), -1);
}

// Both kinds of delimiter are covered: "/out//" keeps one of its two slashes, and a Windows path
// loses its final backslash.
TEST_F(ListingV1, OnlyOneTrailingDelimiterIsRemoved) {
    ASSERT_EQ(list(kJob, "/out//"), 0);
    ASSERT_EQ(list(kJob, "C:\\out\\"), 0);
    auto sent = mountd.requests(Common::RemoteIndexingCmd::Tag);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].getstring(11), "/out/");
    EXPECT_EQ(sent[1].getstring(11), "C:\\out");
}

TEST_F(ListingV1, ImpersonationTextsNeverReachTheLog) {
    // Writable arrays, because the parameters are plain char pointers and cannot take string
    // literals.
    char user[] = "svc-user";
    char secret[] = "s3cr3t-pw";
    ASSERT_EQ(list(kJob, "/out", "list.txt", "", user, secret), 0);
    // Searches for the beginning of the secret, not the whole, so a shortened copy in the log
    // would be found too.
    for (const auto& record : capture.records()) {
        EXPECT_EQ(record.text.find("s3cr3t"), std::string::npos) << record.text;
        EXPECT_EQ(record.text.find("svc-user"), std::string::npos) << record.text;
    }
}

// The media server puts the listing it made to the calling machine while it answers: the file
// lands in the destination folder, and one aimed anywhere else is refused.
TEST_F(ListingV1, TheListingThePeerPutsLandsInTheDestinationFolderOnly) {
    idxtest::TempDir source, destination, elsewhere;
    idxtest::writeFile(source.file("made.txt"), "\"/a\",12\n");
    std::string aimedAt = destination.path();
    // Both services offer the same file under the same name. They differ only in the folder aimed
    // at, so that alone explains the different outcomes.
    mountd.addPrivateService("listing", {source.file("made.txt"), "list.txt", destination.path()});
    mountd.addPrivateService("astray", {source.file("made.txt"), "list.txt", elsewhere.path()});
    // Atomic because the handler reads it on the peer's threads while the test sets it.
    std::atomic<bool> astray{false};
    mountd.onRequest(Common::RemoteIndexingCmd::Tag, [&](const KZMessageBase& request) -> std::unique_ptr<KZMessageBase> {
        const long long threadId = request.getint64(1, 1, Common::BaseMsg::Tag, 0);
        const std::string service = astray ? "astray" : "listing";
        Common::AttachToMe attach;
        Common::ReceiveFileReady ready;
        // Attach goes out before the ready notice, and both before the acknowledgement is
        // returned, so they reach the caller while its call is still waiting. Both carry the
        // thread id taken from the request.
        for (KZMessageBase* control : {static_cast<KZMessageBase*>(&attach), static_cast<KZMessageBase*>(&ready)}) {
            control->setstring(1, service);
            control->setint64(5, threadId);
            mountd.push(*control);
        }
        auto ack = std::make_unique<Common::Ack>();
        ack->setint64(1, 0);
        return ack;
    });
    ASSERT_EQ(list(kJob, destination.path() + "/"), 0);
    // The outcome of the transfer is reported apart from the call's return code, so it has to be
    // waited for.
    ASSERT_TRUE(mountd.waitFileOutcomes(1));
    EXPECT_EQ(mountd.fileOutcomes()[0], "accepted");
    EXPECT_EQ(idxtest::readFile(destination.file("list.txt")), "\"/a\",12\n");

    astray = true;
    // The call still returns 0, because the acknowledgement says success. The refusal shows only
    // in the outcome of the transfer and in the missing file.
    ASSERT_EQ(list(kJob, destination.path()), 0);
    ASSERT_TRUE(mountd.waitFileOutcomes(2));
    // rfind() with position 0 matches only at the start, so any reason may follow the word.
    EXPECT_EQ(mountd.fileOutcomes()[1].rfind("refused", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(elsewhere.file("list.txt")));
}

TEST_F(ListingV1, ShortAndCharacterForms) {
    // The short form has no parameter for a server and fails.
    EXPECT_EQ(apiGetBackedUpItemsByJob(kJob, "/out", "f", kDomain), -1);
    std::string server = mountd.machine();
    EXPECT_EQ(apiGetBackedUpItemsByJob_C(kJob, "/out", "f", "file_size", server.c_str(), kDomain, 0, 0, "", nullptr,
                                         nullptr, "", ""),
              0);
    const char* texts[7] = {"/out", "f", "file_size", server.c_str(), "", "", ""};
    // Nulls one text at a time: 0 to 3 are folder, name, tokens and server, 4 to 6 the later
    // texts. The two impersonation pointers are left out because the successful call above passes
    // them as null.
    for (int nulled = 0; nulled < 7; ++nulled) {
        const char* t[7];
        for (int i = 0; i < 7; ++i) t[i] = i == nulled ? nullptr : texts[i];
        EXPECT_EQ(apiGetBackedUpItemsByJob_C(kJob, t[0], t[1], t[2], t[3], kDomain, 0, 0, t[4], nullptr, nullptr, t[5],
                                             t[6]),
                  -1)
            << nulled;
    }
    // The one request is that of the successful call, so neither the short form nor a null text
    // got as far as the peer.
    EXPECT_EQ(mountd.requestCount(Common::RemoteIndexingCmd::Tag), 1u);
}

} // namespace
