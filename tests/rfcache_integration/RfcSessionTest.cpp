// Initialize, the init exchange, the cleanup request, the service-pack and archive-file
// checks of the remote file cache client, against the simulated media server and central
// server.
#include "RfcFixture.h"

#include "config/ConfigStore.h"

#include <memory>

using namespace rfctest;

namespace {

// The class adds nothing to RfcTest. No client is initialised up front, so a test here can choose
// its own Initialize arguments or leave the client uninitialised.
class RfcSession : public RfcTest {};

// One row gives what the caller asks for (mode, carryOver), what the central server answers
// (earlierAfile) and what must then be seen on the wire. When connects is false, sentMode and
// paramsCarried are not looked at.
struct ModeCase {
    const char* label;
    Indexing::RFCOpenMode mode;
    bool carryOver;
    // Passed to details() as the central server's answer about the earlier job. 0 stands for no
    // earlier archive file; a non-zero value must reappear in field 1 of the object in init
    // parameter 2, provided the parameters are carried.
    uint32_t earlierAfile;
    bool connects;             // the init request reached the service
    int64_t sentMode;          // its open mode
    int64_t detailsJob;        // details request field 10
    bool paramsCarried;        // init parameters beyond field 10
};

// Runs Initialize once per row and compares the details request and the init request with the
// table. With carry-over, mode 108 turns into 102 when the central server reports an earlier
// archive file (7) and into 101 when it reports none (0). Mode 102 with nothing to carry over
// sends no init request at all, yet still succeeds.
TEST_F(RfcSession, OpenModesDecideCarryOverAndWhatTheInitRequestCarries) {
    const ModeCase cases[] = {
        {"108 without earlier files", Indexing::RFCOpenMode_WriteCarryOver, true, 0, true, 101, 40, false},
        {"108 with earlier files", Indexing::RFCOpenMode_WriteCarryOver, true, 7, true, 102, 40, true},
        {"102 carry-over, nothing earlier", Indexing::RFCOpenMode_WriteWithInitParams, true, 0, false, 0, 40, false},
        {"102 plain", Indexing::RFCOpenMode_WriteWithInitParams, false, 0, true, 102, 57, true},
        {"101 plain", Indexing::RFCOpenMode_Write, false, 7, true, 101, 57, false},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.label);
        sim::StoredProcedures sp;
        // A fresh recorder for each row, so that at(0) further down is the details request of this
        // row and not of an earlier one.
        sp.answer(App::Tag_GetRFCDetailsReq, details(c.earlierAfile));
        // The simulated media server lives through all rows and keeps their requests, so a row can
        // be judged only by how much the count grows.
        size_t initsBefore = server.requests(Indexing::Tag_RFCInitReq).size();
        RyRemoteFileCacheClient client;
        Indexing::RFCInitParams params;
        if (c.carryOver) {
            params.setint64(1, 1);
            KZMessageBase earlier(30, 2323);
            earlier.setint64(3, kDomain);
            earlier.setint64(4, 40);
            params.setobject(2, &earlier);
        }
        params.setint64(10, 3);
        COzError err = client.Initialize("ignored", kGuid, kDomain, kJob, Indexing::RFCServerType_IndexCache, c.mode, params);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        KZMessageBase asked = sp.requests(App::Tag_GetRFCDetailsReq).at(0);
        // With carry-over the details are asked for the earlier job, 40, taken from field 4 of
        // parameter 2, and field 19 names the current job. Without it the current job, 57, goes
        // into field 10 and field 19 stays 0.
        EXPECT_EQ(asked.getint64(10), c.detailsJob);
        EXPECT_EQ(asked.getint64(17), c.carryOver ? 1 : 0);
        EXPECT_EQ(asked.getint64(19), c.carryOver ? int64_t(kJob) : 0);
        EXPECT_EQ(asked.getint64(20), 1);
        EXPECT_EQ(asked.getint64(22), 3);
        std::vector<KZMessageBase> inits = server.requests(Indexing::Tag_RFCInitReq);
        // This has to be an ASSERT: inits.back() below is this row's request only if exactly one
        // was added. A row that does not connect leaves the loop body before that point.
        ASSERT_EQ(inits.size() - initsBefore, c.connects ? 1u : 0u);
        if (!c.connects) {
            // Carry-over of nothing: success, but the client is not initialised.
            std::list<std::string> failed;
            EXPECT_EQ(errorText(client.UploadFiles({}, failed, "")), "Initialization not done");
            continue;
        }
        const KZMessageBase& init = inits.back();
        EXPECT_EQ(init.getint64(2), c.sentMode);
        EXPECT_EQ(init.getint64(3), int64_t(kJob));
        EXPECT_EQ(init.getstring(4), kGuid);
        EXPECT_EQ(init.getint64(13), 9);
        EXPECT_EQ(init.getint64(14), kDomain);
        EXPECT_EQ(init.getint64(16), 13);
        const KZMessageBase* sent = init.findobject(15);
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->getint64(10), 3);
        // Field 10 of the parameters travels in both sent modes, but field 2 goes along only with
        // mode 102. In the "101 plain" row the server's 7 is therefore not passed on.
        EXPECT_EQ(sent->isset(2), c.paramsCarried);
        if (c.paramsCarried) {
            // The "102 plain" row passes here too: its caller never set field 2, yet the request
            // holds that object, with 0 in its field 1, and the carry-over flag reads 0.
            EXPECT_EQ(sent->getint64(1), c.carryOver ? 1 : 0);
            EXPECT_EQ(sent->findobject(2)->getint64(1), c.earlierAfile);
            // The caller's parameters now hold the central server's earlier archive file.
            ASSERT_NE(params.findobject(2), nullptr);
            EXPECT_EQ(params.findobject(2)->getint64(1), c.earlierAfile);
        }
        // The node name does not come from the first argument of Initialize, which is "ignored"
        // here.
        EXPECT_EQ(client.GetSpoolNodeName(), "rfcsn");
    }
}

