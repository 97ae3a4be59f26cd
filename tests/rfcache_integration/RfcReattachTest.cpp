// The one re-attach of a call after the session was dropped: the upload's version check goes
// through it too, and a re-attach that fails at any step leaves no session in use, fails the
// call's other names at once, and lets the next call attach again.
#include "RfcFixture.h"

#include "log/RyLogBackend.h"

#include <filesystem>

namespace fs = std::filesystem;
using namespace rfctest;
using Fault = sim::RemoteFileCacheServer::Fault;

namespace {

class RfcReattach : public RfcTest {
protected:
    void SetUp() override {
        procedures.answer(App::Tag_GetRFCDetailsReq, details());
        ASSERT_FALSE(initialize(client).IsError());
        for (const char* name : {"a", "b", "c"}) {
            fs::create_directories(jobFolder());
            idxtest::writeFile(jobFolder() + "/" + name, name);
        }
    }
    std::string jobFolder() const { return server.folderOf(kDomain, kGuid, kJob); }
    // A listing answered with another class: the session is dropped.
    void dropSession() {
        server.setFault(Indexing::Tag_RFCListReq, Fault::WrongClass);
        std::list<std::string> names;
        ASSERT_TRUE(client.ListAllFiles(names, "").IsError());
        server.clearFaults();
    }
    size_t inits() const { return server.requests(Indexing::Tag_RFCInitReq).size(); }
    size_t sent(uint32_t tag) const { return server.requests(tag).size(); }

    RyRemoteFileCacheClient client;
};

TEST_F(RfcReattach, AnUploadAfterADropAttachesOnceAndUploads) {
    dropSession();
    const size_t before = inits();
    std::string file = local.file("up.txt");
    idxtest::writeFile(file, "uploaded after the drop");
    std::list<std::string> failed;
    COzError err = client.UploadFiles({RyRemoteFileCacheClient::RFCFile(file, false, false)}, failed, "");
    EXPECT_FALSE(err.IsError()) << errorText(err);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(inits(), before + 1);
    EXPECT_EQ(idxtest::readFile(jobFolder() + "/up.txt"), "uploaded after the drop");
}

TEST_F(RfcReattach, AFailedReattachFailsTheCallsOtherNamesAndTheNextCallAttachesAgain) {
    useFastClock();
    server.setSlowSeconds(1000);   // well past the init reply's wait
    // The steps at which a re-attach can fail after the launch: the init refused, answered
    // with another class, dropped, or answered too late.
    for (Fault refusal : {Fault::Refuse, Fault::WrongClass, Fault::Drop, Fault::Slow}) {
        SCOPED_TRACE(int(refusal));
        dropSession();
        server.setFault(Indexing::Tag_RFCInitReq, refusal);
        const size_t initsBefore = inits();
        const size_t downloadsBefore = sent(Indexing::Tag_RFCDownloadReq);
        idxtest::TempDir target;
        std::list<std::string> failed;
        rylog::Capture log;
        EXPECT_EQ(errorText(client.DownloadFiles({"a", "b"}, target.path(), failed, "")),
                  "Error: Downloading [2/2] files failed");
        EXPECT_EQ(failed, (std::list<std::string>{"a", "b"}));
        EXPECT_EQ(inits(), initsBefore + 1) << "one re-attach for the call";
        EXPECT_EQ(sent(Indexing::Tag_RFCDownloadReq), downloadsBefore) << "nothing went on a session never opened";
        EXPECT_TRUE(log.contains("Caught error for file [b]: [Session to [" + peer.mangledName() +
                                 "] could not be attached again"));
        // The next call, and an upload too, try once again and send nothing more.
        EXPECT_TRUE(client.DownloadFiles({"c"}, target.path(), failed, "").IsError());
        EXPECT_EQ(inits(), initsBefore + 2);
        std::string file = local.file("up.txt");
        idxtest::writeFile(file, "x");
        EXPECT_TRUE(client.UploadFiles({RyRemoteFileCacheClient::RFCFile(file, false, false)}, failed, "").IsError());
        EXPECT_EQ(inits(), initsBefore + 3);
        EXPECT_EQ(sent(Indexing::Tag_RFCDownloadReq), downloadsBefore);
        EXPECT_EQ(sent(Indexing::Tag_RFCUploadReq), 0u);
        // Once the service opens the job again, the next call is served.
        server.clearFaults();
        ASSERT_FALSE(client.DownloadFiles({"c"}, target.path(), failed, "").IsError());
        EXPECT_EQ(inits(), initsBefore + 4);
        EXPECT_EQ(idxtest::readFile(target.file("c")), "c");
    }
}

} // namespace
