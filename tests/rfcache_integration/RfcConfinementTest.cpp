// Names and archives from the service never put anything outside the destination folder:
// listed names that climb, are absolute or are empty fail, a file pushed under another name is
// refused, and archive entries that climb, are absolute or are links are refused.
#include "RfcFixture.h"

#include "codecs/C7zip.h"
#include "log/RyLogBackend.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using namespace rfctest;

namespace {

// The name goes into the archive exactly as written here, so it may climb, be absolute or appear
// twice in one list. The tests use this to build archives that a well-behaved archiver would not
// make.
struct Entry {
    std::string name;
    char type;   // 'f' file, 'l' symbolic link, 'h' hard link, 'd' folder
    std::string data;   // content, or the link's target
};

// A 7z archive holding exactly these entries, as a hostile peer would make it; `stored` keeps
// the entries' bytes as they are, so that one entry can be damaged alone.
void writeArchive(const std::string& path, const std::vector<Entry>& entries, bool stored = false) {
    // A failed ASSERT in this helper leaves only the helper: the failure is recorded, but the
    // calling test goes on with whatever file is there.
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_7zip(a), ARCHIVE_OK);
    // The tests that damage an entry search the archive file for its plain text, which they could
    // not find in compressed data.
    if (stored) {
        ASSERT_EQ(archive_write_set_format_option(a, "7zip", "compression", "store"), ARCHIVE_OK);
    }
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, 0644);
        if (e.type == 'f') {
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size has to be known before the header is written, and archive_write_data takes
            // no more bytes than it declares.
            archive_entry_set_size(entry, la_int64_t(e.data.size()));
        } else if (e.type == 'l') {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.data.c_str());
        } else if (e.type == 'h') {
            // libarchive has no file type of its own for a hard link: a regular entry that carries
            // a link target is one.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.data.c_str());
        } else {
            archive_entry_set_filetype(entry, AE_IFDIR);
        }
        archive_write_header(a, entry);
        // Only files have content to write here; a link's target is already part of its entry.
        if (e.type == 'f') archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // A 7z archive keeps its directory of entries at the end, so the file is readable only once
    // the close has written it.
    archive_write_close(a);
    archive_write_free(a);
}

// Lists folders as well as files, so that an empty folder left behind shows up too. A link is
// marked with "@" so that it cannot pass for a file, and the iterator does not enter a folder
// through a link.
std::set<std::string> everything(const std::string& folder) {
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        names.insert(fs::relative(it->path(), folder).string() + (it->is_symlink() ? "@" : ""));
    return names;
}