// Each round opens a session with carry-over, loses it during a listing and lists again. The
// second listing has to attach by itself, and the init request it sends is compared with the first
// one.
TEST_F(RfcSession, ASessionAttachedAgainIsOpenedWithoutCarryingTheEarlierFilesOverAgain) {
    using Fault = sim::RemoteFileCacheServer::Fault;
    // The slow round sits out the whole reply wait, so the test needs the fast clock to finish in
    // reasonable time.
    useFastClock();
    server.setSlowSeconds(1000);  // well past the 300-second reply wait, however busy the machine
    procedures.answer(App::Tag_GetRFCDetailsReq, details(7));
    // The roads that end a session: a reply of another class, a reply too late, a closed session.
    for (Fault lost : {Fault::WrongClass, Fault::Slow, Fault::Drop}) {
        SCOPED_TRACE(int(lost));
        server.clearFaults();
        RyRemoteFileCacheClient client;
        Indexing::RFCInitParams params;
        params.setint64(1, 1);
        KZMessageBase earlier(30, 2323);
        earlier.setint64(3, kDomain);
        earlier.setint64(4, 40);
        params.setobject(2, &earlier);
        ASSERT_FALSE(client.Initialize("", kGuid, kDomain, kJob, Indexing::RFCServerType_IndexCache,
                                       Indexing::RFCOpenMode_WriteWithInitParams, params).IsError());
        KZMessageBase first = server.requests(Indexing::Tag_RFCInitReq).back();
        // Makes sure that the first opening really asked for carry-over (flag 1, archive file 7).
        // Otherwise the cleared flag checked at the end of the round would prove nothing.
        ASSERT_EQ(first.findobject(15)->getint64(1), 1);
        ASSERT_EQ(first.findobject(15)->findobject(2)->getint64(1), 7);
        server.setFault(Indexing::Tag_RFCListReq, lost);
        std::list<std::string> names;
        // The call that loses the session reports the error to its caller. Attaching again is left
        // to the next call.
        EXPECT_TRUE(client.ListAllFiles(names, "").IsError());
        // The fault has to go before the second listing, which would otherwise run into it as
        // well.
        server.clearFaults();
        // Counted after the failed listing, so that inits + 1 pins the new init request to the
        // second listing and rules out a second attempt.
        size_t inits = server.requests(Indexing::Tag_RFCInitReq).size();
        EXPECT_FALSE(client.ListAllFiles(names, "").IsError());
        std::vector<KZMessageBase> sent = server.requests(Indexing::Tag_RFCInitReq);
        ASSERT_EQ(sent.size(), inits + 1);
        // The same opening, in the same mode, but the earlier job's files are not asked for
        // again: only the carry-over flag is cleared, the earlier job's reference stays.
        const KZMessageBase& again = sent.back();
        EXPECT_EQ(again.getint64(2), 102);
        EXPECT_EQ(again.getint64(3), int64_t(kJob));
        const KZMessageBase* carried = again.findobject(15);
        ASSERT_NE(carried, nullptr);
        EXPECT_EQ(carried->getint64(1), 0);
        ASSERT_NE(carried->findobject(2), nullptr);
        EXPECT_EQ(carried->findobject(2)->getint64(1), 7);
    }
}

