// Upload with compression, listing, download and backup through the remote file cache client
// against the simulated service: files arrive byte-identical, one failing file never stops the
// others, and the ".rfczip" temporaries never outlive the call.
#include "RfcFixture.h"

#include "codecs/C7zip.h"
#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"
#include "sim/SilentListener.h"

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using namespace rfctest;
using Fault = sim::RemoteFileCacheServer::Fault;

namespace {

// Collects files at any depth as paths relative to the folder, such as "meta/a.txt". Directories
// are skipped, so an empty one goes unnoticed. The folder itself must exist, because the iterator
// throws otherwise. A set makes the comparison independent of the order on disk.
std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (!e.is_directory()) names.insert(fs::relative(e.path(), folder).string());
    return names;
}

// Builds repetitive lines of 25 characters and cuts the result to exactly n. The letter at the end
// of a line moves on with the size reached: seed 3 starts with 'd' (3 + 0/24), followed by 'e' (3
// + 25/24 = 4). Such text compresses well, which the size check in the round-trip test relies on.
std::string textOfSize(size_t n, char seed) {
    std::string s;
    while (s.size() < n) s += std::string("line of index metadata ") + char('a' + (seed + s.size() / 24) % 26) + "\n";
    return s.substr(0, n);
}

// Gives its tests a client that is already initialised, along with helpers to reach the job's
// folder on the simulated service.
class RfcTransfer : public RfcTest {
protected:
    void SetUp() override {
        // The answer has to be in place before initialize, which asks for the details. If the
        // ASSERT below fails, the test body is not run.
        procedures.answer(App::Tag_GetRFCDetailsReq, details());
        ASSERT_FALSE(initialize(client).IsError());
    }
    std::string jobFolder(const std::string& sub = "") const { return server.folderOf(kDomain, kGuid, kJob, sub); }
    // Writes straight into the service's storage, past the client, so that download and listing
    // tests do not depend on a working upload. An existing folder is no error.
    void put(const std::string& sub, const std::string& name, const std::string& content) {
        fs::create_directories(jobFolder(sub));
        idxtest::writeFile(jobFolder(sub) + "/" + name, content);
    }

    RyRemoteFileCacheClient client;
};

