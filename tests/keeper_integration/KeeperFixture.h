// A media server "ksn" on loopback whose index keeper keeps what backup streams send (index
// version 2 through its log keeper, version 1 through the update-index peer), the site
// of support/AppPropsSite.h (file-system subclient 2:10), and the central server's version
// answer. A backup runs through IndexingConnection as a backup stream does: one archive file,
// one record per entry, the end of the backup. The wall clock is the test's to set, so that
// jobs start at chosen seconds.
#pragma once

#include "base/RyClock.h"
#include "daverudifc/IndexingConnection.h"
#include "sim/IndexKeeper.h"
#include "sim/PeerServer.h"
#include "sim/StoredProcedures.h"
#include "sim/UpdateIndexPeer.h"
#include "site/I2LoggingClient.h"
#include "support/AppPropsSite.h"
#include "support/ScaledClock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace keepertest {

class WallClock : public idxtest::ScaledClock {
public:
    WallClock() : ScaledClock(100) {}
    time_t wallSeconds() override { return wall.load(); }
    std::atomic<time_t> wall{1000};
};

// One entry a backup sends.
struct Item {
    std::string path;
    uint64_t mode = 0x81A4; // a regular file unless said
    uint64_t size = 0;
    uint64_t mtime = 0;
    std::string link;
};

inline Item dir(const std::string& path) { return Item{path, 0x41ED, 0, 0, ""}; }
inline Item file(const std::string& path, uint64_t size, uint64_t mtime = 0) { return Item{path, 0x81A4, size, mtime, ""}; }

// The site, loaded before the peers register their services and unloaded after they went.
struct LoadedSite {
    LoadedSite() {
        idxtest::loadSite();
        idxtest::resetAppPropsCache();
        I2::LoggingCalls::clear();
    }
    ~LoadedSite() {
        I2::LoggingCalls::clear();
        idxtest::resetAppPropsCache();
        idxtest::unloadSite();
    }
};

class KeeperTest : public ::testing::Test {
protected:
    static constexpr unsigned kApp = idxtest::kFileSystemApp;

    KeeperTest() { mediaServer.setProtocolVersion(0x1002); }
    ~KeeperTest() override { mediaServer.server().Stop(); }
    void TearDown() override {
        EXPECT_TRUE(mediaServer.failures().empty()) << ::testing::PrintToString(mediaServer.failures());
    }

    // Opens a stream of `job` at `level` (1 full, 2 incremental, 4 differential) on index
    // version `version` and announces archive file (2,1,job); the job token names `attempt`.
    std::unique_ptr<IndexingConnection> open(uint64_t job, unsigned level, int version = 2, unsigned attempt = 1) {
        procedures.answer(Indexing::GetIndexingVersionReq::Tag, idxtest::versionReply(version));
        auto connection = std::make_unique<IndexingConnection>();
        const std::string token = std::to_string(job) + ":1:" + std::to_string(attempt);
        const std::string mangled = mediaServer.mangledName();
        EXPECT_EQ(0, connection->initialize(2, kApp, 33, level, token.c_str(), mangled.c_str(), "ksn", 0));
        ArchiveFileId_t afile{2, 1, uint32_t(job)};
        EXPECT_EQ(0, connection->sendAfileInfo(&afile, false));
        return connection;
    }
    static void send(IndexingConnection& connection, const std::vector<Item>& items, uint64_t firstOffset = 0) {
        uint64_t offset = firstOffset;
        for (const Item& item : items) {
            ZBFileHeader header;
            header.magic = kZBFileHeaderMagic;
            header.mode = item.mode;
            header.size = item.size;
            header.mtime = item.mtime;
            std::strncpy(header.name, item.path.c_str(), sizeof header.name - 1);
            header.nameLength = uint32_t(item.path.size());
            ASSERT_EQ(0, connection.sendFileInfo(&header, offset, item.link.empty() ? nullptr : item.link.c_str(), 0))
                << item.path;
            offset += 512;
        }
    }
    // A whole backup of `job` that ends completed (or suspended). On index version 2 it ships
    // its log over one session of the keeper: a needless drop would show as a second.
    void backup(uint64_t job, unsigned level, const std::vector<Item>& items, bool completed = true, int version = 2) {
        const size_t streams = keeper.streams();
        auto connection = open(job, level, version);
        send(*connection, items);
        ASSERT_EQ(0, connection->backupDone(completed ? 1 : 0));
        if (version == 2) EXPECT_EQ(streams + 1, keeper.streams()) << "one session for the backup of job " << job;
    }

    sim::KeeperScope scope() const { return {"2", std::to_string(kApp)}; }
    // "name size" of each child of `folder` as of the point.
    std::vector<std::string> listing(const std::string& folder, sim::AsOf asOf = {}) {
        std::vector<std::string> out;
        for (const sim::KeptEntry& e : keeper.store().children(scope(), folder, asOf))
            out.push_back(sim::keeperpath::nameOf(e.path) + " " + std::to_string(e.size));
        return out;
    }

    LoadedSite site;
    WallClock clock;
    ryclock::ScopedClock useClock{&clock};
    sim::StoredProcedures procedures;
    sim::PeerServer mediaServer{"ksn"};
    idxtest::TempDir dir_;
    sim::IndexKeeper keeper{mediaServer, dir_.file("index")};
    // The version-1 road into the same store.
    sim::UpdateIndexPeer updateIndex{mediaServer};
    struct Keeping {
        Keeping(sim::UpdateIndexPeer& peer, sim::KeeperStore& store) { peer.keepInto(&store); }
    } keeping{updateIndex, keeper.store()};
};

} // namespace keepertest