// Offers the same forced name in parameter 5 to both modes. Read-only follows it to the second
// server; the write mode ignores it and goes to the usual one.
TEST_F(RfcSession, ForcedMediaServerNameOnlyInReadOnlyMode) {
    // Declared ahead of the server that works in this folder, because locals are destroyed in
    // reverse order and the folder has to outlast its user.
    idxtest::TempDir otherStore;
    sim::PeerServer other("forcedsn");
    sim::RemoteFileCacheServer otherServer(other, otherStore.path());
    procedures.answer(App::Tag_GetRFCDetailsReq, details());
    for (Indexing::RFCOpenMode mode : {Indexing::RFCOpenMode_ReadOnly, Indexing::RFCOpenMode_WriteWithInitParams}) {
        RyRemoteFileCacheClient client;
        Indexing::RFCInitParams params;
        params.setstring(5, other.mangledName());
        ASSERT_FALSE(client.Initialize("", kGuid, kDomain, kJob, Indexing::RFCServerType_IndexCache, mode, params).IsError());
        EXPECT_EQ(client.GetSpoolNodeName(), mode == Indexing::RFCOpenMode_ReadOnly ? "forcedsn" : "rfcsn");
    }
    // One init request on each server shows that the sessions really went to different places, not
    // just that the reported names differ.
    EXPECT_EQ(otherServer.requests(Indexing::Tag_RFCInitReq).size(), 1u);
    EXPECT_EQ(server.requests(Indexing::Tag_RFCInitReq).size(), 1u);
}

// Job 0 can be resolved from domain and GUID together, so a job of 0 with either of them missing
// is refused locally. A job number alone is enough, since the details reply then supplies the
// domain and the GUID.
TEST_F(RfcSession, MissingIdentityFailsAndTheCentralServerFillsTheRest) {
    procedures.answer(App::Tag_GetRFCDetailsReq, details());
    Indexing::RFCInitParams params;
    struct Case {
        uint32_t domain;
        const char* guid;
        const char* error;
    } cases[] = {{0, kGuid, "Error: OrbGrid Id is zero!"}, {kDomain, "", "Error: AppGUID is empty!"}};
    for (const Case& c : cases) {
        RyRemoteFileCacheClient client;
        COzError err = client.Initialize("", c.guid, c.domain, 0, Indexing::RFCServerType_IndexCache,
                                         Indexing::RFCOpenMode_WriteWithInitParams, params);
        EXPECT_EQ(errorText(err), c.error);
        EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
    }
    EXPECT_EQ(procedures.count(App::Tag_GetRFCDetailsReq), 0u);   // refused before any request

    // Job 0 with a domain and a GUID: the central server names the job; an empty GUID takes its.
    RyRemoteFileCacheClient client;
    // The mirror image of the refused cases: domain 0 and an empty GUID are accepted because job
    // 57 is given. The init request must carry the values from the details reply.
    ASSERT_FALSE(client.Initialize("", "", 0, 57, Indexing::RFCServerType_IndexCache, Indexing::RFCOpenMode_WriteWithInitParams,
                                   params).IsError());
    KZMessageBase init = server.requests(Indexing::Tag_RFCInitReq).back();
    EXPECT_EQ(init.getstring(4), "guid-from-hq");
    EXPECT_EQ(init.getint64(14), kDomain);
    RyRemoteFileCacheClient second;
    ASSERT_FALSE(second.Initialize("", kGuid, kDomain, 0, Indexing::RFCServerType_IndexCache,
                                   Indexing::RFCOpenMode_WriteWithInitParams, params).IsError());
    EXPECT_EQ(server.requests(Indexing::Tag_RFCInitReq).back().getint64(3), int64_t(kJob));
    // A client takes one successful Initialize. Even a repeat with the same identity is refused,
    // and the message names the domain, GUID and job the client is already bound to.
    EXPECT_EQ(errorText(second.Initialize("", kGuid, kDomain, kJob, Indexing::RFCServerType_IndexCache,
                                          Indexing::RFCOpenMode_WriteWithInitParams, params)),
              "Error: Client already initialized for orbGridId:[2] appGUID:[abc] jobId:[57]");
}

