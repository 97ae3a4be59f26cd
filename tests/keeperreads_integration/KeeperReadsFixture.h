// A simulated media server that keeps what a backup logs ("ksn": index keeper, remote index
// library answering look-ups from it) and a central server "khq" whose browse router sends
// browses there, for application (2, 11) of client7, type 29. Backups are logged over the
// wire as an index-version-2 stream does.
#pragma once

#include "remoteIndexOps.h"
#include "remoteIndexOps/IdxBrowseClient.h"
#include "config/ConfigStore.h"
#include "net/records/UpdateIndexRecords.h"
#include "sim/BrowseRouterPeer.h"
#include "sim/IndexKeeper.h"
#include "sim/KeeperLookups.h"
#include "sim/PeerServer.h"
#include "sim/RemoteIndexLibraryPeer.h"
#include "site/ArchiveDatabase.h"
#include "site/I2LogShipper.h"
#include "support/ScaledClock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace keepertest {

// The metadata type of a text value every entry carries (a leaf of IdxMetadata::IdxMetaData).
constexpr uint32_t kTextType = 0x85ED33A1;

// One entry of a logged backup.
struct Entry {
    std::string path;
    bool directory = false;
    uint64_t size = 0;
    uint64_t mode = S_IFREG | 0644;
    std::string text; // its metadata value (none when empty)
    std::string link; // the target of a symbolic link
};

inline Entry folder(const std::string& path) { return Entry{path, true, 0, S_IFDIR | 0755, "", ""}; }
inline Entry file(const std::string& path, uint64_t size, const std::string& text = "") {
    return Entry{path, false, size, S_IFREG | 0644, text, ""};
}
inline Entry symlink(const std::string& path, const std::string& target) {
    return Entry{path, false, target.size(), S_IFLNK | 0777, "", target};
}

class KeeperReadsTest : public ::testing::Test {
protected:
    KeeperReadsTest() {
        ryconfig::Store::instance().loadText("[Clients]\nclient7=42\n\n[Applications]\n"
                                             "2:11=client7|File System||set|default|29|||GUID-11|BS-11\n\n[Platform4]\n"
                                             "sHelmkeeperHostName=khq\nsHelmkeeperClientName=khq\n");
        rysite::ArchiveDatabase::instance().clear();
        rysite::ArchiveDatabase::instance().load("spoolnode job=0 op=12 level=0 app=11 type=0 name=" + sn.mangledName());
        sn.setProtocolVersion(0x1002);
        hq.registerService("BrowseRouter");
    }
    ~KeeperReadsTest() override {
        stream.reset();
        hq.server().Stop();
        sn.server().Stop();
        rysite::ArchiveDatabase::instance().clear();
        ryconfig::Store::instance().loadText("");
    }
    void TearDown() override {
        EXPECT_TRUE(sn.failures().empty()) << ::testing::PrintToString(sn.failures());
        EXPECT_TRUE(hq.failures().empty()) << ::testing::PrintToString(hq.failures());
    }

    // Logs a backup of job `job` (full, or incremental) as a version-2 stream does, ending it
    // completed unless `open` (the stream then stays in `stream`, the job running).
    void backup(long long job, const std::vector<Entry>& entries, bool incremental = false, bool open = false) {
        COzError err;
        stream = I2::LogShipper::open(sn.mangledName(), err);
        ASSERT_TRUE(stream && !err.IsError()) << err.AsString();
        const std::string j = std::to_string(job);
        ASSERT_FALSE(
            stream->ship("InitLogging", job, {j, "1", "GUID-11", "2", "29", incremental ? "2" : "1", "ksn"}).IsError());
        for (const Entry& e : entries) {
            FSIUpdateIndexItem10 r;
            r.path = const_cast<char*>(e.path.c_str());
            r.isDirectory = e.directory ? 1 : 0;
            r.mode = e.mode;
            r.size = e.size;
            r.flags = e.directory ? 0 : 0x20;
            r.mtime = uint64_t(1700000000 + e.size);
            r.afile[0] = 2;
            r.afile[1] = 5;
            r.afile[2] = uint64_t(job);
            r.offset = 4096 * e.size;
            r.isSymlink = e.link.empty() ? 0 : 1;
            r.link = const_cast<char*>(e.link.c_str());
            FSIMetaData m;
            m.typeId = kTextType;
            m.value = const_cast<char*>(e.text.c_str());
            if (!e.text.empty()) {
                r.metaData = &m;
                r.metaDataCount = 1;
            }
            COzError logged = stream->ship("LogRecord", job, {e.path}, &r);
            ASSERT_FALSE(logged.IsError()) << logged.AsString();
        }
        if (!open) {
            ASSERT_FALSE(stream->ship("FinishLogging", job, {"1"}).IsError());
            stream.reset();
        }
    }

    // The wall clock stands where a test puts it, so each job starts at a second of its own.
    class WallClock : public idxtest::ScaledClock {
    public:
        WallClock() : ScaledClock(1) {}
        time_t wallSeconds() override { return wall; }
        time_t wall = 1000;
    };

    WallClock clock; // first: the peers' threads read it until the servers stop
    ryclock::ScopedClock scopedClock{&clock};
    idxtest::TempDir dir;
    std::unique_ptr<I2::LogShipper> stream;
    sim::PeerServer sn{"ksn"};
    sim::IndexKeeper keeper{sn, dir.file("index")};
    sim::RemoteIndexLibraryPeer library{sn};
    sim::KeeperLookups lookups{library, keeper};
    sim::PeerServer hq{"khq"};
    sim::BrowseRouterPeer router{hq, sim::IndexServerTarget::of(sn)};
};

} // namespace keepertest
