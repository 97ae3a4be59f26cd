/*
 * Builds and takes down the site that job-metadata tests run on. The constructor empties and fills
 * tables shared by the whole process, and the destructor stops both servers and empties the tables
 * again, so that a test does not start from another's entries. A stream from openStream() logs to
 * the keeper on the media server, and the other helpers read back what the keeper holds: its
 * calls, the paths of its records or the metadata of an entry.
 */
#include "support/MetadataStoreFixture.h"

#include "Indexing/Metadata/JobInfoIndexDBStorePrivate.h"
#include "site/ApplicationId.h"
#include "site/RYOrbGrid.h"
#include "site/ArchiveDatabase.h"
#include "site/I2LoggingClient.h"
#include "support/AppPropsSite.h"
#include "xml/IdxMetadata.h"

namespace mdtest {

sim::IndexServerTarget targetOn(const sim::PeerServer& mediaServer) {
    sim::IndexServerTarget t = sim::IndexServerTarget::of(mediaServer);
    t.retryLimit = 0; // a browse that broke off is not sent again
    // Five minutes of the site clock (three real seconds): long enough that a loaded machine
    // never makes the index server's answer late, short enough for the browses that wait it
    // out (an index that stays unavailable).
    t.receiveTimeout = 300;
    return t;
}

StoreFixture::StoreFixture() {
    tempFolder.reset(new ryconfig::ScopedValue("Base", "sTempDirectory", dir.file("tmp")));
    // The machine-wide lock files live in the run folder, apart from the stores' local files.
    runFolder.reset(new ryconfig::ScopedValue("Base", "sRunDirectory", dir.file("run")));
    // The caches, logs and tables from here on are process-wide, so they are emptied before being
    // filled, in case an earlier test in the same process left entries.
    idxtest::resetAppPropsCache();
    I2::LoggingCalls::clear();
    rysite::ApplicationTable::instance().clear();
    rysite::ClientTable::instance().clear();
    rysite::ApplicationTable::instance().put(2, 3, {"c1", "File System", "", "bs", "sc", "11", "", "5", "GUID-3", "BS-GUID-3"});
    rysite::ApplicationTable::instance().put(2, 1, {"c1", "File System", "", "bs", "sc", "11", "", "5", "GUID-1", "BS-GUID-1"});
    rysite::OrbGridTable::instance().put(2, 7);
    rysite::ClientRecord client;
    client.clientId = 42;
    client.platformCode = 3;
    client.guid = "CL-GUID";
    rysite::ClientTable::instance().put("c1", client);
    auto& db = rysite::ArchiveDatabase::instance();
    db.clear();
    // The ids are out of order on purpose of no single sort: by creation time the files run 3
    // (900), 7 (1000), 9 (1100). openStream() announces file 3 with the same 900 and flags 2, so a
    // change here must be repeated there.
    db.load("afile id=7 orbGrid=2 group=5 app=3 type=34 created=1000 flags=1 job=7 level=1\n"
            "afile id=3 orbGrid=2 group=5 app=3 type=34 created=900 flags=2 job=7 level=1\n"
            "afile id=9 orbGrid=2 group=5 app=3 type=34 created=1100 flags=0 job=7 level=1\n"
            "snaphost job=7 name=ms1\n");
    CJobInfoIndexDBStorePrivate::ResetClientOSForTesting();
    mediaServer.setProtocolVersion(0x1002);
    central.registerService("BrowseRouter");
    procedures.answer(Indexing::GetIndexingVersionReq::Tag, idxtest::versionReply(2));
}

void StoreFixture::TearDown() {
    // Google Test calls this after the test body and before the destructor, so the servers are
    // still up and a failure still counts against this test.
    EXPECT_TRUE(mediaServer.failures().empty()) << ::testing::PrintToString(mediaServer.failures());
}

StoreFixture::~StoreFixture() {
    // This body runs before the members are destroyed, so the servers stop while the keeper, the
    // router and the clocks still exist, and before the shared tables are emptied.
    central.server().Stop();
    mediaServer.server().Stop();
    rysite::ArchiveDatabase::instance().clear();
    rysite::ApplicationTable::instance().clear();
    rysite::ClientTable::instance().clear();
    rysite::OrbGridTable::instance().clear();
    CJobInfoIndexDBStorePrivate::ResetClientOSForTesting();
    idxtest::resetAppPropsCache();
    I2::LoggingCalls::clear();
}

std::string StoreFixture::localFile(const std::string& name, const std::string& content) {
    std::string path = dir.file(name);
    idxtest::writeFile(path, content);
    return path;
}

std::vector<std::string> StoreFixture::recordPaths() const {
    std::vector<std::string> out;
    // Only LogRecord calls count here; callOps() lists the calls of every kind.
    for (const auto& call : keeper.calls("LogRecord")) out.push_back(call.path);
    return out;
}

std::vector<std::string> StoreFixture::callOps() const {
    std::vector<std::string> out;
    for (const auto& call : keeper.calls()) out.push_back(call.op);
    return out;
}

bool StoreFixture::finishedCompleted() const {
    // The argument list must be exactly one "1"; a single such call is enough, whatever other
    // FinishLogging calls say.
    for (const auto& call : keeper.calls("FinishLogging"))
        if (call.args == std::vector<std::string>{"1"}) return true;
    return false;
}

// The view fills in stages: with no entry at the path found stays false, and an entry without
// metadata sets only found and directory, leaving the strings empty.
StoreFixture::KeptView StoreFixture::kept(const std::string& path) {
    KeptView v;
    std::vector<sim::KeptEntry> at = keeper.at(path);
    if (at.empty()) return v;
    // Where the keeper has several entries at the path, only the first is shown.
    databrowse::BrowseData item = sim::IndexKeeper::itemOf(at.front());
    v.found = true;
    v.directory = at.front().directory;
    // The metadata lies two objects deep, 14 within 21, and either may be absent, so the second
    // lookup depends on the first.
    const KZMessageBase* archive = item.findobject(21);
    const KZMessageBase* metadata = archive ? archive->findobject(14) : nullptr;
    if (!metadata) return v;
    IdxMetadata::IdxMetaData m;
    // The metadata is const and part of item, so a copy is made for m to adopt.
    m.adoptFields(KZMessageBase(*metadata));
    const uint32_t tag = IdxMetadata::IdxMetaData::Tag;
    KZMessageBase* object = m.getobject(1, 1, tag, 0xB4E5D0, 101, 1);
    v.objectGuid = object->getstring(13, 16, 0x651935BA, 0x907A48);
    v.parentGuid = object->getstring(14, 20, 0x651935BA, 0xC21292);
    v.dbName = object->getobject(12, 15, 0x651935BA, 0x843769, 101, 0)->getstring(2, 5, 0x65F65749, 0xB81AC0);
    v.timeGuid = m.getobject(11, 11, tag, 0x543D21, 101, 37)->getstring(1, 1, 0x65999426, 0x309689);
    // findobject tells an absent text from an empty one, a difference that hasText keeps for the
    // caller.
    if (const KZMessageBase* text = m.findobject(36)) {
        v.hasText = true;
        v.text = text->getstring(1);
    }
    return v;
}

std::unique_ptr<IndexingConnection> StoreFixture::openStream() {
    auto connection = std::make_unique<IndexingConnection>();
    // The EXPECT checks record a failure without leaving the function, so the connection is
    // returned even when a step failed.
    EXPECT_EQ(0, connection->initialize(2, 3, 11, RYBkpLevel(1), "7:1:1", ms().c_str(), "mdsn", 0));
    // Grid 2, group 5, id 3: the second archive file that the constructor loads.
    ArchiveFileId_t afile{2, 5, 3};
    EXPECT_EQ(0, connection->sendAfileInfo(&afile, false, 900, 2));
    return connection;
}

} // namespace mdtest