// The folder key is read from the error text, so the listing is made to fail on purpose. Domain 2,
// GUID abc and job 57 give "2/abc/57/", with the closing slash.
TEST_F(RfcSession, JobFolderKeyNamesDomainGuidAndJob) {
    procedures.answer(App::Tag_GetRFCDetailsReq, details());
    RyRemoteFileCacheClient client;
    ASSERT_FALSE(initialize(client).IsError());
    server.setFault(Indexing::Tag_RFCListReq, sim::RemoteFileCacheServer::Fault::Refuse);
    std::list<std::string> names;
    EXPECT_EQ(errorText(client.ListAllFiles(names, "")),
              "Error Code: RFCTransferRespType_Failure received for folder [2/abc/57/] with Reason:[list refused by "
              "the script]");
}

// Covers the two levels at which the details request can fail: the runner (a non-zero result, or
// output that does not parse) and the reply itself (an error object in field 25).
TEST_F(RfcSession, DetailsErrorsFromTheStoredProcedure) {
    App::GetRFCDetailsResp failing = details();
    App::GenericResp error;
    error.setint64(1, 5);
    error.setstring(2, "no such job");
    failing.setobject(25, &error);
    App::GetRFCDetailsResp clean = details();
    // Only the code changes and the text "no such job" stays, so the second row shows that the
    // code decides about failure, not the presence of the object or its text.
    error.setint64(1, 0);
    clean.setobject(25, &error);
    struct Case {
        const char* label;
        int result;
        std::string output;
        const char* error;   // "" = success
    } cases[] = {
        {"error object", 0, "", "Stored procedure failed due to error: [no such job]"},
        {"error object with code 0", 0, "", ""},
        {"runner fails", 3, "<oops/>", "Failed to execute stored procedure. outXml=[<oops/>]"},
        {"output not XML", 0, "not xml", "Failed to unserialize xml message."},
    };
    // The first two outputs are produced by serializing the replies into the table, so these
    // indexes depend on the order of the rows. Keep both error object rows at the front.
    failing.serialize(cases[0].output);
    clean.serialize(cases[1].output);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        procedures.answerRaw(App::Tag_GetRFCDetailsReq, c.result, c.output);
        RyRemoteFileCacheClient client;
        EXPECT_EQ(errorText(initialize(client)), c.error);
    }
}

// A refusal and a reply of the wrong class make Initialize fail, while Fault::NoReply still counts
// as a successful opening.
TEST_F(RfcSession, InitReplyTypes) {
    using Fault = sim::RemoteFileCacheServer::Fault;
    procedures.answer(App::Tag_GetRFCDetailsReq, details());
    struct Case {
        Fault fault;
        const char* error;
    } cases[] = {
        {Fault::None, ""},
        {Fault::NoReply, ""},
        {Fault::Refuse, "Error Code: RFCTransferRespType_Failure received. Error:[init refused by the script]"},
        {Fault::WrongClass, "Received incorrect response message"},
    };
    for (const Case& c : cases) {
        server.setFault(Indexing::Tag_RFCInitReq, c.fault);
        RyRemoteFileCacheClient client;
        std::string text = errorText(initialize(client));
        // Compares only the beginning, because the wrong-class text continues after the part given
        // in the table.
        EXPECT_EQ(text.substr(0, std::string(c.error).size()), c.error) << text;
        // An empty prefix matches any text, so without this line the two success rows would pass
        // even if Initialize returned an error.
        EXPECT_EQ(text.empty(), std::string(c.error).empty()) << text;
    }
}

// Both rounds fail to connect in the same way and differ only in field 27 of the details reply.
// That field decides whether the client sends the removal request after the failure.
TEST_F(RfcSession, FailedConnectRemovesTheMediaServerChoiceOnlyWhenAsked) {
    App::GenericResp removed;
    removed.setint64(1, 0);
    procedures.answer(App::Tag_DeleteJMJobOptionsReq, removed);
    for (bool drop : {false, true}) {
        App::GetRFCDetailsResp r = details();
        r.setstring(8, "ghostsn");   // no such media server: nothing listens on port 1
        r.setint64(16, 1);
        r.setint64(17, 1);
        r.setint64(27, drop ? 1 : 0);
        procedures.answer(App::Tag_GetRFCDetailsReq, r);
        RyRemoteFileCacheClient client;
        std::string text = errorText(initialize(client));
        EXPECT_EQ(text.rfind("Failed to submit task to RYD to lock the server [", 0), 0u) << text;
    }
    // Holds the requests of both rounds together, so a size of 1 means that one of the two
    // failures led to a removal and the other did not.
    std::vector<KZMessageBase> removals = procedures.requests(App::Tag_DeleteJMJobOptionsReq);
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].getint64(1), kDomain);
    EXPECT_EQ(removals[0].getint64(2), int64_t(kJob));
    EXPECT_EQ(*removals[0].getint64list(4, false), (std::vector<int64_t>{85, 82}));
}