// Sends three files, one of them compressed, and follows them through storage, listing and both
// kinds of download. Compression has to stay invisible to the caller: the ".rfczip" name is seen
// in the upload request and in the service's folder, but not in listings or target folders.
TEST_F(RfcTransfer, UploadListAndDownloadRoundTripWithOneFileCompressed) {
    std::map<std::string, std::string> content = {
        {"a.txt", "alpha"}, {"b.xml", "<b/>"}, {"x.bin", textOfSize(200000, 3)}};
    for (const auto& f : content) idxtest::writeFile(local.file(f.first), f.second);
    // Filled beforehand to show that a successful upload empties the list instead of adding to it.
    std::list<std::string> failed{"stale"};
    // The second member of an entry travels as field 15 of the upload request, and the third asks
    // for compression, which shows up as 1 in field 28.
    COzError err = client.UploadFiles({{local.file("a.txt"), true, false},
                                       {local.file("b.xml"), false, false},
                                       {local.file("x.bin"), true, true}},
                                      failed, "meta");
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_TRUE(failed.empty());
    // The caller's folder holds its three files and nothing else.
    EXPECT_EQ(filesIn(local.path()), (std::set<std::string>{"a.txt", "b.xml", "x.bin"}));

    std::vector<KZMessageBase> uploads = server.requests(Indexing::Tag_RFCUploadReq);
    // Requests are sent in the order of the entries, which the indexes below depend on.
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[2].getstring(16), "x.bin.rfczip");
    EXPECT_EQ(uploads[2].getint64(28), 1);
    EXPECT_EQ(uploads[0].getint64(28), 0);
    EXPECT_EQ(uploads[0].getint64(15), 1);
    EXPECT_EQ(uploads[1].getint64(15), 0);
    EXPECT_EQ(uploads[0].getstring(24), "meta");

    // The service holds x.bin.rfczip: a 7z archive that our reader restores.
    std::string archive = jobFolder("meta") + "/x.bin.rfczip";
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(idxtest::readFile(archive).substr(0, 6), std::string("7z\xBC\xAF\x27\x1C", 6));
    // For the 200000 bytes of x.bin the archive must stay below 20000, so a file merely stored
    // inside the archive would not pass.
    EXPECT_LT(fs::file_size(archive), content["x.bin"].size() / 10);
    idxtest::TempDir unpacked;
    C7zip reader("", C7zip::kFormat7z);
    ASSERT_FALSE(reader.Initialize().IsError());
    std::string into = unpacked.path();
    ASSERT_FALSE(reader.ExtractFilesFromArchive(archive, into).IsError());
    EXPECT_EQ(idxtest::readFile(unpacked.file("x.bin")), content["x.bin"]);

    std::list<std::string> names{"old"};
    ASSERT_FALSE(client.ListAllFiles(names, "meta").IsError());
    // The service stores "x.bin.rfczip", but the listing gives the plain name, so the result can
    // be handed to DownloadFiles as it is. The old entry is replaced.
    EXPECT_EQ(names, (std::list<std::string>{"a.txt", "b.xml", "x.bin"}));

    idxtest::TempDir target;
    ASSERT_FALSE(client.DownloadFiles(names, target.path(), failed, "meta").IsError());
    EXPECT_EQ(filesIn(target.path()), (std::set<std::string>{"a.txt", "b.xml", "x.bin"}));
    for (const auto& f : content) EXPECT_EQ(idxtest::readFile(target.file(f.first)), f.second) << f.first;

    // The job's top level lists subfolders' files as "sub/name"; they download into sub/.
    ASSERT_FALSE(client.ListAllFiles(names, "").IsError());
    EXPECT_EQ(names, (std::list<std::string>{"meta/a.txt", "meta/b.xml", "meta/x.bin"}));
    idxtest::TempDir whole;
    std::list<std::string> all;
    // Lists and downloads in one call. The "meta/" in front of the names becomes a subfolder of
    // the target.
    ASSERT_FALSE(client.DownloadAllFiles(whole.path(), all, failed, "").IsError());
    EXPECT_EQ(filesIn(whole.path()), (std::set<std::string>{"meta/a.txt", "meta/b.xml", "meta/x.bin"}));
    EXPECT_EQ(idxtest::readFile(whole.file("meta/x.bin")), content["x.bin"]);
    EXPECT_EQ(server.sessions(), 1u) << "one session from the initialisation to the last download";
}

// Of five entries three fail for different reasons, and the upload still goes through the whole
// list. The error gives the count, 3 of 5, and the failed list gives the names in the caller's
// order.
TEST_F(RfcTransfer, FailingFilesAreListedAndTheOthersStillGo) {
    idxtest::writeFile(local.file("one"), "1");
    idxtest::writeFile(local.file("three"), "3");
    idxtest::writeFile(local.file("four"), "4");
    // The caller already owns a file with the very name the compressed form of "four" gets, so
    // building the archive next to the source would overwrite it.
    idxtest::writeFile(local.file("four.rfczip"), "the caller's own file");
    // The fault matches the name as sent, which for a compressed file includes the suffix. "four"
    // alone would not describe this request.
    server.setFault(Indexing::Tag_RFCUploadReq, Fault::Refuse, "four.rfczip");
    std::list<std::string> failed;
    COzError err = client.UploadFiles({{local.file("one"), true, false},
                                       {local.file("two"), true, false},
                                       {local.file("three"), true, false},
                                       {local.path() + "/../" + fs::path(local.path()).filename().string() + "/one", true, true},
                                       {local.file("four"), true, true}},
                                      failed, "");
    EXPECT_EQ(errorText(err), "Error: Uploading [3/5] files failed");
    // A compressed file that failed is named by its ".rfczip" form.
    std::list<std::string> expected{local.file("two"),
                                    local.path() + "/../" + fs::path(local.path()).filename().string() + "/one",
                                    local.file("four.rfczip")};
    EXPECT_EQ(failed, expected);
    // "three" comes after a missing file and still arrives. Nothing with the suffix is left on the
    // service's side.
    EXPECT_EQ(filesIn(jobFolder()), (std::set<std::string>{"one", "three"}));
    // The temporary archive is gone and the caller's file of that name untouched.
    EXPECT_EQ(filesIn(local.path()), (std::set<std::string>{"one", "three", "four", "four.rfczip"}));
    EXPECT_EQ(idxtest::readFile(local.file("four.rfczip")), "the caller's own file");
}