// Each test starts with an initialized client and an empty destination one level below the local
// folder. A name such as "../evil" would thus land in the local folder, where
// everything(local.path()) finds it.
class RfcConfinement : public RfcTest {
protected:
    void SetUp() override {
        procedures.answer(App::Tag_GetRFCDetailsReq, details());
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests need not
        // check the client again.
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
    // Ten names, of which only "good.txt" and "sub/deep.txt" may download. "sub//deep.txt" and
    // "./good.txt" would stay inside the folder and lead to files that exist, yet they fail as
    // well: a name has to be in its plain form, not merely end up in the right place.
    server.setListing({"../evil", "/etc/x", "a/../../b", "..", ".", "sub//deep.txt", "..\\evil", "good.txt",
                       "sub/deep.txt", "./good.txt"});
    std::list<std::string> names, failed;
    COzError err = client.DownloadAllFiles(destination, names, failed, "");
    // rfind with position 0 tests for a prefix, so text after the count may vary. The count is 8
    // failed of 10 listed.
    EXPECT_EQ(errorText(err).rfind("Error: Downloading [8/10] files failed", 0), 0u) << errorText(err);
    // Lists compare in order, so this also requires that the failed names come back in the order
    // of the listing.
    EXPECT_EQ(failed, (std::list<std::string>{"../evil", "/etc/x", "a/../../b", "..", ".", "sub//deep.txt", "..\\evil",
                                              "./good.txt"}));
    // The folder "sub" is made on the way to "sub/deep.txt". Its request carries only the last
    // part, "deep.txt", which is why the loop below accepts that name.
    EXPECT_EQ(everything(local.path()), (std::set<std::string>{"inner", "inner/good.txt", "inner/sub", "inner/sub/deep.txt"}));
    // None of the refused names reached the service.
    for (const KZMessageBase& r : server.requests(Indexing::Tag_RFCDownloadReq))
        EXPECT_TRUE(r.getstring(25) == "good.txt" || r.getstring(25) == "deep.txt") << r.getstring(25);
}

TEST_F(RfcConfinement, AFileSentUnderAnotherNameIsRefusedAndTheCallersFileOfThatNameKept) {
    std::string job = server.folderOf(kDomain, kGuid, kJob);
    fs::create_directories(job);
    idxtest::writeFile(job + "/asked", "data");
    // With this fault the service sends the file as "other-asked" in place of "asked", the name
    // used further down for the caller's own file.
    server.setFault(Indexing::Tag_RFCDownloadReq, sim::RemoteFileCacheServer::Fault::WrongName);
    std::list<std::string> failed;
    EXPECT_TRUE(client.DownloadFiles({"asked"}, destination, failed, "").IsError());
    EXPECT_EQ(failed, std::list<std::string>{"asked"});
    // Neither the asked name nor the sent one may appear, and no partly received file may stay
    // behind.
    EXPECT_EQ(everything(local.path()), std::set<std::string>{"inner"});

    // The caller's own file under the name the peer sends is neither replaced nor removed.
    idxtest::writeFile(destination + "/other-asked", "mine");
    EXPECT_TRUE(client.DownloadFiles({"asked"}, destination, failed, "").IsError());
    // The refused download must clean up only after itself: a cleanup that went by the name the
    // peer sent would delete the caller's file here.
    EXPECT_EQ(everything(local.path()), (std::set<std::string>{"inner", "inner/other-asked"}));
    EXPECT_EQ(idxtest::readFile(destination + "/other-asked"), "mine");
}

TEST_F(RfcConfinement, HostileArchiveEntriesAreRefusedAndNothingEscapes) {
    idxtest::TempDir hostile;
    std::string archive = hostile.file("pack.rfczip");
    // The asked entry is listed last, so the refusals before it must not end the extraction.
    // "a/../../up" starts inside the folder and climbs out only midway, which a check of the first
    // part alone would miss.
    writeArchive(archive, {{"../evil", 'f', "out"},
                           {"/tmp/rfc-absolute-entry", 'f', "abs"},
                           {"link", 'l', "/etc/passwd"},
                           {"dir", 'd', ""},
                           {"a/../../up", 'f', "up"},
                           {"fine.txt", 'f', "fine"},
                           {"nested/ok.txt", 'f', "ok"},
                           {"pack", 'f', "the asked file"}});
    server.serveArchive("pack", archive);
    std::list<std::string> failed;
    // The capture has to exist before the download, since the refusals are logged during it.
    rylog::Capture log;
    COzError err = client.DownloadFiles({"pack"}, destination, failed, "");
    EXPECT_FALSE(err.IsError()) << errorText(err);
    // An archive for one name yields that name only: every other entry is refused by name.
    EXPECT_EQ(everything(local.path()), (std::set<std::string>{"inner", "inner/pack"}));
    EXPECT_EQ(idxtest::readFile(destination + "/pack"), "the asked file");
    // An absolute name would land outside the temporary folders, where everything() does not look,
    // so it is checked by its own path.
    EXPECT_FALSE(fs::exists("/tmp/rfc-absolute-entry"));
    for (const char* name : {"../evil", "link", "fine.txt", "nested/ok.txt"})
        EXPECT_TRUE(log.contains(std::string("[") + name + "]")) << name;

    // Without an entry of the asked name the download fails and nothing is written.
    writeArchive(archive, {{"fine.txt", 'f', "fine"}});
    // The archive was rewritten at the path the server already serves, so serveArchive is not
    // called again. The "pack" still listed below is the one from the first download.
    EXPECT_TRUE(client.DownloadFiles({"pack"}, destination, failed, "").IsError());
    EXPECT_EQ(everything(local.path()), (std::set<std::string>{"inner", "inner/pack"}));
}

// A peer's archive of many entries, none of them the file asked for, with long names: the
// download fails, and the refusals cost the log one line of bounded size, not one per entry.
// IDX_ARCHIVE_ENTRIES sets the number of entries (2,000 by default; the long run makes 20,000).
TEST_F(RfcConfinement, RefusedEntriesCostTheLogOneBoundedLine) {
    const char* configured = std::getenv("IDX_ARCHIVE_ENTRIES");
    // Text that is not a number reads as 0 and becomes 10. At least 10 entries are needed because
    // entry 7 is renamed below and the log has to report count - 8 more, which is 2 for the
    // smallest run.
    const int count = configured ? std::max(10, std::atoi(configured)) : 2000;
    idxtest::TempDir hostile;
    std::string archive = hostile.file("pack.rfczip");
    std::vector<Entry> entries;
    for (int i = 0; i < count; ++i) {
        std::string name = std::to_string(i) + "-";
        // The leading number keeps the names distinct, and the padding makes each 4,000 bytes
        // long. Names of 2,000 entries come to about 8 million bytes, against a log limit of
        // 8,192.
        name.resize(4000, 'n');
        entries.push_back({name, 'f', ""});
    }
    // Index 7 is the eighth entry, the last one the log names before it only counts the rest. Its
    // line break must come out as "?", or a peer could begin log lines of its own.
    entries[7].name = "bad\nline";
    writeArchive(archive, entries);
    server.serveArchive("pack", archive);
    std::list<std::string> failed;
    rylog::Capture log;
    COzError err = client.DownloadFiles({"pack"}, destination, failed, "");
    EXPECT_TRUE(err.IsError());
    // The sum covers all captured records, not just the refusal line, so entries logged one by one
    // elsewhere would count too. Seven names of 4,000 bytes written in full would already exceed
    // the limit, so the names must be shortened.
    size_t bytes = 0;
    for (const rylog::Record& r : log.records()) bytes += r.text.size();
    EXPECT_LT(bytes, 8u * 1024) << "the log grew by " << bytes << " bytes";
    EXPECT_LT(errorText(err).size(), 4u * 1024);
    EXPECT_TRUE(log.contains("Refused " + std::to_string(count) + " archive entries of"));
    EXPECT_TRUE(log.contains("and " + std::to_string(count - 8) + " more"));
    EXPECT_TRUE(log.contains("[bad?line]"));
    EXPECT_EQ(everything(local.path()), (std::set<std::string>{"inner"}));
}

TEST_F(RfcConfinement, AFlaggedDownloadUnderItsPlainNameLeavesTheCallersArchiveOfThatName) {
    std::string job = server.folderOf(kDomain, kGuid, kJob);
    fs::create_directories(job);
    idxtest::writeFile(job + "/asked", "the peer's");
    // This is the asked name with the archive suffix, the very path a client would overwrite or
    // remove if it kept the received archive under that name in the destination.
    idxtest::writeFile(destination + "/asked.rfczip", "the caller's own");
    server.setFault(Indexing::Tag_RFCDownloadReq, sim::RemoteFileCacheServer::Fault::FlagOnPlain);
    std::list<std::string> failed;
    EXPECT_TRUE(client.DownloadFiles({"asked"}, destination, failed, "").IsError());
    EXPECT_EQ(failed, std::list<std::string>{"asked"});
    EXPECT_EQ(idxtest::readFile(destination + "/asked.rfczip"), "the caller's own");
}

TEST_F(RfcConfinement, AnArchiveForOneNameLeavesTheCallersOtherFilesAndADamagedEntryChangesNothing) {
    struct Case {
        const char* what;
        const char* damaged;   // the entry whose bytes are spoilt, or none
        // Whether "asked" is replaced by the peer's content; if not, the earlier copy must survive
        // unchanged.
        bool downloads;
    } cases[] = {{"an extra entry", "", true},
                 {"a damaged extra entry", "notes.txt", true},
                 {"the asked entry damaged", "asked", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New folders for each case, so that a file replaced in one case cannot affect the next.
        idxtest::TempDir target, hostile;
        idxtest::writeFile(target.file("notes.txt"), "the caller's notes");
        idxtest::writeFile(target.file("asked"), "the caller's earlier copy");
        std::string archive = hostile.file("asked.rfczip");
        writeArchive(archive, {{"notes.txt", 'f', "PEER-NOTES-0123456789"}, {"asked", 'f', "PEER-ASKED-0123456789"}},
                     true);
        // An empty string means that no entry is damaged.
        if (*c.damaged) {
            std::string bytes = idxtest::readFile(archive);
            size_t at = bytes.find(std::string(c.damaged) == "asked" ? "PEER-ASKED" : "PEER-NOTES");
            ASSERT_NE(at, std::string::npos);
            // Offset 5 is the first letter after "PEER-", so "PEER-ASKED" becomes "PEER-aSKED".
            // The length stays the same and the archive still opens; only this entry's content no
            // longer matches its checksum.
            bytes[at + 5] ^= 0x20;
            idxtest::writeFile(archive, bytes);
        }
        server.serveArchive("asked", archive);
        std::list<std::string> failed;
        rylog::Capture log;
        COzError err = client.DownloadFiles({"asked"}, target.path(), failed, "");
        EXPECT_EQ(err.IsError(), !c.downloads) << errorText(err);
        EXPECT_EQ(idxtest::readFile(target.file("notes.txt")), "the caller's notes");
        // A damaged entry must be found out before the earlier copy is touched: writing straight
        // over the file would lose it even though the download reports an error.
        EXPECT_EQ(idxtest::readFile(target.file("asked")),
                  c.downloads ? "PEER-ASKED-0123456789" : "the caller's earlier copy");
        // No temporary file may remain beside the two, whether the download succeeded or failed.
        EXPECT_EQ(everything(target.path()), (std::set<std::string>{"asked", "notes.txt"}));
        // The extra entry is refused by name in all three cases, even where its bytes are damaged
        // or the download as a whole fails.
        EXPECT_TRUE(log.contains("[notes.txt]"));
    }
}

TEST_F(RfcConfinement, ExtractionDoesNotFollowALinkAlreadyInTheFolder) {
    idxtest::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), destination + "/nested");
    // The target does not exist, so following this link would create a file named "target"
    // elsewhere. Following "nested" would create "ok.txt" there.
    fs::create_symlink(elsewhere.file("target"), destination + "/top.txt");
    idxtest::TempDir hostile;
    std::string archive = hostile.file("p.rfczip");
    writeArchive(archive, {{"nested/ok.txt", 'f', "ok"}, {"top.txt", 'f', "top"}});
    // The extractor is called directly because a download would take only the entry of the asked
    // name and would never get as far as these links.
    C7zip zip("", C7zip::kFormat7z);
    ASSERT_FALSE(zip.Initialize().IsError());
    EXPECT_TRUE(zip.ExtractFilesFromArchive(archive, destination).IsError());
    // One empty folder covers both links, the one on an entry's way and the one in an entry's own
    // place.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(RfcUnzip, UnzipFileExtractsEveryEntryOfItsArchiveWhateverTheArchiveIsCalled) {
    struct Case {
        const char* what;
        // Unlike in a download, this name selects nothing: "y.xml.rfczip" holding only "x.xml"
        // still yields "x.xml".
        const char* archiveName;
        std::vector<Entry> entries;
        const char* damaged;                 // an entry whose bytes are spoilt, or none
        std::set<std::string> extracted;     // beside the caller's "keep.txt"
        // One refused or damaged entry makes the call fail, yet the sound entries are still
        // extracted, so a case can have both an error and extracted files.
        bool fails;
    } cases[] = {
        {"two files", "pair.rfczip", {{"x.xml", 'f', "X"}, {"y.xml", 'f', "Y"}}, "", {"x.xml", "y.xml"}, false},
        {"saved under another name", "y.xml.rfczip", {{"x.xml", 'f', "X"}}, "", {"x.xml"}, false},
        {"no archive suffix", "x.7z", {{"x", 'f', "X"}, {"sub/z", 'f', "Z"}}, "", {"x", "sub", "sub/z"}, false},
        {"unsafe entries beside a sound one",
         "bad.rfczip",
         {{"../evil", 'f', "out"},
          {"ln", 'l', "/etc/passwd"},
          {"/tmp/rfc-unzip-absolute", 'f', "abs"},
          {"ok", 'f', "OK"}},
         "",
         {"ok"},
         true},
        {"folder entries as archivers store an archived folder",
         "dirs.7z",
         {{"sub", 'd', ""}, {"sub/z", 'f', "Z"}, {"empty", 'd', ""}, {"top.txt", 'f', "T"}},
         "",
         {"sub", "sub/z", "empty", "top.txt"},
         false},
        {"a folder entry over a file of its name, and one that climbs",
         "clash.7z",
         {{"x", 'f', "X"}, {"x", 'd', ""}, {"../up", 'd', ""}, {"y", 'f', "Y"}},
         "",
         {"x", "y"},
         true},
        {"an entry of a name like a private file's, then another",
         "look-alike.7z",
         {{".part-2015-1", 'f', "P"}, {".~part.2015-1", 'f', "Q"}, {"b", 'f', "B"}},
         "",
         {".part-2015-1", ".~part.2015-1", "b"},
         false},
        {"a damaged entry",
         "dmg.rfczip",
         {{"keep.txt", 'f', "PEER-KEEP-0123456789"}, {"fine", 'f', "FINE"}},
         "PEER-KEEP",
         {"fine"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The destination lies inside the outer folder, so an entry such as "../evil" that got out
        // would show in the listing of the outer folder.
        idxtest::TempDir outer, hostile;
        std::string folder = outer.file("inner");
        fs::create_directory(folder);
        idxtest::writeFile(folder + "/keep.txt", "the caller's");
        std::string archive = hostile.file(c.archiveName);
        writeArchive(archive, c.entries, true);
        if (*c.damaged) {
            std::string bytes = idxtest::readFile(archive);
            // Here the field holds the start of the entry's content, "PEER-KEEP", not the entry's
            // name as in the download test above.
            size_t at = bytes.find(c.damaged);
            ASSERT_NE(at, std::string::npos);
            bytes[at + 5] ^= 0x20;
            idxtest::writeFile(archive, bytes);
        }
        RyRemoteFileCacheClient client;
        COzError err = client.UnzipFile(archive, folder);
        EXPECT_EQ(err.IsError(), c.fails) << errorText(err);
        std::set<std::string> expected{"inner", "inner/keep.txt"};
        for (const std::string& name : c.extracted) expected.insert("inner/" + name);
        EXPECT_EQ(everything(outer.path()), expected);
        // In the damaged case the archive has a "keep.txt" of its own, which must not replace the
        // caller's. In the other cases nothing should touch it.
        EXPECT_EQ(idxtest::readFile(folder + "/keep.txt"), "the caller's");
        for (const Entry& e : c.entries) {
            // The type matters in the clash case, where "x" is both a file and a folder entry:
            // only the file entry has content to compare.
            if (c.extracted.count(e.name) && e.type == 'f') {
                EXPECT_EQ(idxtest::readFile(folder + "/" + e.name), e.data);
            }
        }
        // The archive itself must remain, with no working file left beside it.
        EXPECT_EQ(everything(hostile.path()), std::set<std::string>{c.archiveName});
    }
    EXPECT_FALSE(fs::exists("/tmp/rfc-unzip-absolute"));
}

// Many entries refused by what stands in their way (a folder the archive made in a file's
// place, a link already in the folder on their way): the whole extraction still costs the log
// one bounded line, however many there are.
TEST(RfcUnzip, EntriesRefusedByWhatStandsInTheirWayCostTheLogOneBoundedLine) {
    // At 200 characters the name still fits a single path component, while 2,000 refusals naming
    // it would fill some 400,000 bytes.
    const std::string name(200, 'd');
    struct Row {
        const char* what;
        std::string link;                // a link the caller's folder already holds, or none
        std::vector<Entry> entries;
        std::set<std::string> left;      // beneath the caller's folder afterwards (no link)
    };
    // This entry is extracted and so creates the folder that stands in the way of the 2,000 files
    // of the same name added below.
    std::vector<Entry> onFolder{{name + "/x", 'f', "X"}};
    std::vector<Entry> throughLink;
    for (int i = 0; i < 2000; ++i) {
        onFolder.push_back({name, 'f', "Y"});
        throughLink.push_back({name + "/" + std::to_string(i), 'f', "Y"});
    }
    const Row rows[] = {
        {"files on a folder the archive made", "", onFolder, {name, name + "/x"}},
        {"files beneath a link in the folder", name, throughLink, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        idxtest::TempDir outer, hostile, elsewhere;
        std::string folder = outer.file("inner");
        fs::create_directory(folder);
        if (!row.link.empty()) fs::create_directory_symlink(elsewhere.path(), folder + "/" + row.link);
        std::string archive = hostile.file("clash.7z");
        writeArchive(archive, row.entries);
        rylog::Capture log;
        RyRemoteFileCacheClient client;
        COzError err = client.UnzipFile(archive, folder);
        EXPECT_TRUE(err.IsError());
        size_t bytes = 0;
        for (const rylog::Record& r : log.records()) bytes += r.text.size();
        EXPECT_LT(bytes, 8u * 1024) << "the log grew by " << bytes << " bytes";
        EXPECT_LT(errorText(err).size(), 4u * 1024);
        // Both rows refuse exactly 2,000: the first archive has 2,001 entries, of which the one
        // that makes the folder succeeds, and the second loses all of its 2,000.
        EXPECT_TRUE(log.contains("Refused 2000 archive entries of"));
        std::set<std::string> expected{"inner"};
        for (const std::string& n : row.left) expected.insert("inner/" + n);
        // fs::relative in everything() resolves links, so the link would be listed by where it
        // points and not by its own name. The row with a link relies on the check that its target
        // stays empty.
        if (row.link.empty()) {
            EXPECT_EQ(everything(outer.path()), expected);
        }
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    }
}

// Each entry costs the same however many the folder holds already: an archive eight times as
// large takes well under three times as long a file.
TEST(RfcUnzip, AnEntryCostsTheSameInAFullFolder) {
    auto secondsPerFile = [](int files) {
        idxtest::TempDir outer, hostile;
        std::vector<Entry> entries;
        for (int i = 0; i < files; ++i) entries.push_back({"e" + std::to_string(i), 'f', ""});
        std::string archive = hostile.file("many.7z"), folder = outer.file("inner");
        writeArchive(archive, entries);
        fs::create_directory(folder);
        RyRemoteFileCacheClient client;
        // Only the extraction is timed; building the archive and making the folder are done by
        // now.
        const auto start = std::chrono::steady_clock::now();
        COzError err = client.UnzipFile(archive, folder);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // ASSERT cannot be used here, since it returns without a value and this lambda returns a
        // double.
        EXPECT_FALSE(err.IsError()) << errorText(err);
        // The time per file means something only if all the files were really written.
        EXPECT_EQ(size_t(files), idxtest::listFolder(folder).size());
        return took.count() / files;
    };
    double few = secondsPerFile(2000);
    // The fastest of three runs is kept, so a passing delay on the machine does not inflate the
    // base and loosen the limit.
    for (int again = 0; again < 2; ++again) few = std::min(few, secondsPerFile(2000));
    const double many = secondsPerFile(16000);
    // If each entry's cost grew with the number of files already there, eight times the files
    // would cost about eight times as much apiece, well above the factor of 3, which leaves room
    // for noise.
    EXPECT_LT(many, 3 * few) << "a file of 2,000 took " << few * 1e6 << " us, of 16,000 " << many * 1e6 << " us";
}

TEST(RfcUnzip, EveryEntryGoesThroughTheFolderOpenedOnce) {
    // The folder is renamed and a link to elsewhere put at its path once it is open: the
    // entries still land in the folder that was opened.
    idxtest::TempDir outer, elsewhere, hostile;
    std::string archive = hostile.file("p.rfczip");
    writeArchive(archive, {{"a", 'f', "A"}, {"sub/b", 'f', "B"}});
    fs::create_directory(outer.file("inner"));
    // The test opens both descriptors before the swap and closes them itself after the extraction,
    // so they must stay open through the call.
    int folderFd = ::open(outer.file("inner").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int archiveFd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(folderFd, 0);
    ASSERT_GE(archiveFd, 0);
    fs::rename(outer.file("inner"), outer.file("moved"));
    // From here on the old path leads elsewhere, so any step that looked the folder up by its path
    // again would write there.
    fs::create_directory_symlink(elsewhere.path(), outer.file("inner"));
    C7zip zip("", C7zip::kFormat7z);
    ASSERT_FALSE(zip.Initialize().IsError());
    COzError err = zip.ExtractFilesFromArchive(archiveFd, archive, folderFd);
    ::close(folderFd);
    ::close(archiveFd);
    EXPECT_FALSE(err.IsError()) << errorText(err);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_EQ(idxtest::readFile(outer.file("moved/a")), "A");
    // An entry in a subfolder shows that folders made on the way are also created under the opened
    // folder, not through its path.
    EXPECT_EQ(idxtest::readFile(outer.file("moved/sub/b")), "B");
}

TEST(RfcNames, DownloadTargetsStayInsideTheDestination) {
    struct Case {
        const char* name;
        const char* sub;
        bool ok;
        // The folder part of the name is added to the destination, so "a/b.xml" gives "/d/a",
        // while a separately passed "s" leaves it at "/d". One folder level is accepted and
        // "a/b/c.xml" is not; "a/" fails because no file name is left.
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
        // On a refusal only the return value is checked, so nothing is promised about the output
        // strings.
        if (c.ok) {
            EXPECT_EQ(destPath, c.destPath) << c.name;
        }
    }
    std::string destPath, sub, base;
    // The explicit length of 3 keeps the zero byte in the name; from a plain literal the string
    // would end at "a" and be accepted. The table holds C strings, so this case cannot be a row of
    // it.
    EXPECT_FALSE(RyRemoteFileCacheClient::downloadTarget(std::string("a\0b", 3), "/d", "", destPath, sub, base));
}

} // namespace