// Cleanup needs no Initialize: the caller passes the server name directly. The client sits in a
// unique_ptr so that the test can destroy it halfway and thereby close the session.
TEST_F(RfcSession, CleanupSendsMode105AndReadsNoReply) {
    auto client = std::make_unique<RyRemoteFileCacheClient>();   // never initialised
    ASSERT_FALSE(client->InitiateCleanup(Indexing::RFCServerType_IndexCache, peer.mangledName(), true).IsError());
    EXPECT_EQ(client->GetSpoolNodeName(), "");
    client.reset();                           // closes the session: the service's loop ends
    // InitiateCleanup does not wait for an answer, so the request may still be on its way when it
    // returns. Waiting for both sessions to end comes first, or the look at the recorded requests
    // below would be a race.
    ASSERT_TRUE(peer.waitSessionsEnded(2));   // the launch and the service's session
    std::vector<KZMessageBase> inits = server.requests(Indexing::Tag_RFCInitReq);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].getint64(2), 105);
    EXPECT_EQ(inits[0].getint64(1), 101);
    EXPECT_EQ(inits[0].getint64(19), 1);
}

// The check passes if the remote pack is at least the local one: 29 against 30 is fine, 31 against
// 30 is not. Equal packs pass at 30 but not at 0, so 0 never counts as compatible here.
TEST_F(RfcSession, ServicePackOfTheMediaServerMustNotBeOlder) {
    procedures.answer(App::Tag_GetRFCDetailsReq, details());
    struct Case {
        int local, remote;
        bool passes;
    } cases[] = {{30, 30, true}, {29, 30, true}, {31, 30, false}, {0, 0, false}};
    for (const Case& c : cases) {
        // Packs both numbers into one trace label: local 29 and remote 30 show up as 2930.
        SCOPED_TRACE(c.local * 100 + c.remote);
        ryconfig::ScopedValue local("Base", "nServicePack", c.local);
        peer.setServicePack(uint32_t(c.remote));
        RyRemoteFileCacheClient client;
        ASSERT_FALSE(initialize(client).IsError());
        COzError err = client.IsServicePackCompatible();
        EXPECT_EQ(err.IsError(), !c.passes);
        if (err.IsError()) {
            EXPECT_EQ(err.details()->kind, FXErrorKind::Int);
            EXPECT_EQ(FXErrorUtil::GetErrNo(err), -1);
            // Upload refuses on the same grounds, keeping the check's value.
            std::list<std::string> failed;
            COzError upload = client.UploadFiles({}, failed, "");
            EXPECT_EQ(errorText(upload).rfind("Failed during service pack check - [", 0), 0u);
            EXPECT_EQ(FXErrorUtil::GetErrNo(upload), -1);
        }
    }
}

// AFileExistsForJob works on a client that was never initialised and needs only the details
// request. An error object in field 25 does not stop it, though Initialize fails on one with a
// non-zero code.
TEST_F(RfcSession, ArchiveFileCheckReadsOnlyTheArchiveFileId) {
    RyRemoteFileCacheClient client;
    App::GetRFCDetailsResp r = details();
    r.setint64(2, 812);
    App::GenericResp error;
    error.setint64(1, 4);
    r.setobject(25, &error);   // not examined by this check
    procedures.answer(App::Tag_GetRFCDetailsReq, r);
    // Starts as false, so the true expected below must have been written by the call.
    bool exists = false;
    ASSERT_FALSE(client.AFileExistsForJob(41, exists).IsError());
    EXPECT_TRUE(exists);
    KZMessageBase asked = procedures.requests(App::Tag_GetRFCDetailsReq).back();
    EXPECT_EQ(asked.getint64(10), 41);
    EXPECT_EQ(asked.getstring(13), "RFC_AFILE");
    // Output that does not parse is reported as an error and not as "no archive file", with a
    // longer text than Initialize gives for the same failure.
    procedures.answerRaw(App::Tag_GetRFCDetailsReq, 0, "garbage");
    EXPECT_EQ(errorText(client.AFileExistsForJob(41, exists)),
              "Failed to unserialize xml message. Possibly Remote File Cache Server not configured on specified Index "
              "Server");
}

} // namespace