// Compression is treated as optional: when it fails, the file goes out under its own name with
// field 28 at 0, and the call reports success.
TEST_F(RfcTransfer, CompressionFailureSendsTheFilePlain) {
    // Points the home directory at a folder that does not exist, which is what makes compression
    // fail here. ScopedValue limits the setting to this test.
    ryconfig::ScopedValue home("Base", "sHomeDirectory", local.file("no-such-home"));
    idxtest::writeFile(local.file("x.bin"), "plain after all");
    std::list<std::string> failed;
    ASSERT_FALSE(client.UploadFiles({{local.file("x.bin"), true, true}}, failed, "s").IsError());
    KZMessageBase upload = server.requests(Indexing::Tag_RFCUploadReq).back();
    EXPECT_EQ(upload.getint64(28), 0);
    EXPECT_EQ(upload.getstring(16), "x.bin");
    EXPECT_EQ(idxtest::readFile(jobFolder("s") + "/x.bin"), "plain after all");
}

// Pins the order of the checks. An uninitialised client is refused first, before the failed list
// is touched. Read-only mode and a nested subfolder are refused even for an empty list of files.
TEST_F(RfcTransfer, UploadRefusalsBeforeAnyFile) {
    std::list<std::string> failed{"kept"};
    RyRemoteFileCacheClient fresh;
    EXPECT_EQ(errorText(fresh.UploadFiles({}, failed, "")), "Initialization not done");
    EXPECT_EQ(failed, std::list<std::string>{"kept"});
    RyRemoteFileCacheClient reader;
    ASSERT_FALSE(initialize(reader, Indexing::RFCOpenMode_ReadOnly).IsError());
    EXPECT_EQ(errorText(reader.UploadFiles({}, failed, "")), "Upload restricted in Readonly");
    peer.setServicePack(0);   // the subfolder check comes before the service-pack check
    RyRemoteFileCacheClient nested;
    ASSERT_FALSE(initialize(nested).IsError());
    EXPECT_EQ(errorText(nested.UploadFiles({}, failed, "a/b")), "SubFolderName [a/b] has subfolders.");
    EXPECT_TRUE(failed.empty());
    // This client connected in SetUp, before the server's service pack was set to 0, and so still
    // passes the check. An empty list of files is then a success.
    EXPECT_FALSE(client.UploadFiles({}, failed, "").IsError());
    // The suffix is added after the existing extension, not in place of it.
    EXPECT_EQ(RyRemoteFileCacheClient::GetZipFilePath("/tmp/x.xml"), "/tmp/x.xml.rfczip");
}

// Without a subfolder argument, "a/b.xml" is split into folder "a" and name "b.xml", and the
// target path gets the same subfolder. With an argument the name is sent unsplit.
TEST_F(RfcTransfer, DownloadSplitsASubPathOnlyWithoutASubfolder) {
    put("a", "b.xml", "inner");
    idxtest::TempDir target;
    std::list<std::string> failed;
    ASSERT_FALSE(client.DownloadFiles({"a/b.xml"}, target.path(), failed, "").IsError());
    EXPECT_EQ(idxtest::readFile(target.file("a/b.xml")), "inner");
    KZMessageBase asked = server.requests(Indexing::Tag_RFCDownloadReq).back();
    EXPECT_EQ(asked.getstring(25), "b.xml");
    EXPECT_EQ(asked.getstring(29), "a");
    EXPECT_EQ(asked.getstring(17), target.file("a"));

    // Now "s" is the folder, so the service is asked for "a/b.xml" inside it, which does not
    // exist, and the download fails.
    EXPECT_TRUE(client.DownloadFiles({"a/b.xml"}, target.path(), failed, "s").IsError());
    asked = server.requests(Indexing::Tag_RFCDownloadReq).back();
    EXPECT_EQ(asked.getstring(25), "a/b.xml");
    EXPECT_EQ(asked.getstring(29), "s");
    EXPECT_EQ(asked.getstring(17), target.path());

    // A name with two slashes cannot be split into one folder and one file. It fails on the
    // client's side, so the number of requests must not change.
    size_t before = server.requests(Indexing::Tag_RFCDownloadReq).size();
    EXPECT_EQ(errorText(client.DownloadFiles({"a/b/c.xml"}, target.path(), failed, "")), "Error: Downloading [1/1] files failed");
    EXPECT_EQ(server.requests(Indexing::Tag_RFCDownloadReq).size(), before);
    EXPECT_EQ(failed, std::list<std::string>{"a/b/c.xml"});
    // Downloading nothing succeeds, and it also clears the name left over from the previous call.
    EXPECT_FALSE(client.DownloadFiles({}, target.path(), failed, "").IsError());
    EXPECT_TRUE(failed.empty());
}

