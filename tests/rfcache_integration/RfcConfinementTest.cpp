// Names and archives from the service never put anything outside the destination folder:
// listed names that climb, are absolute or are empty fail, a file pushed under another name is
// refused, and archive entries that climb, are absolute or are links are refused.
#include "RfcFixture.h"

#include "codecs/C7zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using namespace rfctest;

namespace {

struct Entry {
    std::string name;
    char type;   // 'f' file, 'l' symbolic link, 'h' hard link, 'd' folder
    std::string data;   // content, or the link's target
};

// A 7z archive holding exactly these entries, as a hostile peer would make it.
void writeArchive(const std::string& path, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_7zip(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, 0644);
        if (e.type == 'f') {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, la_int64_t(e.data.size()));
        } else if (e.type == 'l') {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.data.c_str());
        } else if (e.type == 'h') {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.data.c_str());
        } else {
            archive_entry_set_filetype(entry, AE_IFDIR);
        }
        archive_write_header(a, entry);
        if (e.type == 'f') archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

std::set<std::string> everything(const std::string& folder) {
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        names.insert(fs::relative(it->path(), folder).string() + (it->is_symlink() ? "@" : ""));
    return names;
}

class RfcConfinement : public RfcTest {
protected:
    void SetUp() override {
        procedures.answer(App::Tag_GetRFCDetailsReq, details());
        ASSERT_FALSE(initialize(client).IsError());
        destination = local.file("inner");
        fs::create_directory(destination);
    }
    RyRemoteFileCacheClient client;
    std::string destination;   // inside local: anything else appearing in local escaped
};

TEST_F(RfcConfinement, ListedNamesThatLeaveTheFolderFailAndTheOthersDownload) {
    std::string job = server.folderOf(kDomain, kGuid, kJob);
    fs::create_directories(job + "/sub");
    idxtest::writeFile(job + "/good.txt", "good");
    idxtest::writeFile(job + "/sub/deep.txt", "deep");
    server.setListing({"../evil", "/etc/x", "a/../../b", "..", ".", "sub//deep.txt", "..\\evil", "good.txt",
                       "sub/deep.txt", "./good.txt"});
    std::list<std::string> names, failed;
    COzError err = client.DownloadAllFiles(destination, names, failed, "");
    EXPECT_EQ(errorText(err).rfind("Error: Downloading [8/10] files failed", 0), 0u) << errorText(err);
    EXPECT_EQ(failed, (std::list<std::string>{"../evil", "/etc/x", "a/../../b", "..", ".", "sub//deep.txt", "..\\evil",
                                              "./good.txt"}));
    EXPECT_EQ(everything(local.path()), (std::set<std::string>{"inner", "inner/good.txt", "inner/sub", "inner/sub/deep.txt"}));
    // None of the refused names reached the service.
    for (const KZMessageBase& r : server.requests(Indexing::Tag_RFCDownloadReq))
        EXPECT_TRUE(r.getstring(25) == "good.txt" || r.getstring(25) == "deep.txt") << r.getstring(25);
}

TEST_F(RfcConfinement, AFileSentUnderAnotherNameIsRefusedAndTheCallersFileOfThatNameKept) {
    std::string job = server.folderOf(kDomain, kGuid, kJob);
    fs::create_directories(job);
    idxtest::writeFile(job + "/asked", "data");
    server.setFault(Indexing::Tag_RFCDownloadReq, sim::RemoteFileCacheServer::Fault::WrongName);
    std::list<std::string> failed;
    EXPECT_TRUE(client.DownloadFiles({"asked"}, destination, failed, "").IsError());
    EXPECT_EQ(failed, std::list<std::string>{"asked"});
    EXPECT_EQ(everything(local.path()), std::set<std::string>{"inner"});

    // The caller's own file under the name the peer sends is neither replaced nor removed.
    idxtest::writeFile(destination + "/other-asked", "mine");
    EXPECT_TRUE(client.DownloadFiles({"asked"}, destination, failed, "").IsError());
    EXPECT_EQ(everything(local.path()), (std::set<std::string>{"inner", "inner/other-asked"}));
    EXPECT_EQ(idxtest::readFile(destination + "/other-asked"), "mine");
}

TEST_F(RfcConfinement, HostileArchiveEntriesAreRefusedAndNothingEscapes) {
    idxtest::TempDir hostile;
    std::string archive = hostile.file("pack.rfczip");
    writeArchive(archive, {{"../evil", 'f', "out"},
                           {"/tmp/rfc-absolute-entry", 'f', "abs"},
                           {"link", 'l', "/etc/passwd"},
                           {"dir", 'd', ""},
                           {"a/../../up", 'f', "up"},
                           {"fine.txt", 'f', "fine"},
                           {"nested/ok.txt", 'f', "ok"}});
    server.serveArchive("pack", archive);
    std::list<std::string> failed;
    COzError err = client.DownloadFiles({"pack"}, destination, failed, "");
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(failed, std::list<std::string>{"pack"});
    EXPECT_EQ(everything(local.path()),
              (std::set<std::string>{"inner", "inner/fine.txt", "inner/nested", "inner/nested/ok.txt"}));
    EXPECT_FALSE(fs::exists("/tmp/rfc-absolute-entry"));
    EXPECT_EQ(idxtest::readFile(local.file("inner/fine.txt")), "fine");
}

TEST_F(RfcConfinement, ExtractionDoesNotFollowALinkAlreadyInTheFolder) {
    idxtest::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), destination + "/nested");
    fs::create_symlink(elsewhere.file("target"), destination + "/top.txt");
    idxtest::TempDir hostile;
    std::string archive = hostile.file("p.rfczip");
    writeArchive(archive, {{"nested/ok.txt", 'f', "ok"}, {"top.txt", 'f', "top"}});
    C7zip zip("", C7zip::kFormat7z);
    ASSERT_FALSE(zip.Initialize().IsError());
    EXPECT_TRUE(zip.ExtractFilesFromArchive(archive, destination).IsError());
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(RfcNames, DownloadTargetsStayInsideTheDestination) {
    struct Case {
        const char* name;
        const char* sub;
        bool ok;
        const char* destPath;
    } cases[] = {
        {"a/b.xml", "", true, "/d/a"},   {"b.xml", "s", true, "/d"},        {"a/b/c.xml", "", false, ""},
        {"../x", "", false, ""},         {"..\\x", "", false, ""},         {"..", "", false, ""},
        {"/abs", "", false, ""},         {"x", "..", false, ""},           {"", "", false, ""},
        {"a/", "", false, ""},           {"x", "s/t", false, ""},
    };
    for (const Case& c : cases) {
        std::string destPath, sub, base;
        EXPECT_EQ(RyRemoteFileCacheClient::downloadTarget(c.name, "/d", c.sub, destPath, sub, base), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(destPath, c.destPath) << c.name;
        }
    }
    std::string destPath, sub, base;
    EXPECT_FALSE(RyRemoteFileCacheClient::downloadTarget(std::string("a\0b", 3), "/d", "", destPath, sub, base));
}

} // namespace
