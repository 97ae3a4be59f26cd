/*
 * Fills the process-wide application, client and archive tables with one small site before each
 * test and empties them afterwards. The tables are cleared first as well, so entries left by other
 * tests can't mix with these. Local files are written below the fixture's own folder.
 */
#include "tests/metadata/StoreFixture.h"

#include "Indexing/Metadata/JobInfoIndexDBStorePrivate.h"
#include "site/ApplicationId.h"
#include "site/ArchiveDatabase.h"

namespace mdtest {

StoreFixture::StoreFixture() {
    // Held by the last member declared, so the setting is released before the folder it points
    // into.
    tempFolder.reset(new ryconfig::ScopedValue("Base", "sTempDirectory", dir.file("tmp")));
    rysite::ApplicationTable::instance().clear();
    rysite::ClientTable::instance().clear();
    rysite::ApplicationTable::instance().put(2, 3, {"c1", "File System", "", "bs", "sc", "11", "", "5", "GUID-3"});
    rysite::ApplicationTable::instance().put(2, 1, {"c1", "File System", "", "bs", "sc", "11", "", "5", "GUID-1"});
    rysite::ClientRecord client;
    client.clientId = 42;
    client.platformCode = 3;
    rysite::ClientTable::instance().put("c1", client);
    auto& db = rysite::ArchiveDatabase::instance();
    db.clear();
    // The rows are loaded out of order, 7, 3, 9, while both id and creation time would sort them
    // 3, 7, 9.
    db.load("afile id=7 orbGrid=2 group=5 app=3 type=34 created=1000 flags=1 job=7 level=1\n"
            "afile id=3 orbGrid=2 group=5 app=3 type=34 created=900 flags=2 job=7 level=1\n"
            "afile id=9 orbGrid=2 group=5 app=3 type=34 created=1100 flags=0 job=7 level=1\n"
            "snaphost job=7 name=ms1\n");
    CJobInfoIndexDBStorePrivate::ResetClientOSForTesting();
}

StoreFixture::~StoreFixture() {
    rysite::ArchiveDatabase::instance().clear();
    rysite::ApplicationTable::instance().clear();
    rysite::ClientTable::instance().clear();
    // Reset at both ends, so tests outside this fixture don't meet its state either.
    CJobInfoIndexDBStorePrivate::ResetClientOSForTesting();
}

std::string StoreFixture::localFile(const std::string& name, const std::string& content) {
    std::string path = dir.file(name);
    idxtest::writeFile(path, content);
    return path;
}

} // namespace mdtest