// The fault hits the middle name, so "first" shows that earlier work is kept and "third" that the
// call carries on afterwards, even when the reply was of the wrong class.
TEST_F(RfcTransfer, DownloadFaultsFailOnlyTheirName) {
    useFastClock();
    put("", "first", "1");
    put("", "second", "2");
    put("", "third", "3");
    server.setSlowSeconds(1000);  // well past the 300-second reply wait, however busy the machine
    struct Case {
        Fault fault;
        bool arrives;
    } cases[] = {{Fault::Refuse, false}, {Fault::WrongClass, false}, {Fault::NoReply, true}, {Fault::WrongName, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.fault));
        server.clearFaults();
        server.setFault(Indexing::Tag_RFCDownloadReq, c.fault, "second");
        // A new folder for each row, since the files of the row before would hide one that did not
        // arrive.
        idxtest::TempDir target;
        std::list<std::string> failed;
        COzError err = client.DownloadFiles({"first", "second", "third"}, target.path(), failed, "");
        EXPECT_EQ(err.IsError(), !c.arrives);
        std::set<std::string> expected{"first", "third"};
        if (c.arrives) expected.insert("second");
        EXPECT_EQ(filesIn(target.path()), expected);
        if (!c.arrives) {
            EXPECT_EQ(errorText(err), "Error: Downloading [1/3] files failed");
            EXPECT_EQ(failed, std::list<std::string>{"second"});
        }
    }
    // A reply later than the wait fails the name; the session is not to be trusted after it.
    server.clearFaults();
    server.setFault(Indexing::Tag_RFCDownloadReq, Fault::Slow);
    idxtest::TempDir target;
    std::list<std::string> failed;
    EXPECT_TRUE(client.DownloadFiles({"first"}, target.path(), failed, "").IsError());
    EXPECT_EQ(failed, std::list<std::string>{"first"});
}

// Here the suffix alone decides: the file was put on the service by hand, and the target must hold
// the unpacked "y" and no "y.rfczip".
TEST_F(RfcTransfer, ArchiveNamedFileWithoutTheFlagIsUnpackedAnyway) {
    idxtest::writeFile(local.file("y"), "packed by hand");
    C7zip zip("", C7zip::kFormat7z);
    ASSERT_FALSE(zip.Initialize().IsError());
    std::map<std::wstring, std::wstring> failures;
    // The archive is written directly into the job's folder, and no upload has created that folder
    // yet.
    fs::create_directories(jobFolder());
    ASSERT_FALSE(zip.AddFilesToArchive(jobFolder() + "/y.rfczip", {local.file("y")}, failures).IsError());
    idxtest::TempDir target;
    std::list<std::string> failed;
    ASSERT_FALSE(client.DownloadFiles({"y.rfczip"}, target.path(), failed, "").IsError());
    EXPECT_EQ(filesIn(target.path()), std::set<std::string>{"y"});
    EXPECT_EQ(idxtest::readFile(target.file("y")), "packed by hand");
}

// Separates the cases that leave the caller's names alone (a refused subfolder, a reply without a
// message) from a folder with no files, which succeeds and empties the list.
TEST_F(RfcTransfer, ListingRefusalsAndEmptyFolders) {
    std::list<std::string> names{"kept"};
    EXPECT_EQ(errorText(client.ListAllFiles(names, "x/y")), "SubFolderName [x/y] has subfolders.");
    // The nested subfolder is refused before anything is sent.
    EXPECT_TRUE(server.requests(Indexing::Tag_RFCListReq).empty());
    server.setFault(Indexing::Tag_RFCListReq, Fault::NoReply);
    EXPECT_FALSE(client.ListAllFiles(names, "").IsError()) << "a reply without a message leaves the names";
    EXPECT_EQ(names, std::list<std::string>{"kept"});
    EXPECT_EQ(server.requests(Indexing::Tag_RFCListReq).back().getstring(17), "");
    server.setFault(Indexing::Tag_RFCListReq, Fault::WrongClass);
    EXPECT_EQ(errorText(client.ListAllFiles(names, "")).rfind("Received incorrect response message, expected [", 0), 0u);
    server.clearFaults();
    std::list<std::string> failed;
    idxtest::TempDir target;
    // The names still hold "kept" at this point. The empty listing has to replace it, or the
    // client would go on to request a file of that name.
    ASSERT_FALSE(client.DownloadAllFiles(target.path(), names, failed, "empty").IsError());
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(server.requests(Indexing::Tag_RFCDownloadReq).empty());
}

// Guards against mixing up replies. The listing of "a" runs into the reply wait, its answer turns
// up afterwards, and the request for "b" must not take that answer as its own.
TEST_F(RfcTransfer, ALateListingNeverAnswersTheNextListing) {
    useFastClock();
    put("a", "only-in-a", "1");
    put("b", "only-in-b", "2");
    server.setSlowSeconds(1000);  // well past the 300-second reply wait, however busy the machine
    server.setFault(Indexing::Tag_RFCListReq, Fault::Slow);
    std::list<std::string> names;
    EXPECT_TRUE(client.ListAllFiles(names, "a").IsError());
    server.clearFaults();
    // Folder a's late listing arrives while b is asked: b never gets a's names.
    COzError err = client.ListAllFiles(names, "b");
    // Either outcome is accepted for "b", an error or its own names, because this depends on
    // timing. What must not happen is success with the names of "a".
    if (!err.IsError()) EXPECT_EQ(names, std::list<std::string>{"only-in-b"});
    EXPECT_NE(names, std::list<std::string>{"only-in-a"});
    std::list<std::string> failed;
    idxtest::TempDir target;
    // The result is ignored on purpose, since the call may fail. What counts is that no file of
    // "a" ends up in the target folder.
    client.DownloadAllFiles(target.path(), names, failed, "b");
    EXPECT_EQ(filesIn(target.path()).count("only-in-a"), 0u);
}

// A backup with no files on the service gives error number 9934, while a refusal by the service
// gives 22, so callers can tell the two apart. The archive-file look-up takes place only when
// field 21 names a job other than the client's own.
TEST_F(RfcTransfer, BackupNeedsUploadedFiles) {
    Indexing::RFCBackupReq request;
    request.setint64(6, int64_t(kJob));
    request.setint64(21, int64_t(kJob));   // the same job: no archive-file look-up
    COzError err = client.PerformBackup("bk", request);
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), 9934);
    EXPECT_EQ(errorText(err),
              "Error Code: Unrecoverable Error. RFCTransferRespType_Failure received for backup of [2/abc/57/] with "
              "Reason: [No Uploaded files found for backup]");
    EXPECT_EQ(procedures.count(App::Tag_GetRFCDetailsReq), 1u);   // Initialize's only

    // One file in a subfolder is enough for the job to count as having uploaded files.
    put("m", "f", "data");
    request.setint64(21, 44);
    ASSERT_FALSE(client.PerformBackup("bk", request).IsError());
    std::vector<KZMessageBase> looked = procedures.requests(App::Tag_GetRFCDetailsReq);
    ASSERT_EQ(looked.size(), 2u);
    EXPECT_EQ(looked[1].getint64(10), 44);
    KZMessageBase sent = server.requests(Indexing::Tag_RFCBackupReq).back();
    // The caller set just fields 6 and 21. The domain, the GUID and the other values checked here
    // were filled in by the client, with "bk" from the first argument going into field 15.
    EXPECT_EQ(sent.getint64(5), kDomain);
    EXPECT_EQ(sent.getstring(7), kGuid);
    EXPECT_EQ(sent.getstring(11), "rfc/remote");
    EXPECT_EQ(sent.getstring(15), "bk");
    EXPECT_EQ(sent.getint64(28), 13);
    EXPECT_EQ(sent.getint64(21), 44);   // the caller's other fields travel as set

    server.setFault(Indexing::Tag_RFCBackupReq, Fault::Refuse);
    EXPECT_EQ(FXErrorUtil::GetErrNo(client.PerformBackup("bk", request)), 22);
}

} // namespace

// The reply marks a plain file as compressed. The client then looks for "plain.rfczip", does not
// find it and reports the name as failed, but the file that did arrive stays under its own name.
TEST_F(RfcTransfer, AFlaggedDownloadWithoutItsArchiveFailsAndLeavesTheFile) {
    put("", "plain", "kept as it came");
    server.setFault(Indexing::Tag_RFCDownloadReq, Fault::FlagOnPlain);
    idxtest::TempDir target;
    std::list<std::string> failed;
    // Has to exist before the download, because it is meant to catch the message logged during
    // that call.
    rylog::Capture log;
    EXPECT_TRUE(client.DownloadFiles({"plain"}, target.path(), failed, "").IsError());
    EXPECT_EQ(failed, std::list<std::string>{"plain"});
    EXPECT_TRUE(log.contains("Downloaded Zip File [" + target.file("plain.rfczip") + "] doesnt exists!"));
    EXPECT_EQ(idxtest::readFile(target.file("plain")), "kept as it came");
}

// Many file systems allow 255 bytes for a name. Adding the seven characters of ".rfczip" to 250
// gives 257, so both lengths are too long once the suffix is added, and a download that needs such
// a name on disk would fail.
TEST_F(RfcTransfer, NamesAtTheLengthLimitDownload) {
    idxtest::TempDir target;
    std::list<std::string> failed;
    for (size_t length : {250, 255}) {
        SCOPED_TRACE(length);
        // The letter depends on the length (250 gives 'q', 255 gives 'v'), so the two names differ
        // in more than their length.
        std::string name(length, char('a' + length % 26));
        put("", name, "long " + std::to_string(length));
        COzError err = client.DownloadFiles({name}, target.path(), failed, "");
        ASSERT_FALSE(err.IsError()) << errorText(err);
        EXPECT_EQ(idxtest::readFile(target.file(name)), "long " + std::to_string(length));
    }
    EXPECT_EQ(filesIn(target.path()).size(), 2u);
}

// After a wrong reply the right one may still follow on the same session. If that session were
// kept, the answer for "first" could be read as the answer for "second", so the client has to drop
// it and attach again.
TEST_F(RfcTransfer, AReplyOfTheWrongClassEndsTheSessionAndTheNextRequestAttachesAgain) {
    useFastClock();
    put("", "first", "1");
    put("", "second", "2");
    // The real reply follows the wrong one at once, or 300 clock seconds later (0.3 s here).
    for (int late : {0, 300}) {
        SCOPED_TRACE(late);
        server.clearFaults();
        server.setSlowSeconds(late);
        server.setFault(Indexing::Tag_RFCDownloadReq, Fault::WrongClassFirst, "first");
        size_t inits = server.requests(Indexing::Tag_RFCInitReq).size();
        idxtest::TempDir target;
        std::list<std::string> failed;
        COzError err = client.DownloadFiles({"first"}, target.path(), failed, "");
        EXPECT_EQ(errorText(err), "Error: Downloading [1/1] files failed");
        err = client.DownloadFiles({"second"}, target.path(), failed, "");
        EXPECT_FALSE(err.IsError()) << errorText(err);
        // "first" must be missing even though its real reply was sent, at once or late.
        EXPECT_EQ(filesIn(target.path()), std::set<std::string>{"second"});
        EXPECT_EQ(idxtest::readFile(target.file("second")), "2");
        // Answered on a new session, opened with the init request again.
        EXPECT_EQ(server.requests(Indexing::Tag_RFCInitReq).size(), inits + 1);
    }
}

// Four names are requested while the service is silent. One attempt to attach uses up the
// 120-second launch wait, and its failure is reused for the remaining names of the call.
TEST_F(RfcTransfer, AHungServiceCostsOneLaunchWaitPerCallAndTheOtherNamesFailAtOnce) {
    useFastClock();
    for (const char* name : {"a", "b", "c", "d"}) put("", name, name);
    // The media server stops; what now answers for its service takes connections and is silent.
    peer.stop();
    sim::SilentListener hung;
    hung.standInFor(peer.hostName(), sim::RemoteFileCacheServer::kServiceName);
    idxtest::TempDir target;
    std::list<std::string> failed;
    rylog::Capture log;
    // Measured on the test clock, not in real time, so the limits below are clock milliseconds: at
    // least 120000 and less than 240000.
    int64_t start = ryclock::nowMs();
    COzError err = client.DownloadFiles({"a", "b", "c", "d"}, target.path(), failed, "");
    int64_t waited = ryclock::nowMs() - start;
    // These three names carry the same attach error although the listener saw a single connection,
    // which shows that the failed attempt is remembered within the call. "a" is left out of this
    // check.
    for (const char* later : {"b", "c", "d"})
        EXPECT_TRUE(log.contains(std::string("Caught error for file [") + later + "]: [Session to [" +
                                 peer.mangledName() + "] could not be attached again: [Failed to submit task"))
            << later;
    EXPECT_EQ(errorText(err), "Error: Downloading [4/4] files failed");
    EXPECT_EQ(failed, (std::list<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(hung.connections(), 1u) << "one launch for the call";
    EXPECT_GE(waited, 120 * 1000);
    EXPECT_LT(waited, 2 * 120 * 1000) << "one launch wait, not one per name";
    EXPECT_TRUE(filesIn(target.path()).empty());
    // The next call tries once again.
    EXPECT_TRUE(client.DownloadFiles({"a", "b"}, target.path(), failed, "").IsError());
    // Two names add just one connection, from 1 to 2: the remembered failure ends with the call,
    // and the limit of one attempt starts afresh.
    EXPECT_EQ(hung.connections(), 2u);
}

// A call may attach again once. If the new session is lost as well, the remaining names fail
// without being sent, which keeps a service that drops session after session from being tried for
// each name.
TEST_F(RfcTransfer, ASessionLostAgainAfterItsReattachFailsTheCallsOtherNamesAtOnce) {
    for (const char* name : {"first", "second", "third"}) put("", name, name);
    // Both faults are active together, each tied to its own name, so "third" is not affected by
    // either of them.
    server.setFault(Indexing::Tag_RFCDownloadReq, Fault::Drop, "first");
    server.setFault(Indexing::Tag_RFCDownloadReq, Fault::Drop, "second");
    size_t inits = server.requests(Indexing::Tag_RFCInitReq).size();
    idxtest::TempDir target;
    std::list<std::string> failed;
    // first: dropped; second: attached again, dropped again; third: not attached a second time.
    EXPECT_EQ(errorText(client.DownloadFiles({"first", "second", "third"}, target.path(), failed, "")),
              "Error: Downloading [3/3] files failed");
    EXPECT_EQ(server.requests(Indexing::Tag_RFCInitReq).size(), inits + 1);
    // Only "first" and "second" were sent. A third request would mean that the client had attached
    // a second time.
    EXPECT_EQ(server.requests(Indexing::Tag_RFCDownloadReq).size(), 2u);
    EXPECT_TRUE(filesIn(target.path()).empty());
    // The next call attaches again and is served.
    ASSERT_FALSE(client.DownloadFiles({"third"}, target.path(), failed, "").IsError());
    EXPECT_EQ(server.requests(Indexing::Tag_RFCInitReq).size(), inits + 2);
    EXPECT_EQ(idxtest::readFile(target.file("third")), "third");
}
